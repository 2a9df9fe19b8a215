// The transactions of one HTTP wrapper as the inspector shows them. Each captured transaction
// goes into the store of recent ones when its request is published, under a new Id, and its
// list row goes to the open pages twice: when stored and when its response comes (same Id).
// Rows go out batched, one message for what came while the previous message went out; a page
// fetches the rest of a transaction when its row is opened.
//
// The routes it adds to the inspector's server: the page ("/http/in"), replay
// ("/http/in/replay"), one transaction's record ("/http/in/txn"), the stored rows
// ("/http/in/rows") and search ("/http/in/search").
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/mvc/controller.hpp"
#include "client/mvc/view.hpp"
#include "client/views/web/router.hpp"
#include "client/views/web/serialized.hpp"
#include "client/views/web/txn_store.hpp"
#include "client/views/web/web_view.hpp"
#include "log/logger.hpp"
#include "proto/http.hpp"
#include "util/gate.hpp"

namespace kelvo::views::web {

class WebHttpView final : public mvc::View,
                          public log::PrefixLogger,
                          public std::enable_shared_from_this<WebHttpView> {
  struct Private {};

 public:
  // A page load lists the 19 most recent records in full.
  static constexpr long kRingCapacity = 20;
  // Rows waiting for the pages beyond this are given up, and the pages told to fetch them.
  static constexpr std::size_t kFeedBacklog = 4096;

  // Starts following `http`'s transactions through the controller's Go and adds the routes to
  // `webView`. The store keeps at most `storeEntries` transactions, and what `http`'s budget
  // allows.
  static std::shared_ptr<WebHttpView> New(mvc::Controller& ctl, std::shared_ptr<WebView> webView,
                                          std::shared_ptr<proto::Http> http,
                                          std::size_t storeEntries = TxnStore::kMaxEntries);

  WebHttpView(Private, mvc::Controller& ctl, std::shared_ptr<WebView> webView,
              std::shared_ptr<proto::Http> http, std::size_t storeEntries);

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
  // "/http/in/txn?id=ID": the full record, as the page payload has it; 404 "no longer kept"
  // when the store let it go (or never had it). 403 when another site asks, as for the two
  // below.
  WebResponse ServeTxn(const WebRequest& request) const;
  // "/http/in/rows": every stored row, oldest first, as a live-feed message with the number of
  // rows the store let go and the most it keeps.
  WebResponse ServeRows(const WebRequest& request) const;
  // "/http/in/search?q=TEXT": {"Ids":[...]}, the stored transactions, newest first, whose
  // request line, headers or kept bodies hold TEXT (ASCII letters in any case).
  WebResponse ServeSearch(const WebRequest& request) const;

  // One publication of a transaction: the first stores it, the next completes its row. Returns
  // the row's JSON that goes to the pages, when there is one. The update task runs this; tests
  // call it directly.
  std::optional<std::string> Take(const std::shared_ptr<proto::HttpTxn>& txn);

  const TxnStore& store() const { return *store_; }

 private:
  boost::asio::awaitable<void> updateHttp();
  // Sends the waiting rows to the pages, one message per batch, until Shutdown.
  boost::asio::awaitable<void> feedPages();
  void queueRow(const std::string& id, std::string json);

  mvc::Controller& ctl_;
  std::shared_ptr<WebView> webView_;
  std::shared_ptr<proto::Http> http_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<proto::Http::TxnBroadcast::Listener> listener_;
  std::shared_ptr<TxnStore> store_;

  // The feed, on strand_: rows not yet sent, one per Id (a later row replaces an earlier one).
  std::vector<std::string> pendingRows_;
  std::unordered_map<std::string, std::size_t> pendingIndex_;
  bool resyncDue_ = false;
  std::int64_t droppedSent_ = 0;
  util::Gate feedWake_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace kelvo::views::web
