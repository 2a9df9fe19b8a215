// What the parts of the tunnel server share: the configuration, the faults, the connected clients
// and the public tunnels. The server makes it once; every session and listener keeps it alive, so
// a coroutine frame destroyed late (with the io_context) never points at a dead server.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conn/tls_config.hpp"
#include "devserver/client_registry.hpp"
#include "devserver/config.hpp"
#include "devserver/faults.hpp"

namespace kelvo::devserver {

struct PublicTunnel {
  std::string name;
  std::string protocol;     // http, https, tcp, udp or tls
  std::string url;          // the NewTunnel Url, the StartProxy key
  std::string local;        // where the client delivers the traffic
  std::size_t account = 0;  // index into Config::accounts
};

struct ServerState {
  ServerState(Config config_in, Faults& faults_in, std::shared_ptr<const conn::TlsConfig> tls_in)
      : config(std::move(config_in)),
        faults(faults_in),
        tls(std::move(tls_in)),
        clients(static_cast<std::size_t>(config.proxy_pool)) {}

  const Config config;
  Faults& faults;
  const std::shared_ptr<const conn::TlsConfig> tls;
  ClientRegistry clients;

  // Filled by TunnelServer::Start before any listener accepts; read-only afterwards.
  std::vector<PublicTunnel> tunnels;
  std::map<std::string, std::size_t> http_hosts;  // "demo.localhost" -> index into tunnels
  std::map<std::string, std::size_t> https_hosts;
};

}  // namespace kelvo::devserver
