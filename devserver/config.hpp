// The devserver's configuration file: listeners, accounts and their tunnels.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvo::devserver {

struct TunnelSpec {
  std::string name;
  std::string protocol;   // http, https, tcp, udp or tls
  std::string subdomain;  // http and https: <subdomain>.localhost
  std::uint16_t remotePort = 0;  // tcp, udp, tls: public port (0: ephemeral)
  std::string local;      // where the client delivers the traffic
};

struct Account {
  std::string authtoken;
  std::string clienttoken;
  std::uint32_t userId = 0;
  std::uint8_t userLevel = 0;
  std::int64_t userExpire = 0;
  std::string serverType = "dev";
  std::vector<TunnelSpec> tunnels;
};

struct Config {
  std::string authListen = "127.0.0.1:4444";
  std::string tunnelListen = "127.0.0.1:4443";
  std::string adminListen = "127.0.0.1:4445";
  std::string httpListen = "127.0.0.1:8080";
  std::string httpsListen = "127.0.0.1:8443";
  std::string cert;  // PEM chain; empty: the build's local CA server chain
  std::string key;   // PEM key; empty: the build's local CA server key
  std::string appToken;  // empty: the build's application token
  std::string signSalt;  // empty: the build's signing salt
  std::string serverAddr;  // announced by /auth; empty: the bound tunnel address
  std::string inspectAddr = "127.0.0.1:4040";
  std::string version = "2.3.2";
  int proxyPool = 2;
  // Threads running the server; 0: max(2, the number of cores). Benchmarks use 2, as every
  // thread beyond what the load needs adds wake-ups between them.
  int threads = 0;
  std::vector<Account> accounts;

  // The account of an Auth or /auth request: by authtoken when it is given, else by
  // clienttoken, and with both empty the trial account (the one whose tokens are both empty).
  const Account* FindAccount(std::string_view authtoken, std::string_view clienttoken) const;
};

std::expected<Config, util::Error> LoadConfig(const std::string& path);

}  // namespace kelvo::devserver
