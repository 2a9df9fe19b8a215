// Proxy connections: one per ReqProxy, registered with the client id, joined to the tunnel's
// local service (or carrying a UDP tunnel's datagrams) once the server hands a public connection
// over.
//
// Threading: each proxy task runs on a strand of its own; what it asks of the client is safe from
// any strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/metrics.hpp"
#include "client/mvc/controller.hpp"
#include "client/mvc/tunnel.hpp"
#include "client/proxy_placement.hpp"
#include "conn/conn.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// What a proxy connection needs of the client it works for.
class ProxyHost {
 public:
  virtual ~ProxyHost() = default;

  // A new connection of `type` to the tunnel server (through the HTTP proxy, if one is set).
  virtual boost::asio::awaitable<std::pair<conn::ConnPtr, util::MaybeError>> DialServer(
      const char* type) = 0;
  // The tunnel server's address, as dialled.
  virtual const std::string& ServerAddr() const = 0;
  virtual std::string ClientId() const = 0;
  virtual std::optional<mvc::Tunnel> FindTunnel(const std::string& publicUrl) const = 0;
  virtual const ClientMetrics& Metrics() const = 0;
  // Tells the views that the client's state changed.
  virtual boost::asio::awaitable<void> Update() = 0;
  virtual mvc::Controller& Controller() = 0;
  // One proxy connection no longer waits for StartProxy: it got one, or failed before. Called
  // exactly once by each Proxy task.
  virtual void DoneWaiting() = 0;
};

// One proxy connection, for one ReqProxy: from the dial to the end of the public connection it
// carried. Failures are logged and end only it. `claim`, if any, counts the task on its thread
// until it ends.
boost::asio::awaitable<void> Proxy(std::shared_ptr<ProxyHost> host,
                                   std::shared_ptr<ProxyPlacement::Claim> claim = nullptr);

}  // namespace kelvo::client
