/*
 * Loads and checks the server's configuration. LoadConfig reads the whole file, decodes the JSON
 * into a Config and then validates it; the first failure ends the load, and its error carries the
 * path. Decoding goes one level at a time, because each record keeps its nested array as a raw
 * value that the level above then walks. Validation passes a single Claims through the listeners
 * first and the accounts with their tunnels afterwards, so a tunnel can clash with a listener as
 * well as with another tunnel. FindAccount is the lookup on the finished result.
 */
#include "devserver/config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "util/format.hpp"
#include "util/host_port.hpp"
#include "util/json_reader.hpp"

namespace kelvo::devserver {

namespace {

// The file's records bind into the plain structs through these views: the structs stay free of
// JSON machinery, and the arrays (which the reader leaves undecoded) are walked here.
struct TunnelRecord {
  static constexpr std::string_view kName = "tunnel";
  // Refers to the element already placed in the account's list, so decoding fills it in place and
  // nothing is copied back.
  TunnelSpec& entry;
};

void BindJson(util::JsonObjectReader& reader, TunnelRecord& record) {
  reader.Field("name", record.entry.name)
      .Field("protocol", record.entry.protocol)
      .Field("subdomain", record.entry.subdomain)
      .Field("remote_port", record.entry.remotePort)
      .Field("local", record.entry.local);
}

struct AccountRecord {
  static constexpr std::string_view kName = "account";
  Account& account;
  util::JsonValue tunnels;
};

void BindJson(util::JsonObjectReader& reader, AccountRecord& record) {
  reader.Field("authtoken", record.account.authtoken)
      .Field("clienttoken", record.account.clienttoken)
      .Field("user_id", record.account.userId)
      .Field("user_level", record.account.userLevel)
      .Field("user_expire", record.account.userExpire)
      .Field("server_type", record.account.serverType)
      .Field("tunnels", record.tunnels);
}

struct ConfigRecord {
  static constexpr std::string_view kName = "config";
  Config& config;
  util::JsonValue accounts;
};

void BindJson(util::JsonObjectReader& reader, ConfigRecord& record) {
  Config& c = record.config;
  reader.Field("auth_listen", c.authListen)
      .Field("tunnel_listen", c.tunnelListen)
      .Field("admin_listen", c.adminListen)
      .Field("http_listen", c.httpListen)
      .Field("https_listen", c.httpsListen)
      .Field("cert", c.cert)
      .Field("key", c.key)
      .Field("app_token", c.appToken)
      .Field("sign_salt", c.signSalt)
      .Field("server_addr", c.serverAddr)
      .Field("inspect_addr", c.inspectAddr)
      .Field("version", c.version)
      .Field("proxy_pool", c.proxyPool)
      .Field("threads", c.threads)
      .Field("accounts", record.accounts);
}

// The elements of an array field; null or absent is an empty list.
std::expected<const std::vector<util::JsonValue>*, util::Error> arrayItems(
    const util::JsonValue& value, std::string_view field) {
  // Static because the caller gets a pointer to it, which must outlive this call.
  static const std::vector<util::JsonValue> kNone;
  if (value.kind == util::JsonValue::Kind::Null) return &kNone;
  if (value.kind != util::JsonValue::Kind::Array) {
    return std::unexpected(util::Errorf("%s must be an array", field));
  }
  // Points into `value`, so the caller has to keep that value alive while it walks the items.
  return &value.items;
}

std::expected<Config, util::Error> decodeConfig(std::string_view text) {
  Config config;
  ConfigRecord record{config, {}};
  if (auto error = util::DecodeJson(text, record)) return std::unexpected(std::move(*error));
  auto accounts = arrayItems(record.accounts, "accounts");
  if (!accounts) return std::unexpected(accounts.error());
  for (const auto& accountValue : **accounts) {
    // This reference holds only until the next emplace_back, which may move the vector's elements;
    // accountRecord, which refers to it, is gone by then.
    Account& account = config.accounts.emplace_back();
    AccountRecord accountRecord{account, {}};
    if (auto error = util::DecodeJsonValue(accountValue, accountRecord)) {
      return std::unexpected(std::move(*error));
    }
    auto tunnels = arrayItems(accountRecord.tunnels, "tunnels");
    if (!tunnels) return std::unexpected(tunnels.error());
    for (const auto& tunnelValue : **tunnels) {
      // The same holds here: the record lasts one iteration and never sees the tunnel list grow.
      TunnelRecord tunnelRecord{account.tunnels.emplace_back()};
      if (auto error = util::DecodeJsonValue(tunnelValue, tunnelRecord)) {
        return std::unexpected(std::move(*error));
      }
    }
  }
  return config;
}

// The numeric port of a listen address; 0 (any port) is allowed.
std::expected<std::uint16_t, util::Error> listenPort(std::string_view label,
                                                     std::string_view address) {
  auto split = util::SplitHostPort(address);
  if (!split) return std::unexpected(util::Errorf("%s: %s", label, split.error()));
  const std::string& port = split->second;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The 16-bit target makes from_chars report 65536 as out of range, and comparing `end` refuses
  // trailing characters: "80x" stops at the x, one short of the end.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
    return std::unexpected(util::Errorf("%s: %q is not a port number", label, port));
  }
  return value;
}

// The match is exact, so "HTTP" is refused; the later comparisons with lower-case names rely on
// that.
bool isKnownProtocol(std::string_view protocol) {
  constexpr std::array<std::string_view, 5> kProtocols = {"http", "https", "tcp", "udp", "tls"};
  return std::ranges::find(kProtocols, protocol) != kProtocols.end();
}

// Who already holds each public resource, so that a clash names both sides.
class Claims {
 public:
  // Returns the earlier holder's name when `key` is taken already.
  std::optional<std::string> Claim(const std::string& key, const std::string& holder) {
    // try_emplace leaves an existing entry untouched, so the first holder is the one reported,
    // however many claims follow.
    const auto [it, inserted] = holders_.try_emplace(key, holder);
    if (inserted) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> holders_;
};

util::MaybeError validateTunnel(const TunnelSpec& tunnel, Claims& claims) {
  const std::string who = util::Sprintf("tunnel %q", tunnel.name);
  if (tunnel.name.empty()) return util::Error("a tunnel without a name");
  // All kinds of resource share one map, and the prefix keeps them apart: a tunnel named "x"
  // cannot collide with a subdomain "x". Names have to be unique across all accounts, not just
  // within one.
  if (claims.Claim("name " + tunnel.name, who)) {
    return util::Errorf("%s: the name is used twice", who);
  }
  if (!isKnownProtocol(tunnel.protocol)) {
    return util::Errorf("%s: unknown protocol %q (http, https, tcp, udp or tls)", who,
                        tunnel.protocol);
  }
  if (tunnel.local.empty()) return util::Errorf("%s: missing local", who);
  if (auto split = util::SplitHostPort(tunnel.local); !split) {
    return util::Errorf("%s: local: %s", who, split.error());
  }
  if (tunnel.protocol == "http" || tunnel.protocol == "https") {
    if (tunnel.subdomain.empty()) return util::Errorf("%s: %s needs a subdomain", who, tunnel.protocol);
    // The protocol is part of the key, so an http and an https tunnel may share a subdomain, while
    // two http tunnels may not, even in different accounts.
    if (auto earlier = claims.Claim(tunnel.protocol + " host " + tunnel.subdomain, who)) {
      return util::Errorf("%s: %s subdomain %q is used by %s already", who, tunnel.protocol,
                          tunnel.subdomain, *earlier);
    }
    return std::nullopt;
  }
  if (tunnel.remotePort == 0) return std::nullopt;  // each ephemeral port is a fresh one
  // tcp and tls tunnels listen on TCP ports, udp ones on UDP ports.
  const std::string transport = tunnel.protocol == "udp" ? "udp" : "tcp";
  // Spelled exactly as validate() spells the listeners' keys. With the default http_listen, a tcp
  // tunnel on 8080 yields "tcp port 8080" and is refused as used by http_listen, whereas a udp
  // tunnel on 8080 passes.
  const std::string key = util::Sprintf("%s port %d", transport, tunnel.remotePort);
  if (auto earlier = claims.Claim(key, who)) {
    return util::Errorf("%s: %s is used by %s already", who, key, *earlier);
  }
  return std::nullopt;
}

util::MaybeError validateAccounts(const std::vector<Account>& accounts, Claims& claims) {
  for (const Account& account : accounts) {
    // FindAccount takes the first match, so a repeated token would hide an account.
    std::string tokens = "empty tokens (the trial account)";
    if (!account.authtoken.empty()) {
      tokens = util::Sprintf("authtoken %q", account.authtoken);
    } else if (!account.clienttoken.empty()) {
      tokens = util::Sprintf("clienttoken %q", account.clienttoken);
    }
    // The holder is left empty as the message names only the token; an optional holding an empty
    // string still tests true, so the repeat is noticed.
    if (claims.Claim("account with " + tokens, "")) {
      return util::Errorf("two accounts with %s", tokens);
    }
    for (const TunnelSpec& tunnel : account.tunnels) {
      if (auto error = validateTunnel(tunnel, claims)) return error;
    }
  }
  return std::nullopt;
}

util::MaybeError validate(const Config& config) {
  Claims claims;
  const std::array<std::pair<std::string_view, const std::string*>, 5> listeners = {{
      {"auth_listen", &config.authListen},
      {"tunnel_listen", &config.tunnelListen},
      {"admin_listen", &config.adminListen},
      {"http_listen", &config.httpListen},
      {"https_listen", &config.httpsListen},
  }};
  // Listeners claim their ports before any tunnel does, so in a clash between the two the error is
  // reported for the tunnel and names the listener as the holder.
  for (const auto& [label, address] : listeners) {
    auto port = listenPort(label, *address);
    if (!port) return port.error();
    // With port 0 the system picks a free port at bind time, so several listeners may use it
    // without a clash.
    if (*port == 0) continue;
    const std::string key = util::Sprintf("tcp port %d", *port);
    if (auto earlier = claims.Claim(key, std::string(label))) {
      return util::Errorf("%s: %s is used by %s already", label, key, *earlier);
    }
  }
  if (config.proxyPool < 0) {
    return util::Errorf("proxy_pool must not be negative, got %d", config.proxyPool);
  }
  if (config.threads < 0) {
    return util::Errorf("threads must not be negative, got %d", config.threads);
  }
  return validateAccounts(config.accounts, claims);
}

std::expected<std::string, util::Error> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `file`, so it goes on to the decoder as an
  // empty string instead of being reported as a read error.
  text << file.rdbuf();
  if (file.bad()) return std::unexpected(util::Errorf("read %s: %s", path, std::strerror(errno)));
  // On an rvalue stream str() moves the buffer out instead of copying it.
  return std::move(text).str();
}

}  // namespace

const Account* Config::FindAccount(std::string_view authtoken,
                                   std::string_view clienttoken) const {
  const auto matches = [&](const Account& account) {
    // A given authtoken decides alone: if it matches no account the result is null, even when the
    // clienttoken would have matched one.
    if (!authtoken.empty()) return account.authtoken == authtoken;
    if (!clienttoken.empty()) return account.clienttoken == clienttoken;
    return account.authtoken.empty() && account.clienttoken.empty();
  };
  const auto it = std::ranges::find_if(accounts, matches);
  // The pointer leads into `accounts` and is valid only while that vector is left unchanged;
  // callers may also derive the account's index from it.
  return it == accounts.end() ? nullptr : &*it;
}

std::expected<Config, util::Error> LoadConfig(const std::string& path) {
  auto text = readFile(path);
  // Passed on without the "config" prefix, since readFile has put the path in already.
  if (!text) return std::unexpected(text.error());
  auto config = decodeConfig(*text);
  if (!config) return std::unexpected(util::Errorf("config %s: %s", path, config.error()));
  if (auto error = validate(*config)) {
    return std::unexpected(util::Errorf("config %s: %s", path, *error));
  }
  return config;
}

}  // namespace kelvo::devserver
