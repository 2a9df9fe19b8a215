// What the model tells the views about a tunnel and about each connection that arrives on one.
#pragma once

#include <memory>
#include <string>

#include "proto/protocol.hpp"

namespace kelvo::mvc {

// A plain value, copied freely; the wrapper is shared by every tunnel of its kind.
struct Tunnel {
  std::string PublicUrl;  // as the tunnel server sent it; also the tunnel's key in the model
  std::shared_ptr<proto::Protocol> Protocol;
  std::string LocalAddr;  // host:port the tunnel's traffic is delivered to
};

// Made for each proxied connection (and each replay) and handed to the tunnel's wrapper.
struct ConnectionContext {
  mvc::Tunnel Tunnel;
  std::string ClientAddr;  // the public user's address as the tunnel server reported it
  std::string ReplayOf = {};  // a replay's: the inspector's Id of the transaction it makes again
};

}  // namespace kelvo::mvc
