// The answer a public HTTP user gets when the tunnel's local service cannot be reached.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "client/mvc/tunnel.hpp"
#include "conn/conn.hpp"
#include "proto/http.hpp"

namespace kelvo::client {

// The HTML page naming the tunnel and the local address, both HTML-escaped.
std::string badGatewayPage(std::string_view publicUrl, std::string_view localAddr);

// "HTTP/1.0 502 Bad Gateway" with the page, line feeds alone as line ends.
std::string badGatewayResponse(std::string_view publicUrl, std::string_view localAddr);

std::string htmlEscape(std::string_view text);

// Answers the public user on `pxy` with the 502 page, then lists that exchange with `http`'s
// capture: the request is read as far as it comes within a moment (the public user already sent
// it, mostly), so the operator sees what was asked and what the client answered.
boost::asio::awaitable<void> AnswerBadGateway(conn::ConnPtr pxy,
                                              const mvc::ConnectionContext& context,
                                              const proto::Http& http);

}  // namespace kelvo::client
