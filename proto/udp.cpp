#include "proto/udp.hpp"

namespace kelvo::proto {

std::string Udp::GetName() const { return "udp"; }

conn::ConnPtr Udp::WrapConn(conn::ConnPtr connection, std::any /*context*/) const {
  return connection;
}

}  // namespace kelvo::proto
