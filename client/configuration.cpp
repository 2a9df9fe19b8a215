/*
 * Completes a Configuration in place before the client uses it. LoadConfiguration first fills in
 * empty addresses, then rewrites the inspector address, the server address and each tunnel's local
 * addresses through normalizeAddress, checking protocol names on the way. The first error is
 * returned at once.
 */
#include "client/configuration.hpp"

#include <array>
#include <charconv>

#include "kelvo/build_settings.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"

namespace kelvo::client {

namespace {

constexpr std::string_view kDefaultInspectAddr = "127.0.0.1:4040";
constexpr std::string_view kDefaultServerPort = "4443";
constexpr std::string_view kNoInspector = "disabled";

// A decimal integer with an optional sign that fits 64 bits: such an address is a bare port.
bool isInteger(std::string_view text) {
  // At most one sign is removed, so "+-5" is no integer, nor is a lone "+".
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // from_chars reads a leading '-' but not a '+'.
  const std::string_view number = text.starts_with('+') ? digits : text;
  std::int64_t value = 0;
  // Twenty nines are all digits but overflow 64 bits; from_chars then sets an error and the text
  // is not treated as a bare port.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc() && end == number.data() + number.size();
}

}  // namespace

std::expected<std::string, util::Error> normalizeAddress(std::string_view address,
                                                         std::string_view label) {
  std::string addr(address);
  // The colon gives the splitter an empty host, which is replaced by the loopback address below.
  // An error message shows the address with this colon added.
  if (isInteger(addr)) addr.insert(0, ":");
  auto split = util::SplitHostPort(addr);
  if (!split) {
    return std::unexpected(util::Errorf("Invalid address %s '%s': %s", label, addr, split.error()));
  }
  auto& [host, port] = *split;
  if (host.empty()) host = "127.0.0.1";
  // Brackets around an IPv6 host, so that the result splits (and dials) again.
  return util::JoinHostPort(host, port);
}

util::MaybeError validateProtocol(std::string_view protocol, std::string_view label) {
  static constexpr std::array<std::string_view, 5> kAccepted = {"http", "https", "http+https",
                                                                "tcp", "udp"};
  for (const std::string_view accepted : kAccepted) {
    if (protocol == accepted) return std::nullopt;
  }
  return util::Errorf("Invalid protocol for %s: %s", label, protocol);
}

util::MaybeError LoadConfiguration(Configuration& config, const Options& options) {
  // Defaults go in before the normalising, so they take the same path as configured values. The
  // default port is used only when the whole server address is empty; a bare port such as "5000"
  // gets the loopback host instead.
  if (config.ServerAddr.empty()) {
    config.ServerAddr = util::Sprintf("%s:%s", settings::kServerHost, kDefaultServerPort);
  }
  if (config.InspectAddr.empty()) config.InspectAddr = kDefaultInspectAddr;

  // The word that turns the inspector off is not an address and must bypass the normalising.
  if (config.InspectAddr != kNoInspector) {
    auto addr = normalizeAddress(config.InspectAddr, "inspect_addr");
    if (!addr) return addr.error();
    config.InspectAddr = std::move(*addr);
  }
  auto server = normalizeAddress(config.ServerAddr, "server_addr");
  if (!server) return server.error();
  config.ServerAddr = std::move(*server);

  // An absent tunnel map is accepted, but a tunnel that is present must have a protocol. The maps
  // iterate in key order, so with several bad tunnels the first by name is reported.
  if (config.Tunnels) {
    for (auto& [name, tunnel] : *config.Tunnels) {
      // The order of the tests matters: each one guards the dereference in the next.
      if (!tunnel || !tunnel->Protocols || tunnel->Protocols->empty()) {
        return util::Errorf("Tunnel %s does not specify any protocols to tunnel.", name);
      }
      // `address` refers into the map, so assigning to it updates the configuration itself. The
      // address is handled before the protocol name, so its error wins when both are bad.
      for (auto& [protocol, address] : *tunnel->Protocols) {
        const std::string label = util::Sprintf("for tunnel %s[%s]", name, protocol);
        // The entry is overwritten before the error is looked at: a failed one is left empty.
        auto normalized = normalizeAddress(address, label);
        address = normalized.value_or("");
        if (!normalized) return normalized.error();
        if (auto err = validateProtocol(protocol, label)) return err;
      }
    }
  }

  config.LogTo = options.logto;
  return std::nullopt;
}

}  // namespace kelvo::client
