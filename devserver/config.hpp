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
  std::uint16_t remote_port = 0;  // tcp, udp, tls: public port (0: ephemeral)
  std::string local;      // where the client delivers the traffic
};

struct Account {
  std::string authtoken;
  std::string clienttoken;
  std::uint32_t user_id = 0;
  std::uint8_t user_level = 0;
  std::int64_t user_expire = 0;
  std::string server_type = "dev";
  std::vector<TunnelSpec> tunnels;
};

struct Config {
  std::string auth_listen = "127.0.0.1:4444";
  std::string tunnel_listen = "127.0.0.1:4443";
  std::string admin_listen = "127.0.0.1:4445";
  std::string http_listen = "127.0.0.1:8080";
  std::string https_listen = "127.0.0.1:8443";
  std::string cert;  // PEM chain; empty: the build's local CA server chain
  std::string key;   // PEM key; empty: the build's local CA server key
  std::string app_token;  // empty: the build's application token
  std::string sign_salt;  // empty: the build's signing salt
  std::string server_addr;  // announced by /auth; empty: the bound tunnel address
  std::string inspect_addr = "127.0.0.1:4040";
  std::string version = "2.3.2";
  int proxy_pool = 2;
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
