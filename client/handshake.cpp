#include "client/handshake.hpp"

#include "conn/setup_deadline.hpp"
#include "msg/conn.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

asio::awaitable<std::expected<msg::AuthResp, util::Error>> Authenticate(
    conn::Conn& ctl, const msg::Auth& auth, const std::string& serverAddr) {
  // The Auth is the first write: it carries the TLS handshake, and a fresh connection's buffers
  // take the small frame at once, so its time is the handshake's.
  {
    const conn::SetupDeadline handshake(ctl, conn::kHandshakeTimeout,
                                        "TLS handshake with " + serverAddr);
    if (auto err = co_await msg::WriteMsg(ctl, auth)) {
      co_return std::unexpected(handshake.Failure(*err));
    }
  }

  msg::AuthResp resp;
  const conn::SetupDeadline answer(ctl, kAuthRespTimeout, "no AuthResp from " + serverAddr);
  if (auto err = co_await msg::ReadMsgInto(ctl, resp)) co_return std::unexpected(answer.Failure(*err));
  co_return resp;
}

asio::awaitable<util::MaybeError> RegisterProxy(conn::Conn& pxy, const std::string& clientId,
                                                const std::string& serverAddr) {
  msg::RegProxy reg;
  reg.ClientId = clientId;
  // A handshake that does not finish closes the connection, and the server asks for another one
  // when it needs it.
  const conn::SetupDeadline handshake(pxy, conn::kHandshakeTimeout,
                                      "TLS handshake with " + serverAddr);
  if (auto err = co_await msg::WriteMsg(pxy, reg)) co_return handshake.Failure(*err);
  co_return std::nullopt;
}

asio::awaitable<std::expected<msg::StartProxy, util::Error>> AwaitStartProxy(conn::Conn& pxy) {
  msg::StartProxy start;
  if (auto err = co_await msg::ReadMsgInto(pxy, start)) co_return std::unexpected(*err);
  co_return start;
}

}  // namespace kelvo::client
