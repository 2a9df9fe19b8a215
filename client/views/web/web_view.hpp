// The inspector's server as a view: it listens on the inspector address, serves the front-end
// files and streams finished transactions to every open page over a WebSocket. The transaction
// views add the page and replay routes to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "client/mvc/controller.hpp"
#include "client/mvc/view.hpp"
#include "client/views/web/router.hpp"
#include "client/views/web/server.hpp"
#include "log/logger.hpp"
#include "proto/capture_budget.hpp"

namespace kelvo::views::web {

class WebView final : public mvc::View,
                      public log::PrefixLogger,
                      public std::enable_shared_from_this<WebView> {
  struct Private {};

 public:
  // Routes "/" (a redirect to the page), "/_ws" and "/static/"; listens on `addr` and serves
  // through the controller's Go. When the address cannot be bound the failure is logged and the
  // view runs on without a server.
  static std::shared_ptr<WebView> New(mvc::Controller& ctl, std::string addr);

  WebView(Private, mvc::Controller& ctl, std::string addr);

  // Closes the listening socket and every connection, WebSocket pages included.
  boost::asio::awaitable<void> Shutdown() override;

  // Adds a route to the inspector's router.
  void Handle(const std::string& pattern, Handler handler);

  // The messages every open page receives, one JSON text each.
  const std::shared_ptr<MessageBroadcast>& wsMessages() const { return wsMessages_; }

  // Where it listens ("127.0.0.1:4040"); "" when it does not.
  std::string ListenAddress() const;

  // One more HTTP request captured by a transaction view (shown on "/metrics").
  void CountHttpRequest() { httpRequests_.fetch_add(1, std::memory_order_relaxed); }
  // The capture budget whose drops and use "/metrics" shows; the last one given counts.
  void WatchCaptureBudget(std::shared_ptr<const proto::CaptureBudget> budget);

  // "/metrics": the operator's figures in the Prometheus text format.
  boost::asio::awaitable<WebResponse> ServeMetrics();
  // "/ready": 200 "Online" while online with the tunnel server, else 503 and the status.
  boost::asio::awaitable<WebResponse> ServeReady();

 private:
  void start();

  mvc::Controller& ctl_;
  const std::string addr_;
  std::shared_ptr<MessageBroadcast> wsMessages_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<HttpServer> server_;
  bool listening_ = false;
  std::atomic<std::int64_t> httpRequests_{0};
  std::mutex budgetMu_;
  std::shared_ptr<const proto::CaptureBudget> budget_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace kelvo::views::web
