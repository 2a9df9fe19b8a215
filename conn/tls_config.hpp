// TLS settings shared by reference by every connection that uses them; never changed after
// they are made.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace kelvo::conn {

struct TlsConfig {
  // Trusted roots, verification mode, certificates (for a server).
  std::shared_ptr<boost::asio::ssl::context> context;
  // A client checks the peer's certificate against this name (a host name or an IP address)
  // and sends it as SNI when it is a host name. Empty for a server.
  std::string server_name;
};

}  // namespace kelvo::conn
