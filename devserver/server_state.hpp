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
  ServerState(Config configIn, Faults& faultsIn, std::shared_ptr<const conn::TlsConfig> tlsIn)
      : config(std::move(configIn)),
        faults(faultsIn),
        tls(std::move(tlsIn)),
        clients(static_cast<std::size_t>(config.proxyPool)) {}

  const Config config;
  Faults& faults;
  const std::shared_ptr<const conn::TlsConfig> tls;
  ClientRegistry clients;

  // Filled by TunnelServer::Start before any listener accepts; read-only afterwards.
  std::vector<PublicTunnel> tunnels;
  std::map<std::string, std::size_t> httpHosts;  // "demo.localhost" -> index into tunnels
  std::map<std::string, std::size_t> httpsHosts;
};

}  // namespace kelvo::devserver
