/*
 * Supplies a fixed trust list and the host name cut from an address.
 */
#include "client/release.hpp"

#include <stdexcept>
#include <utility>

#include "util/host_port.hpp"

namespace kelvo::client {

const std::vector<std::string>& rootCrtPaths() {
  static const std::vector<std::string> paths{"assets/client/tls/tovikroot.crt"};
  return paths;
}

std::string serverName(std::string_view address) {
  auto split = util::SplitHostPort(address);
  if (!split) throw std::invalid_argument(split.error().Message());
  // Moves the host out, as split is discarded here anyway.
  return std::move(split->first);
}

}  // namespace kelvo::client
