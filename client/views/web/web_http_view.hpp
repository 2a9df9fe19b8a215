// The transactions of one HTTP wrapper as the inspector shows them: each captured transaction
// becomes a record (made when its request is published, completed when its response is), the
// recent records are kept for page loads, every record's request for replays, and each record
// is pushed to the open pages twice: when made and when completed (same Id). It adds the page route ("/http/in") and the replay route
// ("/http/in/replay") to the inspector's server.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/mvc/controller.hpp"
#include "client/mvc/view.hpp"
#include "client/views/web/replay_table.hpp"
#include "client/views/web/router.hpp"
#include "client/views/web/serialized.hpp"
#include "client/views/web/web_view.hpp"
#include "log/logger.hpp"
#include "proto/http.hpp"
#include "util/ring.hpp"

namespace kelvo::views::web {

class WebHttpView final : public mvc::View,
                          public log::PrefixLogger,
                          public std::enable_shared_from_this<WebHttpView> {
  struct Private {};

 public:
  // A ring of 20 keeps the 19 most recent records.
  static constexpr long kRingCapacity = 20;

  // Starts following `http`'s transactions through the controller's Go and adds the two routes
  // to `webView`.
  static std::shared_ptr<WebHttpView> New(mvc::Controller& ctl, std::shared_ptr<WebView> webView,
                                          std::shared_ptr<proto::Http> http,
                                          ReplayLimits replayLimits = {});

  WebHttpView(Private, mvc::Controller& ctl, std::shared_ptr<WebView> webView,
              std::shared_ptr<proto::Http> http, ReplayLimits replayLimits);

  // Stops following the transactions, so that their broadcast never waits for this view.
  boost::asio::awaitable<void> Shutdown() override;

  // "/http/in": the page with the recent records and the tunnels; 500 with a crash report when
  // the page cannot be made.
  boost::asio::awaitable<WebResponse> ServePage(const WebRequest& request);
  // "/http/in/replay": the request of the record named by the form field "txnid" is handed to
  // the controller's PlayRequest; 400 for an unknown one. With a form field "request" (the
  // edited request's text) that text is replayed instead, to the record's tunnel; 400 with the
  // reason when it is no request to send. 403 when another site asks.
  boost::asio::awaitable<WebResponse> ServeReplay(const WebRequest& request);

  // One publication of a transaction: the first makes its record, the next completes it with
  // the response. Returns the JSON text to push to the pages, when there is one. The update task
  // runs this; tests call it directly.
  std::optional<std::string> Take(const std::shared_ptr<proto::HttpTxn>& txn);

 private:
  boost::asio::awaitable<void> updateHttp();
  // The new record; none when the request cannot be written.
  SerializedTxn* recordRequest(proto::HttpTxn& txn);
  std::optional<std::string> recordResponse(proto::HttpTxn& txn, SerializedTxn& record);

  mvc::Controller& ctl_;
  std::shared_ptr<WebView> webView_;
  std::shared_ptr<proto::Http> http_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<proto::Http::TxnBroadcast::Listener> listener_;

  util::Ring<std::shared_ptr<SerializedTxn>> httpRequests_{kRingCapacity};
  ReplayTable idToTxn_;
  // A record is written twice by the update task: when made, and when its response comes. The
  // second write and the page's reads of the records take this lock.
  std::mutex recordsMu_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace kelvo::views::web
