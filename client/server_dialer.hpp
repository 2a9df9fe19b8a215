// How the model reaches the tunnel server: the connection of each control session and the proxy
// connections it asks for. The model takes the dialler it is given, so its control loop also
// runs on connections that are not sockets.
//
// Threading: proxy tasks dial from strands of their own, concurrently with the control loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "conn/address_cache.hpp"
#include "conn/conn.hpp"
#include "conn/tls_config.hpp"
#include "util/error.hpp"

namespace kelvo::client {

class ServerDialer {
 public:
  virtual ~ServerDialer() = default;

  // A new connection of `type` ("ctl", "pxy") to the tunnel server, TLS included.
  virtual boost::asio::awaitable<std::pair<conn::ConnPtr, util::MaybeError>> Dial(
      const char* type) = 0;
  // A new control session begins: what the dialler learnt for the last one may have been what
  // ended it, so it asks afresh.
  virtual void NewSession() = 0;
};

// The network's dialler: directly to `serverAddr`, or through the HTTP proxy `proxyUrl` when it
// is not empty, with TLS by `tls`.
class NetDialer final : public ServerDialer {
 public:
  NetDialer(std::string serverAddr, std::string proxyUrl,
            std::shared_ptr<const conn::TlsConfig> tls);

  boost::asio::awaitable<std::pair<conn::ConnPtr, util::MaybeError>> Dial(
      const char* type) override;
  void NewSession() override { serverAddresses_.Clear(); }

 private:
  std::string serverAddr_;
  std::string proxyUrl_;
  std::shared_ptr<const conn::TlsConfig> tls_;
  // The server's addresses for the proxy connections of the current control session.
  conn::AddressCache serverAddresses_;
};

}  // namespace kelvo::client
