#include "proto/tls.hpp"

namespace kelvo::proto {

std::string Tls::GetName() const { return "tls"; }

conn::ConnPtr Tls::WrapConn(conn::ConnPtr connection, std::any /*context*/) const {
  return connection;
}

}  // namespace kelvo::proto
