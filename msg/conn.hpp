// Messages on a connection: one frame per message (msg/frame.hpp), the envelope inside
// (msg/pack.hpp). Nothing here closes the connection or retries; callers end the connection on
// any error.
//
// GCC 12 destroys a braced temporary made inside a co_await expression twice, so build the
// message in a named local: `msg::Ping ping; co_await msg::WriteMsg(conn, ping);`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "conn/conn.hpp"
#include "msg/frame.hpp"
#include "msg/msg.hpp"
#include "msg/pack.hpp"
#include "util/error.hpp"

namespace kelvo::msg {

// Reads one frame with the debug lines of readFrame.
boost::asio::awaitable<std::expected<std::string, util::Error>> readMsgShared(
    conn::Conn& connection);

// Reads one message into a fresh record chosen by its Type.
boost::asio::awaitable<std::expected<Message, util::Error>> ReadMsg(conn::Conn& connection);

// Reads one message into `record`, whatever its Type.
template <Record R>
boost::asio::awaitable<util::MaybeError> ReadMsgInto(conn::Conn& connection, R& record) {
  auto body = co_await readMsgShared(connection);
  if (!body) co_return std::move(body.error());
  co_return UnpackInto(*body, record);
}

namespace detail {

// Auth's body for the log: User, AuthToken and ClientToken read "[redacted]" unless empty, so
// the log still shows which tokens were given.
std::string redactedForLog(const Auth& auth);

// What "Writing message: %s" shows of `record`, whose packed form is `body`: the body itself,
// except for an Auth, whose redacted text is kept in `redacted`.
template <Record R>
std::string_view loggedBody(const R& record, const std::string& body, std::string& redacted) {
  if constexpr (std::same_as<R, Auth>) {
    redacted = redactedForLog(record);
    return redacted;
  } else {
    return body;
  }
}

}  // namespace detail

// Writes one message, logging "Writing message: %s" with its JSON text (Auth redacted). Takes no
// lock: for a connection with one writer; writers that share a connection share a FramedConn
// (msg/framed_conn.hpp).
template <Record R>
boost::asio::awaitable<util::MaybeError> WriteMsg(conn::Conn& connection, const R& record) {
  const std::string body = Pack(record);
  std::string redacted;
  const std::string_view logged = detail::loggedBody(record, body, redacted);
  co_return co_await writeFrame(connection, body, logged);
}

boost::asio::awaitable<util::MaybeError> WriteMsg(conn::Conn& connection, const Message& message);

}  // namespace kelvo::msg
