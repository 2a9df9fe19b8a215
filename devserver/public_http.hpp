// A connection to the public HTTP or HTTPS listener. The Host of its first request names the
// tunnel (http tunnels on the HTTP listener, https tunnels on the HTTPS one); the request head
// read so far and everything after it go to that tunnel's client, so later requests on the same
// connection reach the same tunnel. An unknown host gets 404, a tunnel whose client has no proxy
// connection to give within kProxyWait gets 502.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace kelvo::devserver {

struct ServerState;

// With `https` the TLS layer is terminated here with the server's certificate.
boost::asio::awaitable<void> ServePublicHttp(std::shared_ptr<ServerState> state, bool https,
                                             boost::asio::ip::tcp::socket socket);

}  // namespace kelvo::devserver
