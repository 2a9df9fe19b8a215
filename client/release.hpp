// What this build trusts on the tunnel server's certificate and which name it checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::client {

// The embedded PEM files whose first certificate the client trusts, in order.
const std::vector<std::string>& rootCrtPaths();

// The name the tunnel server's certificate must carry: the host part of "host:port" or
// "[host]:port". Addresses are normalised before they get here and always have a port, so one
// that cannot be split is a fault of the caller: std::invalid_argument with the splitter's text.
std::string serverName(std::string_view address);

}  // namespace kelvo::client
