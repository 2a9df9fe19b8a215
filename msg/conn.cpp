/*
 * Joins framing and packing: a read takes one frame and unpacks its body, and a write packs the
 * message and sends it as one frame.
 */
#include "msg/conn.hpp"

namespace kelvo::msg {

boost::asio::awaitable<std::expected<std::string, util::Error>> readMsgShared(
    conn::Conn& connection) {
  co_return co_await readFrame(connection, true);
}

boost::asio::awaitable<std::expected<Message, util::Error>> ReadMsg(conn::Conn& connection) {
  auto body = co_await readMsgShared(connection);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Unpack(*body);
}

namespace detail {

std::string redactedForLog(const Auth& auth) {
  // Works on a copy, so the record that goes on the wire keeps its values.
  Auth shown = auth;
  for (auto* secret : {&shown.User, &shown.AuthToken, &shown.ClientToken}) {
    if (!secret->empty()) *secret = "[redacted]";
  }
  return Pack(shown);
}

}  // namespace detail

boost::asio::awaitable<util::MaybeError> WriteMsg(conn::Conn& connection, const Message& message) {
  // An Auth matches the template overload exactly, which logs the redacted text; the path below
  // logs the body as sent.
  if (const auto* auth = std::get_if<Auth>(&message))
    co_return co_await WriteMsg(connection, *auth);
  const std::string body = Pack(message);
  co_return co_await writeFrame(connection, body, body);
}

}  // namespace kelvo::msg
