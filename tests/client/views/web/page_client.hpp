// A browser page on the inspector's WebSocket route, for the tests: it reads a message only when
// asked for one, so a test can also play a page that stops reading.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "client/views/web/server.hpp"
#include "tests/client/views/web/web_test_support.hpp"
#include "util/host_port.hpp"
#include "util/no_throw.hpp"

namespace kelvo::views::web::testing {

class PageClient {
 public:
  // Opens the WebSocket at `addr` ("host:port"), sending `origin` unless it is empty; a
  // `receiveBuffer` makes the socket's receive buffer that small.
  PageClient(FakeController& ctl, const std::string& addr, const std::string& origin,
             std::optional<int> receiveBuffer = std::nullopt)
      : strand_(ctl.NewStrand()), ws_(strand_) {
    const auto [host, port] = *util::SplitHostPort(addr);
    ctl.Run(connect(host, port, origin, receiveBuffer));
  }
  // The page's pending read uses it: the socket is closed first, and the read waited for.
  ~PageClient() {
    Vanish();
    if (pending_.valid()) pending_.wait();
  }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // The next message, or none when none comes within the wait (the read goes on for the next
  // call) or the page ended.
  std::optional<std::string> Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (ended_) return std::nullopt;
    if (!pending_.valid()) {
      pending_ = boost::asio::co_spawn(strand_, readOne(), boost::asio::use_future);
    }
    if (pending_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    auto message = pending_.get();
    if (!message) ended_ = true;
    return message;
  }

  // Whether the server ends the page within the wait; messages that come meanwhile are passed
  // over.
  bool WaitEnded(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      Next(left);
    }
    return true;
  }

  // Goes away without a word, as a closed browser tab whose socket is gone.
  void Vanish() {
    std::promise<void> done;
    boost::asio::dispatch(strand_, [&] {
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws_).close(ignored);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  using Tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> connect(const std::string& host, const std::string& port,
                                       const std::string& origin,
                                       std::optional<int> receiveBuffer) {
    Tcp::resolver resolver(strand_);
    const auto endpoints = co_await resolver.async_resolve(host, port, boost::asio::use_awaitable);
    auto& socket = boost::beast::get_lowest_layer(ws_);
    if (receiveBuffer) {
      // Before the connection exists, so that the window it offers is that small from the start.
      socket.open(Tcp::v4());
      socket.set_option(boost::asio::socket_base::receive_buffer_size(*receiveBuffer));
      co_await socket.async_connect(*endpoints.begin(), boost::asio::use_awaitable);
    } else {
      co_await boost::asio::async_connect(socket, endpoints, boost::asio::use_awaitable);
    }
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin](boost::beast::websocket::request_type& req) {
          if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
    co_await ws_.async_handshake(host + ":" + port, "/_ws", boost::asio::use_awaitable);
  }

  boost::asio::awaitable<std::optional<std::string>> readOne() {
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, util::kNoThrow);
    if (ec) co_return std::nullopt;
    co_return boost::beast::buffers_to_string(buffer.data());
  }

  boost::asio::any_io_executor strand_;
  boost::beast::websocket::stream<Tcp::socket> ws_;
  std::future<std::optional<std::string>> pending_;
  bool ended_ = false;
};

// Publishes probes until `page` has taken one: a page is registered only once its upgrade is
// done, a little after its handshake returned.
inline void WaitRegistered(FakeController& ctl, MessageBroadcast& messages, PageClient& page) {
  const auto probe = std::make_shared<const std::string>("probe");
  for (int i = 0; i < 500; ++i) {
    ctl.Run(messages.In(probe));
    if (page.Next(std::chrono::milliseconds(20))) return;
  }
  FAIL() << "the page never received a message";
}

}  // namespace kelvo::views::web::testing
