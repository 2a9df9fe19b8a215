// The answer a public HTTP user gets when the tunnel's local service cannot be reached.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::client {

// The HTML page naming the tunnel and the local address, both HTML-escaped.
std::string badGatewayPage(std::string_view publicUrl, std::string_view localAddr);

// "HTTP/1.0 502 Bad Gateway" with the page, line feeds alone as line ends.
std::string badGatewayResponse(std::string_view publicUrl, std::string_view localAddr);

std::string htmlEscape(std::string_view text);

}  // namespace kelvo::client
