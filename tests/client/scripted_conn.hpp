// An in-memory connection for the copy loops: reads hand out scripted chunks (each chunk is what
// one socket read would have brought; Buffered tells whether the next chunk is already there),
// writes are recorded and can be made to fail or fall short.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conn/conn.hpp"
#include "conn/errors.hpp"

namespace kelvo::client::testing {

class ScriptedConn final : public conn::Conn {
 public:
  struct Chunk {
    std::string bytes;
    bool waiting = false;  // already in the buffer when the previous chunk was read
  };

  explicit ScriptedConn(std::string id, boost::asio::any_io_executor executor = {})
      : id_(std::move(id)), executor_(std::move(executor)) {}

  // Incoming data, then the end of stream (or `end`).
  std::deque<Chunk> incoming;
  boost::system::error_code end = conn::Errc::eof;
  // Instead of ending, the stream stays open until the connection is closed.
  bool hangAtEnd = false;
  // Writes fail with this once `failAfter` bytes have been taken.
  std::optional<boost::system::error_code> writeError;
  std::size_t failAfter = 0;
  bool shortWrites = false;

  std::vector<std::size_t> reads;   // the size of every successful Read
  std::vector<std::string> writes;  // every Write's bytes
  std::string written;
  int deadlinesSet = 0;
  bool closed = false;

  boost::asio::awaitable<conn::IoResult> Read(std::span<char> buffer) override {
    // Yield like a socket would, so two copy loops interleave.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    if (incoming.empty() && hangAtEnd) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!closed) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    if (closed) co_return conn::IoResult{0, conn::Errc::closed};
    if (incoming.empty()) co_return conn::IoResult{0, end};
    Chunk& chunk = incoming.front();
    const std::size_t n = std::min(buffer.size(), chunk.bytes.size());
    std::copy_n(chunk.bytes.data(), n, buffer.data());
    chunk.bytes.erase(0, n);
    started_ = !chunk.bytes.empty();
    if (!started_) incoming.pop_front();
    reads.push_back(n);
    co_return conn::IoResult{n, {}};
  }

  boost::asio::awaitable<conn::IoResult> Write(std::span<const char> data) override {
    if (closed) co_return conn::IoResult{0, conn::Errc::closed};
    std::size_t n = data.size();
    if (writeError && written.size() + n > failAfter) {
      n = failAfter - written.size();
      written.append(data.data(), n);
      co_return conn::IoResult{n, *writeError};
    }
    if (shortWrites) n = data.size() / 2;
    writes.emplace_back(data.data(), n);
    written.append(data.data(), n);
    co_return conn::IoResult{n, {}};
  }

  // Bytes a read would hand out at once: the rest of a chunk a read has begun, or a chunk that
  // was waiting already, and every waiting chunk behind it.
  std::size_t Buffered() const override {
    if (incoming.empty() || (!started_ && !incoming.front().waiting)) return 0;
    std::size_t n = incoming.front().bytes.size();
    for (std::size_t i = 1; i < incoming.size() && incoming[i].waiting; ++i) {
      n += incoming[i].bytes.size();
    }
    return n;
  }

  util::MaybeError Close() override {
    closed = true;
    return std::nullopt;
  }
  util::MaybeError CloseRead() override { return std::nullopt; }
  conn::Addr LocalAddr() const override { return {"tcp", std::nullopt, 0}; }
  conn::Addr RemoteAddr() const override { return {"tcp", std::nullopt, 0}; }
  util::MaybeError SetDeadline(conn::Clock::time_point) override {
    ++deadlinesSet;
    return std::nullopt;
  }
  util::MaybeError SetReadDeadline(conn::Clock::time_point) override { return std::nullopt; }
  util::MaybeError SetWriteDeadline(conn::Clock::time_point) override { return std::nullopt; }
  std::string Id() const override { return id_; }
  void SetType(std::string_view) override {}
  void ServTls(std::shared_ptr<const conn::TlsConfig>) override {}
  const boost::asio::any_io_executor& get_executor() const override { return executor_; }
  void AddLogPrefix(std::string_view) override {}
  void ClearLogPrefixes() override {}

 protected:
  util::Error logAt(log::Level, std::uint_least32_t, std::string_view format,
                    std::span<const util::FmtArg>) const override {
    return util::Error(std::string(format));
  }

 private:
  std::string id_;
  boost::asio::any_io_executor executor_;
  bool started_ = false;  // a read has taken part of the front chunk
};

}  // namespace kelvo::client::testing
