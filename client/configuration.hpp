// What the client is to do in one run: made by start-up, filled by the account login, completed
// and checked by LoadConfiguration, then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/options.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// One tunnel as the account service describes it. Only Protocols is interpreted by the client:
// protocol name -> local address. Absent (nullopt) and empty are both "no protocols".
struct TunnelConfiguration {
  std::string Subdomain;
  std::string Hostname;
  std::optional<std::map<std::string, std::string>> Protocols;
  std::string HttpAuth;
  std::uint16_t RemotePort = 0;
  std::uint32_t TunnelId = 0;
  bool Https = false;
};

struct Configuration {
  std::string HttpProxy;  // empty: direct connections
  // Proxy connections that may wait for StartProxy at once; further ReqProxy wait for one of them.
  std::size_t MaxWaitingProxies = kDefaultMaxWaitingProxies;
  std::string ServerAddr;
  std::string InspectAddr;  // or "disabled"
  bool TrustHostRootCerts = false;
  std::string AuthToken;
  std::string ClientToken;
  // Tunnel name -> tunnel; the map may be absent, and a name may hold no tunnel (nullptr).
  std::optional<std::map<std::string, std::shared_ptr<TunnelConfiguration>>> Tunnels;
  std::string LogTo;
  std::string Path;
  std::uint32_t UserId = 0;
  std::uint8_t UserLevel = 0;
  std::int64_t UserExpire = 0;  // a machine-word integer on the 64-bit targets we build for
  std::string ServerType;
  // Bytes the captured HTTP transactions may hold at once (Options::captureMemory).
  std::size_t CaptureMemory = 0;
};

// Applies the defaults, normalises the addresses and checks the tunnels, in place. The first error
// ends it; what was normalised before stays so, and LogTo is copied from `options` only on success.
util::MaybeError LoadConfiguration(Configuration& config, const Options& options);

// Internal to LoadConfiguration; declared here for its tests.

// "4040" -> "127.0.0.1:4040", ":80" -> "127.0.0.1:80", "[::1]:80" stays "[::1]:80" (an IPv6 host
// keeps its brackets, so that the result splits and dials again). `label` names the address in
// the error.
std::expected<std::string, util::Error> normalizeAddress(std::string_view address,
                                                         std::string_view label);

// Accepts exactly "http", "https", "http+https", "tcp" and "udp".
util::MaybeError validateProtocol(std::string_view protocol, std::string_view label);

}  // namespace kelvo::client
