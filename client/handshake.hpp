// The greetings a connection to the tunnel server opens with: Auth and AuthResp on a control
// connection, RegProxy and StartProxy on a proxy connection.
//
// Until the control connection's AuthResp nothing watches a connection (the heartbeat starts
// after it), so each step up to it has a limit of its own. The errors are those of the failed
// step; a step that ran out of time says which: "TLS handshake with <server>: i/o timeout",
// "no AuthResp from <server>: i/o timeout".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "conn/conn.hpp"
#include "msg/msg.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// After the handshake, the server has this long to answer the Auth.
inline constexpr std::chrono::seconds kAuthRespTimeout{10};

// Writes `auth` (the TLS handshake goes with it) and reads the server's answer, whatever it says.
boost::asio::awaitable<std::expected<msg::AuthResp, util::Error>> Authenticate(
    conn::Conn& ctl, const msg::Auth& auth, const std::string& serverAddr);

// Writes the RegProxy of `clientId` (the TLS handshake goes with it).
boost::asio::awaitable<util::MaybeError> RegisterProxy(conn::Conn& pxy, const std::string& clientId,
                                                       const std::string& serverAddr);

// Waits for the StartProxy that hands a public connection over. No time limit: the connection
// waits idle until the server has a public user for it. TCP keep-alive (Dial) notices a server
// that vanished meanwhile: the read then fails.
boost::asio::awaitable<std::expected<msg::StartProxy, util::Error>> AwaitStartProxy(
    conn::Conn& pxy);

}  // namespace kelvo::client
