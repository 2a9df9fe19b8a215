// Splitting and joining "host:port" addresses by the standard network rules.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace kelvo::util {

// Splits "host:port", "[host]:port" or ":port" into host and port. The port is whatever follows
// the last colon and need not be numeric; a host with colons must stand in brackets, which are
// removed. Errors read "address <hostport>: <reason>".
std::expected<std::pair<std::string, std::string>, Error> SplitHostPort(std::string_view hostport);

// The reverse of SplitHostPort: a host that contains a colon is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kelvo::util
