// A pool of equal-sized copy buffers shared by every copy loop of the process. Taking a buffer
// never waits: an empty pool makes a new one. Returning one never waits either: a full pool
// drops it, so at most `capacity` idle buffers are kept.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace kelvo::conn {

class LeakyBuf {
 public:
  using Buffer = std::vector<char>;

  LeakyBuf(std::size_t bufSize, std::size_t capacity);

  // A waiting buffer, or a new zeroed one of bufSize bytes.
  Buffer Get();
  // A buffer of any other size is a programming error (std::logic_error).
  void Put(Buffer buffer);

  std::size_t BufSize() const noexcept { return bufSize_; }
  std::size_t Idle() const;

 private:
  const std::size_t bufSize_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Buffer> freeList_;
};

// Takes a buffer from a pool and gives it back when it goes out of scope.
class PooledBuffer {
 public:
  explicit PooledBuffer(LeakyBuf& pool) : pool_(pool), buffer_(pool.Get()) {}
  ~PooledBuffer() { pool_.Put(std::move(buffer_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* data() noexcept { return buffer_.data(); }
  std::size_t size() const noexcept { return buffer_.size(); }

 private:
  LeakyBuf& pool_;
  LeakyBuf::Buffer buffer_;
};

}  // namespace kelvo::conn
