/*
 * Takes a public connection for a tunnel that is already known, waits for a proxy session and
 * hands the connection to it as a stream job, or closes it when none comes.
 */
#include "devserver/public_tcp.hpp"

#include <utility>

#include "devserver/proxy_session.hpp"
#include "devserver/public_conn.hpp"
#include "devserver/relay.hpp"
#include "devserver/server_state.hpp"

namespace kelvo::devserver {

boost::asio::awaitable<void> ServePublicTcp(std::shared_ptr<ServerState> state, std::size_t tunnel,
                                            boost::asio::ip::tcp::socket socket) {
  // No TLS config even for a tls tunnel: its handshake passes through to the client.
  auto pub = std::make_unique<PublicConn>(std::move(socket), nullptr);
  const PublicTunnel& target = state->tunnels.at(tunnel);
  pub->Info("Accepted public connection from %s for %s", pub->Peer(), target.url);
  const std::shared_ptr<ProxySession> proxy = co_await TakeProxy(*state, target.account);
  if (!proxy) {
    pub->Info("No proxy connection for %s within %d s: closing", target.url, kProxyWait.count());
    pub->Close();
    co_return;
  }
  // Nothing was read here, so the head is empty and the relay skips its first write.
  if (!proxy->Start(StreamJob(target.url, std::move(pub), ""))) {
    proxy->Connection().Info("Proxy connection ended before its start");
  }
}

}  // namespace kelvo::devserver
