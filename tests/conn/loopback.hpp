// What the connection tests share: an io_context run by two threads, coroutines spawned on
// strands of it, listeners on 127.0.0.1, and small read and write helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "conn/logged_conn.hpp"
#include "tests/log/test_support.hpp"
#include "util/no_throw.hpp"

namespace kelvo::conn::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

class Loopback {
 public:
  Loopback() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loopback() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  asio::any_io_executor NewStrand() { return asio::make_strand(io_); }

  // Starts `task` on a strand of its own.
  template <class T>
  std::future<T> Spawn(asio::awaitable<T> task) {
    return asio::co_spawn(NewStrand(), std::move(task), asio::use_future);
  }

  // The result of a spawned task. A task that never ends is a hang, not a slow machine: a
  // minute is far beyond what any of these tests needs.
  template <class T>
  static T Wait(std::future<T>& future) {
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "task hung";
      std::abort();
    }
    return future.get();
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    auto future = Spawn(std::move(task));
    return Wait(future);
  }

  // Runs `task` on a given strand, e.g. that of a connection used from the test's own thread.
  template <class T>
  static T RunOn(const asio::any_io_executor& strand, asio::awaitable<T> task) {
    auto future = asio::co_spawn(strand, std::move(task), asio::use_future);
    return Wait(future);
  }

  tcp::acceptor Listen() {
    return tcp::acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  static std::string AddressOf(const tcp::acceptor& acceptor) {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline void ThrowIf(const boost::system::error_code& ec) {
  if (ec) throw boost::system::system_error(ec);
}

// Accepts one connection and wraps it on the calling coroutine's strand.
inline asio::awaitable<std::shared_ptr<LoggedConn>> AcceptConn(tcp::acceptor& acceptor,
                                                               std::string type = "srv") {
  auto strand = co_await asio::this_coro::executor;
  auto [ec, socket] = co_await acceptor.async_accept(strand, util::kNoThrow);
  ThrowIf(ec);
  co_return LoggedConn::WrapTcp(std::move(socket), type);
}

inline asio::awaitable<void> WriteAll(Conn& conn, std::string data) {
  const IoResult r = co_await conn.Write(data);
  ThrowIf(r.ec);
}

inline asio::awaitable<std::string> ReadExactly(Conn& conn, std::size_t n) {
  std::string out;
  std::array<char, 4096> buffer{};
  while (out.size() < n) {
    const std::size_t want = std::min(buffer.size(), n - out.size());
    const IoResult r = co_await conn.Read(std::span(buffer).first(want));
    ThrowIf(r.ec);
    out.append(buffer.data(), r.n);
  }
  co_return out;
}

inline asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Every connection test runs with logging off unless it captures the log into a file.
class ConnTest : public log::testing::LogTest {
 protected:
  void CaptureLog() { log::LogTo(LogPath(), "DEBUG"); }
  std::vector<std::string> LogMessages() {
    FlushAll();
    return log::testing::FileMessages(LogPath());
  }
  std::string LogPath() const { return dir_.File("conn.log"); }

  Loopback loop_;
};

}  // namespace kelvo::conn::testing
