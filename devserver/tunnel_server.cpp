#include "devserver/tunnel_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "conn/logged_conn.hpp"
#include "devserver/control_session.hpp"
#include "devserver/http_head.hpp"
#include "devserver/proxy_session.hpp"
#include "devserver/public_http.hpp"
#include "devserver/public_tcp.hpp"
#include "devserver/public_udp.hpp"
#include "devserver/server_state.hpp"
#include "devserver/tcp_listener.hpp"
#include "msg/conn.hpp"
#include "util/format.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;

namespace {

// A client that has not said what its connection is for by then is not going to.
constexpr std::chrono::seconds kFirstMessageTimeout{30};

// A connection to the tunnel listener: its first message makes it a control connection (Auth)
// or a proxy connection (RegProxy).
asio::awaitable<void> serveTunnelConn(std::shared_ptr<ServerState> state,
                                      asio::ip::tcp::socket socket) {
  // Kept for shutting down the sending half of a proxy connection beneath its TLS layer.
  const int fd = socket.native_handle();
  const std::shared_ptr<conn::LoggedConn> conn =
      conn::LoggedConn::WrapTcp(std::move(socket), "tun");
  conn->Info("Accepted tunnel connection from %s", conn->RemoteAddr());
  conn->ServTls(state->tls);
  conn->SetReadDeadline(conn::Clock::now() + kFirstMessageTimeout);
  auto first = co_await msg::ReadMsg(*conn);
  // Undoes the first-message limit, which would otherwise still stand when the session goes on
  // reading from the same connection.
  conn->SetReadDeadline(conn::Clock::time_point());
  if (!first) {
    conn->Info("No first message: %v", first.error());
    conn->Close();
    co_return;
  }
  if (auto* auth = std::get_if<msg::Auth>(&*first)) {
    conn->SetType("ctl");
    const auto session = std::make_shared<ControlSession>(state, conn, std::move(*auth));
    co_await ControlSession::Run(session);
  } else if (auto* reg = std::get_if<msg::RegProxy>(&*first)) {
    conn->SetType("pxy");
    const auto session = std::make_shared<ProxySession>(state, conn, fd, std::move(reg->ClientId));
    co_await ProxySession::Run(session);
  } else {
    conn->Info("Unexpected first message %s: closing", msg::TypeName(*first));
    conn->Close();
  }
}

}  // namespace

struct TunnelServer::Impl {
  // The configuration is copied into the state, but the pool and the faults are held by reference:
  // the pool must outlive the server, and the faults also every coroutine that still holds the
  // state.
  Impl(ContextPool& poolIn, const Config& config, Faults& faults,
       std::shared_ptr<const conn::TlsConfig> tls)
      : pool(poolIn), state(std::make_shared<ServerState>(config, faults, std::move(tls))) {}

  util::MaybeError bindAll();
  util::MaybeError bindTunnel(const TunnelSpec& entry, std::size_t account);
  void startAll();
  void stopAll();

  ContextPool& pool;
  const std::shared_ptr<ServerState> state;
  std::shared_ptr<TcpListener> tunnelListener;
  std::shared_ptr<TcpListener> httpListener;
  std::shared_ptr<TcpListener> httpsListener;
  // Each listener goes with its index into state->tunnels, which the accept handler captures so
  // that a connection finds its tunnel.
  std::vector<std::pair<std::shared_ptr<TcpListener>, std::size_t>> tcpTunnels;
  std::vector<std::shared_ptr<PublicUdp>> udpTunnels;
  std::map<std::string, std::string> urls;
  // Set by the first Start even when that fails, so the destructor still stops whatever was bound.
  bool started = false;
};

util::MaybeError TunnelServer::Impl::bindAll() {
  const Config& config = state->config;
  auto tunnel = TcpListener::Bind(pool, config.tunnelListen, "tunnel listener",
                                   ContextPool::Lane::tunnel);
  if (!tunnel) return tunnel.error();
  tunnelListener = *tunnel;
  if (!config.httpListen.empty()) {
    auto http = TcpListener::Bind(pool, config.httpListen, "public http",
                                   ContextPool::Lane::publicUsers);
    if (!http) return http.error();
    httpListener = *http;
  }
  if (!config.httpsListen.empty()) {
    auto https = TcpListener::Bind(pool, config.httpsListen, "public https",
                                    ContextPool::Lane::publicUsers);
    if (!https) return https.error();
    httpsListener = *https;
  }
  for (std::size_t account = 0; account < config.accounts.size(); ++account) {
    for (const TunnelSpec& entry : config.accounts[account].tunnels) {
      if (auto error = bindTunnel(entry, account)) return error;
    }
  }
  return std::nullopt;
}

// Files the tunnel in the state and binds its public port, if it has one of its own.
util::MaybeError TunnelServer::Impl::bindTunnel(const TunnelSpec& entry, std::size_t account) {
  const std::size_t index = state->tunnels.size();
  state->tunnels.push_back(PublicTunnel{entry.name, entry.protocol, "", entry.local, account});
  std::string& url = state->tunnels.back().url;
  if (entry.protocol == "http" || entry.protocol == "https") {
    const bool https = entry.protocol == "https";
    const auto& listener = https ? httpsListener : httpListener;
    if (!listener) {
      return util::Errorf("tunnel %s: no %s_listen for it", entry.name, entry.protocol);
    }
    const std::string host = entry.subdomain + ".localhost";
    auto& hosts = https ? state->httpsHosts : state->httpHosts;
    if (!hosts.emplace(HostName(host), index).second) {
      return util::Errorf("tunnel %s: %s host %s is taken", entry.name, entry.protocol, host);
    }
    url = util::Sprintf("%s://%s:%d", entry.protocol, host, listener->Port());
  } else if (entry.protocol == "tcp" || entry.protocol == "tls") {
    auto listener = TcpListener::Bind(pool, util::Sprintf("127.0.0.1:%d", entry.remotePort),
                                      "tunnel " + entry.name, ContextPool::Lane::publicUsers);
    if (!listener) return listener.error();
    url = util::Sprintf("%s://127.0.0.1:%d", entry.protocol, (*listener)->Port());
    tcpTunnels.emplace_back(*listener, index);
  } else if (entry.protocol == "udp") {
    auto socket = PublicUdp::Bind(pool.Next(ContextPool::Lane::publicUsers), state, index, entry.remotePort);
    if (!socket) return socket.error();
    url = util::Sprintf("udp://127.0.0.1:%d", (*socket)->Port());
    udpTunnels.push_back(*socket);
  } else {
    return util::Errorf("tunnel %s: unknown protocol %q", entry.name, entry.protocol);
  }
  urls.emplace(entry.name, url);
  return std::nullopt;
}

void TunnelServer::Impl::startAll() {
  // Adapts a function that returns an awaitable to the listener's handler. The handler only spawns
  // and returns, so the accept loop goes on at once, and the coroutine runs on the socket's own
  // strand.
  const auto serve = [](auto coroutine) {
    return [coroutine](asio::ip::tcp::socket socket) {
      // Taken in a statement of its own: arguments are evaluated in no fixed order, so within the
      // call below the socket could be moved from before its executor was read.
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, coroutine(std::move(socket)), asio::detached);
    };
  };
  // The lambda is not itself a coroutine. serveTunnelConn takes the state by value, so its frame
  // holds its own reference and does not depend on how long the lambda lives.
  tunnelListener->Start(serve([state = state](asio::ip::tcp::socket socket) {
    return serveTunnelConn(state, std::move(socket));
  }));
  if (httpListener) {
    httpListener->Start(serve([state = state](asio::ip::tcp::socket socket) {
      return ServePublicHttp(state, false, std::move(socket));
    }));
  }
  if (httpsListener) {
    httpsListener->Start(serve([state = state](asio::ip::tcp::socket socket) {
      return ServePublicHttp(state, true, std::move(socket));
    }));
  }
  for (const auto& [listener, index] : tcpTunnels) {
    listener->Start(serve([state = state, index = index](asio::ip::tcp::socket socket) {
      return ServePublicTcp(state, index, std::move(socket));
    }));
  }
  for (const auto& udp : udpTunnels) udp->Start();
}

// Copes with a Start that failed halfway: a listener that was not bound is a null pointer here or
// missing from the vectors. Stopping a TCP listener only queues the close, so its loop may end
// after this returns.
void TunnelServer::Impl::stopAll() {
  for (const auto* listener : {&tunnelListener, &httpListener, &httpsListener}) {
    if (*listener) (*listener)->Stop();
  }
  for (const auto& [listener, index] : tcpTunnels) listener->Stop();
  for (const auto& udp : udpTunnels) udp->Stop();
  // The loops below walk this local result and not the registry itself.
  const ClientRegistry::Contents left = state->clients.Clear();
  for (const auto& control : left.controls) control->Drop();
  for (const auto& proxy : left.idle) proxy->Discard();
}

TunnelServer::TunnelServer(ContextPool& pool, const Config& config, Faults& faults,
                           std::shared_ptr<const conn::TlsConfig> tls)
    : impl_(std::make_unique<Impl>(pool, config, faults, std::move(tls))) {}

TunnelServer::~TunnelServer() {
  if (impl_->started) impl_->stopAll();
}

util::MaybeError TunnelServer::Start() {
  if (impl_->started) return util::Error("the tunnel server was started already");
  // Set before binding: a failed attempt leaves tunnels and hosts filed in the state, and a second
  // Start would file them again.
  impl_->started = true;
  if (auto error = impl_->bindAll()) return error;
  impl_->startAll();
  return std::nullopt;
}

// Empty until Start has bound the listener. The same holds for the next two, which also stay empty
// when the configuration gives no address for them.
std::string TunnelServer::TunnelAddr() const {
  return impl_->tunnelListener ? impl_->tunnelListener->Addr() : "";
}

std::string TunnelServer::HttpAddr() const {
  return impl_->httpListener ? impl_->httpListener->Addr() : "";
}

std::string TunnelServer::HttpsAddr() const {
  return impl_->httpsListener ? impl_->httpsListener->Addr() : "";
}

std::map<std::string, std::string> TunnelServer::PublicUrls() const { return impl_->urls; }

void TunnelServer::DropControls() {
  for (const auto& control : impl_->state->clients.Controls()) control->Drop();
}

void TunnelServer::SendFaultFrames() {
  for (const auto& control : impl_->state->clients.Controls()) control->SendFaultFrames();
}

void TunnelServer::RefillProxies() { impl_->state->clients.Refill(); }

std::string TunnelServer::ClientsJson() const { return impl_->state->clients.ClientsJson(); }

}  // namespace kelvo::devserver
