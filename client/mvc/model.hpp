// What the controller asks of the model.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "client/mvc/tunnel.hpp"

namespace kelvo::mvc {

class Model {
 public:
  virtual ~Model() = default;

  // Writes `payload`, a complete raw request, on a new connection to the tunnel's local address,
  // through the tunnel's wrapper, so that the replay is captured like any other request; its
  // connection context names `replayOf`, the transaction it makes again.
  virtual boost::asio::awaitable<void> PlayRequest(Tunnel tunnel, std::string payload,
                                                   std::string replayOf) = 0;
  // The model's main loop; runs for the life of the process.
  virtual boost::asio::awaitable<void> Run() = 0;
  virtual boost::asio::awaitable<void> Shutdown() = 0;
};

}  // namespace kelvo::mvc
