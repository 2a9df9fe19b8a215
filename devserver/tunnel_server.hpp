// The tunnel server and its public side: control and proxy connections from clients, and the
// public HTTP, HTTPS, TCP and UDP listeners whose traffic it hands to them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "conn/tls_config.hpp"
#include "devserver/config.hpp"
#include "devserver/context_pool.hpp"
#include "devserver/faults.hpp"
#include "util/error.hpp"

namespace kelvo::devserver {

class TunnelServer {
 public:
  // `tls` holds the server certificate chain and key for the tunnel listener and public HTTPS.
  // Listeners and connections are spread over the pool's contexts.
  TunnelServer(ContextPool& pool, const Config& config, Faults& faults,
               std::shared_ptr<const conn::TlsConfig> tls);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  // Binds every listener (tunnel, public http/https, one per tcp/udp/tls tunnel) and starts
  // accepting.
  util::MaybeError Start();

  std::string TunnelAddr() const;  // bound addresses, "127.0.0.1:port"
  std::string HttpAddr() const;
  std::string HttpsAddr() const;
  // Tunnel name -> public URL (the NewTunnel Url).
  std::map<std::string, std::string> PublicUrls() const;

  // Admin actions: close every control connection now; send the malformed/oversized frames the
  // current faults ask for on every control connection now; ask every client for the proxy
  // connections it lacks; the "clients" array of GET /state.
  void DropControls();
  void SendFaultFrames();
  void RefillProxies();
  std::string ClientsJson() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::devserver
