#include "proto/tcp.hpp"

namespace kelvo::proto {

std::string Tcp::GetName() const { return "tcp"; }

conn::ConnPtr Tcp::WrapConn(conn::ConnPtr connection, std::any /*context*/) const {
  return connection;
}

}  // namespace kelvo::proto
