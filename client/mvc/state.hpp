// The model's state as the views see it. States are references to the live model, so a getter
// always answers with the current value; views treat them as read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/mvc/tunnel.hpp"
#include "proto/protocol.hpp"
#include "util/metrics.hpp"

namespace kelvo::mvc {

// A signed machine word; values outside the three named ones are shown as unknown.
enum class ConnStatus : std::intptr_t {
  StatusConnecting = 0,    // until a tunnel is established or the first reconnect wait is over
  StatusReconnecting = 1,  // after each reconnect wait, until a tunnel is established
  StatusOnline = 2,        // whenever a tunnel is established, until the next reconnect wait
};

// Figures an operator scrapes beside the connection metrics (each may be absent).
struct OperatorMetrics {
  std::shared_ptr<util::Counter> connectionsOpen;  // joined pairs carrying traffic now
  std::shared_ptr<util::Counter> reconnects;       // control connections made after a wait
  std::shared_ptr<util::Counter> proxiesIdle;      // registered, waiting for the server to use them
};

class State {
 public:
  virtual ~State() = default;

  // Bytes carried from the tunnel server to local services: total and per connection.
  virtual std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>>
  GetBytesInMetrics() const = 0;
  // Bytes carried from local services back to the tunnel server.
  virtual std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>>
  GetBytesOutMetrics() const = 0;
  virtual std::string GetClientVersion() const = 0;
  virtual ConnStatus GetConnStatus() const = 0;
  // Rate and count of proxied connections, and their durations.
  virtual std::pair<std::shared_ptr<util::Meter>, std::shared_ptr<util::Timer>>
  GetConnectionMetrics() const = 0;
  // One entry per distinct wrapper.
  virtual std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const = 0;
  virtual std::string GetServerVersion() const = 0;
  // The established tunnels in ascending byte order of PublicUrl; a copy.
  virtual std::vector<Tunnel> GetTunnels() const = 0;
  virtual OperatorMetrics GetOperatorMetrics() const { return {}; }
};

using StatePtr = std::shared_ptr<State>;

}  // namespace kelvo::mvc
