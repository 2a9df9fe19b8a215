/*
 * A mutex-guarded stack of idle buffers, in which the one returned last goes out first. The lock
 * covers the list alone, so a new buffer is allocated after it is released.
 */
#include "conn/leakybuf.hpp"

#include <stdexcept>
#include <utility>

namespace kelvo::conn {

LeakyBuf::LeakyBuf(std::size_t bufSize, std::size_t capacity)
    : bufSize_(bufSize), capacity_(capacity) {}

LeakyBuf::Buffer LeakyBuf::Get() {
  {
    std::lock_guard lock(mutex_);
    if (!freeList_.empty()) {
      // A reused buffer still holds its previous user's bytes.
      Buffer buffer = std::move(freeList_.back());
      freeList_.pop_back();
      return buffer;
    }
  }
  return Buffer(bufSize_);
}

void LeakyBuf::Put(Buffer buffer) {
  if (buffer.size() != bufSize_) {
    throw std::logic_error("invalid buffer size that's put into leaky buffer");
  }
  std::lock_guard lock(mutex_);
  if (freeList_.size() < capacity_) freeList_.push_back(std::move(buffer));
}

std::size_t LeakyBuf::Idle() const {
  std::lock_guard lock(mutex_);
  return freeList_.size();
}

}  // namespace kelvo::conn
