#include "client/model.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "client/handshake.hpp"
#include "client/replay.hpp"
#include "client/release.hpp"
#include "client/server_version.hpp"
#include "client/tls.hpp"
#include "conn/close_on_exit.hpp"
#include "kelvo/build_settings.hpp"
#include "msg/conn.hpp"
#include "proto/http.hpp"
#include "proto/tcp.hpp"
#include "proto/tls.hpp"
#include "proto/udp.hpp"
#include "version/version.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

namespace {

// Wall-clock time since the epoch; the pong time's first value and its later ones both come from
// here, so they compare directly.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ClientModel::ClientModel(Private, const Configuration& config, mvc::Controller& ctl,
                         const asio::any_io_executor& executor, ModelSeams seams)
    : ctl_(ctl),
      executor_(executor),
      metrics_(NewClientMetrics()),
      proxyGate_(config.MaxWaitingProxies),
      serverAddr_(config.ServerAddr),
      authToken_(config.AuthToken),
      clientToken_(config.ClientToken),
      dialer_(std::move(seams.dialer)),
      tunnelConfig_(config.Tunnels),
      configPath_(config.Path),
      userId_(config.UserId),
      timing_(seams.timing) {
  AddLogPrefix("client");

  // The capture's broadcast gets a strand of its own, on which its listeners run too: a hand-off
  // to a listener then never crosses threads.
  std::shared_ptr<proto::Protocol> http = proto::NewHttp(
      ctl_.NewStrand(), config.CaptureMemory > 0 ? config.CaptureMemory : proto::kDefaultCaptureBudget);
  auto tcp = std::make_shared<proto::Tcp>();
  auto tls = std::make_shared<proto::Tls>();
  auto udp = std::make_shared<proto::Udp>();
  protoMap_ = {{"http", http}, {"https", http}, {"tcp", tcp}, {"tls", tls}, {"udp", udp}};
  protocols_ = {http, tcp, tls, udp};

  std::expected<std::shared_ptr<conn::TlsConfig>, util::Error> tlsConfig;
  if (config.TrustHostRootCerts) {
    Info("Trusting host's root certificates");
    tlsConfig = LoadHostRootsTLSConfig();
  } else {
    Info("Trusting root CAs: %v", rootCrtPaths());
    tlsConfig = LoadTLSConfig(rootCrtPaths());
  }
  if (!tlsConfig) throw std::runtime_error(tlsConfig.error().Message());
  (*tlsConfig)->serverName = serverName(serverAddr_);
  if (!dialer_) {
    dialer_ = std::make_shared<NetDialer>(serverAddr_, config.HttpProxy, std::move(*tlsConfig));
  }
}

std::shared_ptr<ClientModel> newClientModel(const Configuration& config, mvc::Controller& ctl,
                                            const asio::any_io_executor& executor,
                                            ModelSeams seams) {
  return std::make_shared<ClientModel>(ClientModel::Private{}, config, ctl, executor,
                                       std::move(seams));
}

// --- State -----------------------------------------------------------------------------------

std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>>
ClientModel::GetBytesInMetrics() const {
  return {metrics_.bytesInCount, metrics_.bytesIn};
}

std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>>
ClientModel::GetBytesOutMetrics() const {
  return {metrics_.bytesOutCount, metrics_.bytesOut};
}

std::string ClientModel::GetClientVersion() const { return std::string(version::kClientVersion); }

mvc::ConnStatus ClientModel::GetConnStatus() const {
  return static_cast<mvc::ConnStatus>(connStatus_.load());
}

std::pair<std::shared_ptr<util::Meter>, std::shared_ptr<util::Timer>>
ClientModel::GetConnectionMetrics() const {
  return {metrics_.connMeter, metrics_.connTimer};
}

std::vector<std::shared_ptr<proto::Protocol>> ClientModel::GetProtocols() const {
  return protocols_;
}

std::string ClientModel::GetServerVersion() const { return ServerVersion(); }

std::vector<mvc::Tunnel> ClientModel::GetTunnels() const {
  std::lock_guard lock(mutex_);
  std::vector<mvc::Tunnel> tunnels;
  tunnels.reserve(tunnels_.size());
  // The map's order is the ascending byte order of the public URLs.
  for (const auto& [url, tunnel] : tunnels_) tunnels.push_back(tunnel);
  return tunnels;
}

mvc::OperatorMetrics ClientModel::GetOperatorMetrics() const {
  return {metrics_.connectionsOpen, metrics_.reconnects, metrics_.proxiesIdle};
}

std::string ClientModel::ClientId() const {
  std::lock_guard lock(mutex_);
  return id_;
}

// Returns a copy, so a caller can go on using the tunnel after Run has cleared the table.
std::optional<mvc::Tunnel> ClientModel::FindTunnel(const std::string& publicUrl) const {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(publicUrl);
  if (it == tunnels_.end()) return std::nullopt;
  return it->second;
}

// Only raises the flag. Run checks it after a session ends and after a wait, so neither is cut
// short by this call.
asio::awaitable<void> ClientModel::Shutdown() {
  stopping_.store(true);
  co_return;
}

asio::awaitable<void> ClientModel::PlayRequest(mvc::Tunnel tunnel, std::string payload,
                                               std::string replayOf) {
  co_await Replay(std::move(tunnel), std::move(payload), std::move(replayOf),
                  timing_.replayIdleLimit, *this);
}

// Publishes the model itself, not a snapshot, so change the state first and call this afterwards.
asio::awaitable<void> ClientModel::Update() {
  co_await ctl_.Update(shared_from_this());
}

// --- The reconnect loop and the control connection -------------------------------------------

asio::awaitable<void> ClientModel::Run() {
  auto wait = timing_.firstReconnectWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await control();
    {
      std::lock_guard lock(mutex_);
      tunnels_.clear();
    }
    // Held requests were for public connections of the session that ended; the next one asks anew.
    if (const std::size_t dropped = proxyGate_.DropHeld()) {
      Debug("Dropping %d requests for proxy connections held back at the limit", dropped);
    }
    if (stopping_.load()) co_return;
    if (connStatus_.load() == static_cast<std::intptr_t>(mvc::ConnStatus::StatusOnline)) {
      wait = timing_.firstReconnectWait;
      // The tunnels are gone with the connection: readiness and the views say so now, not once
      // the wait before the next attempt is over.
      connStatus_.store(static_cast<std::intptr_t>(mvc::ConnStatus::StatusReconnecting));
      co_await Update();
    }
    log::Info("Waiting %d seconds before reconnecting",
              std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    if (stopping_.load()) co_return;
    wait = std::min(wait * 2, timing_.longestReconnectWait);
    connStatus_.store(static_cast<std::intptr_t>(mvc::ConnStatus::StatusReconnecting));
    metrics_.reconnects->Inc(1);
    co_await Update();
  }
}

// Returned errors and standard exceptions both end here as a log line, so Run's loop goes on to
// its next attempt.
asio::awaitable<void> ClientModel::control() {
  try {
    if (auto failure = co_await controlSession()) {
      log::Error("control recovering from failure %v", *failure);
    }
  } catch (const std::exception& e) {
    log::Error("control recovering from failure %v", e.what());
  }
}

asio::awaitable<std::pair<conn::ConnPtr, util::MaybeError>> ClientModel::DialServer(
    const char* type) {
  co_return co_await dialer_->Dial(type);
}

asio::awaitable<util::MaybeError> ClientModel::controlSession() {
  dialer_->NewSession();
  auto [ctl, dialError] = co_await DialServer("ctl");
  if (dialError) co_return dialError;
  const conn::CloseOnExit closeCtl(ctl);

  msg::Auth auth;
  auth.Version = "4";
  auth.MmVersion = version::MajorMinor();
  auth.User = authToken_;
  auth.OS = std::string(settings::kOs);
  auth.Arch = std::string(settings::kArch);
  auth.ClientId = ClientId();
  auth.UserId = userId_;
  auth.AuthToken = authToken_;
  auth.ClientToken = clientToken_;
  auto answer = co_await Authenticate(*ctl, auth, serverAddr_);
  if (!answer) co_return answer.error();
  const msg::AuthResp& resp = *answer;
  if (!resp.Error.empty()) {
    if (resp.Error == "Server Error") co_return util::Error("服务器错误");
    stopping_.store(true);
    co_await ctl_.Shutdown(util::Sprintf("失败: %s", resp.Error));
    co_return std::nullopt;
  }

  {
    std::lock_guard lock(mutex_);
    id_ = resp.ClientId;
  }
  Info("Authenticated with server, client id: %v", resp.ClientId);
  co_await Update();

  auto lastPong = std::make_shared<PongTime>(nowNanos());
  auto self = shared_from_this();
  // The loop and the heartbeat both write on the connection.
  auto framed = std::make_shared<msg::FramedConn>(ctl);
  ctl_.Go([self, lastPong, framed, timing = timing_.heartbeat] {
    return Heartbeat(framed, lastPong, timing, self);
  },
          ctl->get_executor());

  for (;;) {
    auto message = co_await msg::ReadMsg(*ctl);
    if (!message) co_return message.error();
    if (std::holds_alternative<msg::Pong>(*message)) {
      lastPong->store(nowNanos());
    } else if (std::holds_alternative<msg::ReqProxy>(*message)) {
      requestProxy();
    } else if (auto* tunnel = std::get_if<msg::NewTunnel>(&*message)) {
      co_await handleNewTunnel(*framed, *tunnel);
    } else {
      ctl->Warn("Ignoring unknown control message %v ", msg::String(*message));
    }
  }
}

void ClientModel::requestProxy() {
  switch (proxyGate_.Admit()) {
    case ProxyGate::Admission::kDial:
      startProxy();
      break;
    case ProxyGate::Admission::kHoldAtLimit:
      Warn("%d proxy connections are waiting for the server to use them; further requests for "
           "one wait until one of those is used or fails",
           proxyGate_.Limit());
      break;
    case ProxyGate::Admission::kHold:
      break;
  }
}

void ClientModel::startProxy() {
  auto self = shared_from_this();
  auto placed = proxyPlacement_.Place([this] { return ctl_.NewStrand(); });
  ctl_.Go(
      [self, claim = std::move(placed.claim)] {
        return Proxy(std::shared_ptr<ProxyHost>(self, self.get()), claim);
      },
      placed.executor);
}

void ClientModel::DoneWaiting() {
  if (proxyGate_.Release()) startProxy();
}

// Each path returns no error, so a rejected tunnel does not end the session or disturb the other
// tunnels.
asio::awaitable<util::MaybeError> ClientModel::handleNewTunnel(msg::FramedConn& ctl,
                                                               const msg::NewTunnel& m) {
  if (!m.Error.empty()) {
    Error("错误:已有相同隧道正在运行,请检查是否在其他地方有运行kelvo");
    co_return std::nullopt;
  }
  // IsTls outranks the protocol name: a message with Protocol "http" and IsTls set gets the tls
  // wrapper.
  const auto found = protoMap_.find(m.IsTls ? std::string("tls") : m.Protocol);
  if (found == protoMap_.end()) {
    // A tunnel without a wrapper would fail its first connection; refuse it now instead.
    Error("Ignoring tunnel %s with unknown protocol %q", m.Url, m.Protocol);
    co_return std::nullopt;
  }
  const auto& wrapper = found->second;
  {
    // A repeated URL replaces its entry. The entry is stored before the UDP reply goes out, so
    // FindTunnel already knows the tunnel when the server reads that reply.
    std::lock_guard lock(mutex_);
    tunnels_[m.Url] = mvc::Tunnel{m.Url, wrapper, m.LocalAddr};
  }
  if (wrapper == protoMap_.at("udp")) {
    msg::TunnelAlready already;
    if (auto err = co_await ctl.WriteMsg(already)) {
      ctl.Conn().Error("注册UDP隧道失败");
      co_return std::nullopt;
    }
  }
  // Set before Update, so listeners see the tunnel and the online status together; Run later takes
  // this status as the sign to reset its wait.
  connStatus_.store(static_cast<std::intptr_t>(mvc::ConnStatus::StatusOnline));
  Info("Tunnel established at %v", m.Url);
  co_await Update();
  co_return std::nullopt;
}

}  // namespace kelvo::client
