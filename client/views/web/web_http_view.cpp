#include "client/views/web/web_http_view.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>

#include "client/assets/assets.hpp"
#include "client/views/web/edited_request.hpp"
#include "client/views/web/page_policy.hpp"
#include "client/views/web/page_template.hpp"
#include "client/views/web/query.hpp"
#include "client/views/web/txn_record.hpp"
#include "client/views/web/txn_search.hpp"
#include "client/views/web/ws_upgrade.hpp"
#include "proto/dump_request.hpp"
#include "util/base64.hpp"
#include "util/id.hpp"
#include "util/json_writer.hpp"
#include "util/no_throw.hpp"
#include "util/panic_trace.hpp"
#include "util/strings.hpp"

namespace kelvo::views::web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPageName = "assets/client/page.html";
// The least time between two messages of the live feed.
constexpr auto kFeedPace = std::chrono::milliseconds(50);

// A field of the replay's form: a body field before a query field; none when absent.
std::optional<std::string> formField(const WebRequest& request, const std::string& name) {
  const bool bodyForm = request.method == "POST" || request.method == "PUT" ||
                        request.method == "PATCH";
  if (bodyForm) {
    const auto type = request.header.find("Content-Type");
    const std::string_view raw = type == request.header.end() || type->second.empty()
                                     ? std::string_view{}
                                     : std::string_view(type->second.front());
    // Parameters are cut off before comparing, so "application/x-www-form-urlencoded;
    // charset=utf-8" still counts as a form. Without a semicolon, find gives npos and substr keeps
    // the whole value.
    const std::string_view mediaType = util::TrimSpace(raw.substr(0, raw.find(';')), util::kHttpSpace);
    if (util::EqualFold(mediaType, "application/x-www-form-urlencoded")) {
      const Values body = ParseQuery(request.body).values;
      // The list of values is tested, not the value itself: a body field whose first value is
      // empty still hides a query field of the same name.
      if (const auto it = body.find(name); it != body.end() && !it->second.empty()) {
        return it->second.front();
      }
    }
  }
  const Values query = ParseQuery(request.rawQuery).values;
  if (const auto it = query.find(name); it != query.end() && !it->second.empty()) {
    return it->second.front();
  }
  return std::nullopt;
}

std::string failureText(const std::exception& e) { return e.what(); }

// The first value of a query field; "" when absent.
std::string queryField(const WebRequest& request, const std::string& name) {
  const Values query = ParseQuery(request.rawQuery).values;
  const auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string{} : it->second.front();
}

WebResponse jsonAnswer(std::string body) {
  WebResponse answer;
  answer.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  answer.body = std::move(body);
  return answer;
}

WebResponse crossSite() { return WebResponse::Text(403, "Forbidden: cross-site request\n"); }

}  // namespace

std::shared_ptr<WebHttpView> WebHttpView::New(mvc::Controller& ctl,
                                              std::shared_ptr<WebView> webView,
                                              std::shared_ptr<proto::Http> http,
                                              std::size_t storeEntries) {
  auto view = std::make_shared<WebHttpView>(Private{}, ctl, std::move(webView), std::move(http),
                                            storeEntries);
  ctl.Go([view] { return view->updateHttp(); }, view->strand_);
  ctl.Go([view] { return view->feedPages(); }, view->strand_);
  view->webView_->WatchCaptureBudget(view->http_->Budget);
  // The routes hold the view weakly: the controller's views list owns it.
  const std::weak_ptr<WebHttpView> weak = view;
  view->webView_->Handle("/http/in/replay", [weak](const WebRequest& request) {
    return [](std::weak_ptr<WebHttpView> w, const WebRequest& r) -> asio::awaitable<WebResponse> {
      auto self = w.lock();
      if (!self) co_return WebResponse::Text(503, "Service Unavailable\n");
      co_return co_await self->ServeReplay(r);
    }(weak, request);
  });
  view->webView_->Handle("/http/in", [weak](const WebRequest& request) {
    return [](std::weak_ptr<WebHttpView> w, const WebRequest& r) -> asio::awaitable<WebResponse> {
      auto self = w.lock();
      if (!self) co_return WebResponse::Text(503, "Service Unavailable\n");
      co_return co_await self->ServePage(r);
    }(weak, request);
  });
  using Serve = WebResponse (WebHttpView::*)(const WebRequest&) const;
  const auto handle = [&](const std::string& path, Serve serve) {
    view->webView_->Handle(path, [weak, serve](const WebRequest& request) {
      return [](std::weak_ptr<WebHttpView> w, Serve f,
                const WebRequest& r) -> asio::awaitable<WebResponse> {
        auto self = w.lock();
        if (!self) co_return WebResponse::Text(503, "Service Unavailable\n");
        co_return ((*self).*f)(r);
      }(weak, serve, request);
    });
  };
  handle("/http/in/txn", &WebHttpView::ServeTxn);
  handle("/http/in/rows", &WebHttpView::ServeRows);
  handle("/http/in/search", &WebHttpView::ServeSearch);
  return view;
}

WebHttpView::WebHttpView(Private, mvc::Controller& ctl, std::shared_ptr<WebView> webView,
                         std::shared_ptr<proto::Http> http, std::size_t storeEntries)
    : ctl_(ctl),
      webView_(std::move(webView)),
      http_(std::move(http)),
      strand_(http_->Txns->get_executor()),  // deliveries stay on the fan-out's thread
      listener_(std::make_shared<proto::Http::TxnBroadcast::Listener>(strand_, 0)),
      store_(TxnStore::New(http_->Budget, storeEntries)),
      feedWake_(strand_) {
  AddLogPrefix("view");
  AddLogPrefix("web");
  AddLogPrefix("http");
}

asio::awaitable<void> WebHttpView::Shutdown() {
  if (shutDown_.exchange(true)) co_return;
  proto::Http::TxnBroadcast::Leave(listener_);
  asio::post(strand_, [self = shared_from_this()] { self->feedWake_.Open(); });
}

asio::awaitable<void> WebHttpView::updateHttp() {
  const auto self = shared_from_this();
  co_await http_->Txns->Reg(listener_);
  for (;;) {
    auto [ec, txn] = co_await listener_->async_receive(util::kNoThrow);
    if (ec) co_return;  // left at shutdown
    if (!txn) throw std::logic_error("an empty transaction was published");
    // Never waits for the pages: the transactions are let go of at the pace they come.
    if (auto row = Take(txn)) queueRow(*std::any_cast<std::string>(&txn->UserCtx), std::move(*row));
  }
}

void WebHttpView::queueRow(const std::string& id, std::string json) {
  feedWake_.Open();
  if (resyncDue_) return;  // the pages fetch every row afresh
  if (const auto it = pendingIndex_.find(id); it != pendingIndex_.end()) {
    pendingRows_[it->second] = std::move(json);
    return;
  }
  if (pendingRows_.size() >= kFeedBacklog) {
    Warn("The pages fell %d rows behind: they are told to fetch them afresh", pendingRows_.size());
    pendingRows_.clear();
    pendingIndex_.clear();
    resyncDue_ = true;
    return;
  }
  pendingIndex_.emplace(id, pendingRows_.size());
  pendingRows_.push_back(std::move(json));
}

asio::awaitable<void> WebHttpView::feedPages() {
  const auto self = shared_from_this();
  asio::steady_timer pace(strand_);
  while (!shutDown_) {
    const std::int64_t dropped = http_->Budget->Dropped();
    if (pendingRows_.empty() && !resyncDue_ && dropped == droppedSent_) {
      // Drops are told even while no row comes: at most a second late.
      feedWake_.Close(util::Gate::Clock::now() + std::chrono::seconds(1));
      co_await feedWake_.Wait(util::kNoThrow);
      continue;
    }
    std::string text;
    if (resyncDue_) {
      resyncDue_ = false;
      text = ResyncJson();
    } else {
      text = FeedJson(pendingRows_, dropped);
      pendingRows_.clear();
      pendingIndex_.clear();
      droppedSent_ = dropped;
    }
    const auto message = std::make_shared<const std::string>(std::move(text));
    // Waits until every open page has taken it; the next batch gathers meanwhile, for at least
    // the pace, so a page gets a few messages a second however fast rows come.
    co_await webView_->wsMessages()->In(message);
    pace.expires_after(kFeedPace);
    co_await pace.async_wait(util::kNoThrow);
  }
}

std::optional<std::string> WebHttpView::Take(const std::shared_ptr<proto::HttpTxn>& txn) {
  // The Id hangs on the transaction once stored; the response may already be there at the
  // first publication, which is still the request's.
  if (const auto* id = std::any_cast<std::string>(&txn->UserCtx)) {
    if (!txn->Resp()) return std::nullopt;
    return ToJson(MakeRow(*id, *txn));
  }
  ContextOf(*txn);  // throws for a transaction of another kind of connection
  // Only the head can fail to be written: checked without copying the body.
  if (auto head = proto::DumpRequestOut(*txn->Req, false); !head) {
    Error("Failed to dump request: %v", head.error());
    return std::nullopt;
  }
  // Pushed at once, so a page lists a request still waiting for its answer; the second push,
  // with the same Id, completes that row in place.
  std::string id = util::RandId(8);
  txn->UserCtx = id;
  store_->Add(id, txn);
  webView_->CountHttpRequest();
  return ToJson(MakeRow(id, *txn));
}

asio::awaitable<WebResponse> WebHttpView::ServePage(const WebRequest&) {
  std::string report;
  try {
    const auto page = assets::Asset(kPageName);
    if (!page) throw std::runtime_error(page.error().Message());
    // Read and parsed afresh on every request.
    const auto tmpl = PageTemplate::Parse("page.html", *page);
    if (!tmpl) throw std::runtime_error(tmpl.error().Message());
    const auto state = co_await ctl_.State();
    const std::vector<mvc::Tunnel> tunnels = state ? state->GetTunnels() : std::vector<mvc::Tunnel>{};
    std::vector<std::shared_ptr<SerializedTxn>> txns;
    for (const auto& [id, txn] : store_->Newest(kRingCapacity - 1)) {
      if (auto record = MakeRecord(id, *txn)) {
        txns.push_back(std::make_shared<SerializedTxn>(std::move(*record)));
      }
    }
    const std::string payload = PayloadJson(txns, tunnels);
    const std::string nonce = NewScriptNonce();
    WebResponse answer;
    answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Content-Security-Policy", ContentSecurityPolicy(nonce)}};
    answer.body = tmpl->Render(payload, nonce);
    co_return answer;
  } catch (const std::exception& e) {
    report = util::MakePanicTrace(failureText(e));
  }
  Error("HTTP web view failed: %v", report);
  co_return WebResponse::Text(500, report);
}

asio::awaitable<WebResponse> WebHttpView::ServeReplay(const WebRequest& request) {
  std::string report;
  try {
    // A replay makes a request to a local service: another site must not make one through
    // the user's browser.
    if (CrossSite(request)) co_return WebResponse::Text(403, "Forbidden: cross-site request\n");
    const std::string id = formField(request, "txnid").value_or("");
    const auto txn = store_->Find(id);
    auto entry = txn ? ReplayOf(*txn) : std::unexpected(util::Error("no such transaction"));
    if (!entry) co_return WebResponse::Text(400, "Bad Request\n");
    // An edited request goes to the same tunnel and local address as the one it was made from.
    // The page sends the form's bytes in Base64, so that no byte is changed by a text encoding.
    if (const auto edited = formField(request, "requestBase64")) {
      if (!entry->replayable) {
        co_return WebResponse::Text(400, "Bad Request: the request's body was captured only in "
                                         "part, so it cannot be sent again\n");
      }
      auto decoded = util::Base64Decode(*edited);
      if (decoded.error) {
        co_return WebResponse::Text(400, "Bad Request: the edited request is not Base64: " +
                                             decoded.error->Message() + "\n");
      }
      auto bytes = PrepareEditedRequest(
          std::move(decoded.data), {.fixContentLength = formField(request, "fixLength") == "1"});
      if (!bytes) co_return WebResponse::Text(400, "Bad Request: " + bytes.error() + "\n");
      co_await ctl_.PlayRequest(entry->tunnel, std::move(*bytes), id);
      co_return WebResponse::Text(200, "OK");
    }
    if (!entry->replayable) {
      Warn("Replay of %s refused: its request body was captured only in part", id);
      co_return WebResponse::Text(400, "Bad Request\n");
    }
    co_await ctl_.PlayRequest(entry->tunnel, entry->raw, id);
    co_return WebResponse::Text(200, "OK");
  } catch (const std::exception& e) {
    report = util::MakePanicTrace(failureText(e));
  }
  Error("Replay failed: %v", report);
  co_return WebResponse::Text(500, report);
}

WebResponse WebHttpView::ServeTxn(const WebRequest& request) const {
  if (CrossSite(request)) return crossSite();
  const std::string id = queryField(request, "id");
  const auto txn = store_->Find(id);
  if (!txn) return WebResponse::Text(404, "no longer kept\n");
  auto record = MakeRecord(id, *txn);
  if (!record) return WebResponse::Text(404, "no longer kept\n");
  return jsonAnswer(ToJson(*record));
}

WebResponse WebHttpView::ServeRows(const WebRequest& request) const {
  if (CrossSite(request)) return crossSite();
  std::vector<std::string> rows;
  for (const auto& [id, txn] : store_->All()) rows.push_back(ToJson(MakeRow(id, *txn)));
  return jsonAnswer(StoredRowsJson(rows, http_->Budget->Dropped(), store_->Evicted(),
                                   store_->maxEntries()));
}

WebResponse WebHttpView::ServeSearch(const WebRequest& request) const {
  if (CrossSite(request)) return crossSite();
  const TxnSearch search(queryField(request, "q"));
  util::JsonWriter w;
  w.BeginObject().Key("Ids").BeginArray();
  for (const auto& [id, txn] : store_->Newest(store_->size())) {
    if (search.Matches(*txn)) w.String(id);
  }
  w.EndArray().EndObject();
  return jsonAnswer(w.take());
}

}  // namespace kelvo::views::web
