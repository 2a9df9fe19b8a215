// The client's model: everything the views show (tunnels, status, versions, metrics, protocol
// wrappers) and the main loop that keeps one control connection to the tunnel server at a time,
// answers its requests for proxy connections and reconnects with back-off whenever it ends.
//
// Threading: Run and every control connection run on the model's loop strand; each heartbeat
// runs on its control connection's strand and each proxy task on a strand of its own. The
// tunnel table, the client id and the server's version are read by those tasks and the views
// while the loop writes them, so they sit behind one mutex and readers get copies.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/configuration.hpp"
#include "client/heartbeat.hpp"
#include "client/metrics.hpp"
#include "client/mvc/controller.hpp"
#include "client/mvc/model.hpp"
#include "client/mvc/state.hpp"
#include "client/proxy.hpp"
#include "client/proxy_gate.hpp"
#include "client/proxy_placement.hpp"
#include "client/server_dialer.hpp"
#include "conn/conn.hpp"
#include "log/logger.hpp"
#include "msg/framed_conn.hpp"
#include "msg/msg.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// The model's waits.
struct ModelTiming {
  HeartbeatTiming heartbeat;
  // Before the first reconnect, and again after a session on which a tunnel was established;
  // each session that ends without one doubles it, up to the longest.
  std::chrono::milliseconds firstReconnectWait{1'000};
  std::chrono::milliseconds longestReconnectWait{30'000};
  std::chrono::milliseconds replayIdleLimit{120'000};
};

// What tests give the model in place of the network and the real waits.
struct ModelSeams {
  std::shared_ptr<ServerDialer> dialer;  // none: the network's (NetDialer)
  ModelTiming timing;
};

class ClientModel final : public mvc::Model,
                          public mvc::State,
                          public log::PrefixLogger,
                          private ProxyHost,
                          public std::enable_shared_from_this<ClientModel> {
  struct Private {
    explicit Private() = default;
  };

 public:
  ClientModel(Private, const Configuration& config, mvc::Controller& ctl,
              const boost::asio::any_io_executor& executor, ModelSeams seams);

  // Model
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload,
                                           std::string replayOf) override;
  boost::asio::awaitable<void> Run() override;
  boost::asio::awaitable<void> Shutdown() override;

  // State
  std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>> GetBytesInMetrics()
      const override;
  std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>> GetBytesOutMetrics()
      const override;
  std::string GetClientVersion() const override;
  mvc::ConnStatus GetConnStatus() const override;
  std::pair<std::shared_ptr<util::Meter>, std::shared_ptr<util::Timer>> GetConnectionMetrics()
      const override;
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override;
  std::string GetServerVersion() const override;
  std::vector<mvc::Tunnel> GetTunnels() const override;
  mvc::OperatorMetrics GetOperatorMetrics() const override;

  friend std::shared_ptr<ClientModel> newClientModel(const Configuration& config,
                                                     mvc::Controller& ctl,
                                                     const boost::asio::any_io_executor& executor,
                                                     ModelSeams seams);

 private:
  // One control connection from dial to end; its failures are logged and end only it.
  boost::asio::awaitable<void> control();
  boost::asio::awaitable<util::MaybeError> controlSession();
  boost::asio::awaitable<util::MaybeError> handleNewTunnel(msg::FramedConn& ctl,
                                                           const msg::NewTunnel& m);

  // ProxyHost, for the proxy tasks (and the control connection's own use)
  boost::asio::awaitable<std::pair<conn::ConnPtr, util::MaybeError>> DialServer(
      const char* type) override;
  const std::string& ServerAddr() const override { return serverAddr_; }
  std::string ClientId() const override;
  std::optional<mvc::Tunnel> FindTunnel(const std::string& publicUrl) const override;
  const ClientMetrics& Metrics() const override { return metrics_; }
  boost::asio::awaitable<void> Update() override;
  mvc::Controller& Controller() override { return ctl_; }
  void DoneWaiting() override;

  // A ReqProxy came: dials a proxy connection, or holds the request while the limit of those
  // waiting for StartProxy is reached.
  void requestProxy();
  void startProxy();

  mvc::Controller& ctl_;
  boost::asio::any_io_executor executor_;

  mutable std::mutex mutex_;  // guards id_ and tunnels_
  std::string id_;
  std::map<std::string, mvc::Tunnel> tunnels_;

  ClientMetrics metrics_;
  std::atomic<std::intptr_t> connStatus_{0};
  // Set once the client is ending (a refused Auth, or the controller's shutdown): the loop makes
  // no further control connection, which would send the tokens again for nothing.
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::shared_ptr<proto::Protocol>> protoMap_;
  std::vector<std::shared_ptr<proto::Protocol>> protocols_;

  ProxyGate proxyGate_;
  ProxyPlacement proxyPlacement_;
  std::string serverAddr_;
  std::string authToken_;
  std::string clientToken_;
  std::shared_ptr<ServerDialer> dialer_;
  std::optional<std::map<std::string, std::shared_ptr<TunnelConfiguration>>> tunnelConfig_;
  std::string configPath_;
  std::uint32_t userId_ = 0;

  ModelTiming timing_;
};

// The model of `config`, its loop to run on `executor` (a strand). Embedded roots that cannot be
// loaded are fatal: std::runtime_error with the loader's message.
std::shared_ptr<ClientModel> newClientModel(const Configuration& config, mvc::Controller& ctl,
                                            const boost::asio::any_io_executor& executor,
                                            ModelSeams seams);
inline std::shared_ptr<ClientModel> newClientModel(const Configuration& config,
                                                   mvc::Controller& ctl,
                                                   const boost::asio::any_io_executor& executor) {
  return newClientModel(config, ctl, executor, ModelSeams{});
}

}  // namespace kelvo::client
