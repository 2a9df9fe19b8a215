// The protocol wrapper of a tunnel: it may put itself around each local connection that a
// proxied connection of the tunnel opens.
#pragma once

#include <any>
#include <string>

#include "conn/conn.hpp"

namespace kelvo::proto {

// Wrappers are made once and shared by every tunnel of their kind, so both operations may be
// called from many tasks at once.
class Protocol {
 public:
  virtual ~Protocol() = default;

  virtual std::string GetName() const = 0;
  // Returns the connection to use in place of `connection`. `context` is the connection's context
  // as the client made it (a ConnectionContext for proxied connections and replays).
  virtual conn::ConnPtr WrapConn(conn::ConnPtr connection, std::any context) const = 0;
};

}  // namespace kelvo::proto
