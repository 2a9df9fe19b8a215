// A public connection to the port of a tcp or tls tunnel: its bytes go to the tunnel's client as
// they are.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

namespace kelvo::devserver {

struct ServerState;

// `tunnel` indexes ServerState::tunnels. Runs on the socket's strand until the connection is
// handed to a proxy connection (or closed for want of one).
boost::asio::awaitable<void> ServePublicTcp(std::shared_ptr<ServerState> state, std::size_t tunnel,
                                            boost::asio::ip::tcp::socket socket);

}  // namespace kelvo::devserver
