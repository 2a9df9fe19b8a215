// The head of an HTTP/1.x request, as far as routing needs it: where it ends and its Host.
// Works on the bytes read so far; no I/O.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::devserver {

// The most a request head may take; a longer one is refused.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

struct RequestHead {
  std::size_t size = 0;  // bytes up to and including the blank line
  std::string host;      // the Host header's value, as sent
};

// The head when `data` holds all of it, nullopt when more bytes are needed, an error when the
// bytes are not a request head (bad request line, a header line without a colon, no Host, or
// more than kMaxRequestHead bytes without the blank line). Lines may end in CRLF or LF.
std::expected<std::optional<RequestHead>, util::Error> ParseRequestHead(std::string_view data);

// The host name of a Host value, in lower case, without the port: "Demo.Localhost:8080" ->
// "demo.localhost", "[::1]:80" -> "::1".
std::string HostName(std::string_view host);

}  // namespace kelvo::devserver
