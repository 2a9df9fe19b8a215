// The wrapper of UDP tunnels: their connections pass unchanged.
#pragma once

#include <any>
#include <string>

#include "conn/conn.hpp"
#include "proto/protocol.hpp"

namespace kelvo::proto {

class Udp final : public Protocol {
 public:
  std::string GetName() const override;
  // Returns `connection` itself; the context is ignored.
  conn::ConnPtr WrapConn(conn::ConnPtr connection, std::any context) const override;
};

}  // namespace kelvo::proto
