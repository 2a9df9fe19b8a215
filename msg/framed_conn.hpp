// A connection that several tasks write messages on (the control loop and the heartbeat; the
// forwarding tasks of a datagram carrier; the server's control session), shared by them. A
// connection's Write may reach the socket in several pieces, so the connection keeps its own
// write lock: a frame never has another frame's bytes inside it.
//
// The lock is a channel with room for one token (whoever put the token in holds it; the next
// writer's send waits until the holder takes it out again): asynchronous, so a waiting writer
// suspends instead of blocking its thread, and first come, first served. Reads take no lock:
// a connection has one reader.
//
// GCC 12 destroys a braced temporary made inside a co_await expression twice, so build the
// message in a named local: `msg::Ping ping; co_await framed.WriteMsg(ping);`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "conn/conn.hpp"
#include "msg/conn.hpp"
#include "msg/msg.hpp"
#include "msg/udp.hpp"
#include "util/error.hpp"

namespace kelvo::msg {

class FramedConn {
 public:
  explicit FramedConn(conn::ConnPtr connection);
  FramedConn(const FramedConn&) = delete;
  FramedConn& operator=(const FramedConn&) = delete;

  conn::Conn& Conn() const { return *connection_; }
  const conn::ConnPtr& Ptr() const { return connection_; }

  // The message operations of msg/conn.hpp and msg/udp.hpp, with the writes under the lock.
  boost::asio::awaitable<std::expected<Message, util::Error>> ReadMsg();
  template <Record R>
  boost::asio::awaitable<util::MaybeError> ReadMsgInto(R& record) {
    co_return co_await msg::ReadMsgInto(*connection_, record);
  }
  boost::asio::awaitable<util::MaybeError> ReadMsgOfUDP(UdpPacket& packet);

  template <Record R>
  boost::asio::awaitable<util::MaybeError> WriteMsg(const R& record) {
    const std::string body = Pack(record);
    std::string redacted;
    const std::string_view logged = detail::loggedBody(record, body, redacted);
    co_return co_await WriteFrame(body, logged);
  }
  boost::asio::awaitable<util::MaybeError> WriteMsg(const Message& message);
  boost::asio::awaitable<util::MaybeError> WriteMsgUDP(const UdpPacket& packet);

  // writeFrame under the lock; the log line comes once the lock is held, so the log shows the
  // frames in the order they go out.
  boost::asio::awaitable<util::MaybeError> WriteFrame(std::string_view body,
                                                      std::string_view logged);

  // Bytes that are no whole frame (a fault that sends a torn one), under the lock all the same.
  boost::asio::awaitable<conn::IoResult> WriteRaw(std::span<const char> bytes);

 private:
  class Held;
  // Fails only when the wait is cancelled; the lock is then not held.
  boost::asio::awaitable<boost::system::error_code> lock();

  conn::ConnPtr connection_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> writeToken_;
};

}  // namespace kelvo::msg
