#include "util/host_port.hpp"

namespace kelvo::util {

namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

std::unexpected<Error> addrError(std::string_view addr, std::string_view why) {
  std::string message = "address ";
  message.append(addr).append(": ").append(why);
  return std::unexpected(Error(std::move(message)));
}

}  // namespace

std::expected<std::pair<std::string, std::string>, Error> SplitHostPort(std::string_view hostport) {
  const auto lastColon = hostport.rfind(':');
  if (lastColon == std::string_view::npos) return addrError(hostport, kMissingPort);

  std::string_view host;
  // Positions before which a '[' or a ']' is legitimate: only the brackets around the host.
  std::size_t openOk = 0;
  std::size_t closeOk = 0;
  if (hostport.front() == '[') {
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != lastColon) {
      // The ']' is followed either by a colon that is not the last one, or by no colon at all.
      return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    openOk = 1;
    closeOk = end + 1;
  } else {
    host = hostport.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return addrError(hostport, kTooManyColons);
    // A zone (fe80::1%eth0) belongs to an IPv6 literal, which needs brackets.
    if (host.find('%') != std::string_view::npos) {
      return addrError(hostport, "missing brackets in address");
    }
  }
  if (hostport.find('[', openOk) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', closeOk) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(lastColon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace kelvo::util
