#include "client/views/web/web_http_view.hpp"

#include <chrono>
#include <stdexcept>

#include "client/assets/assets.hpp"
#include "client/views/web/dump_response.hpp"
#include "client/views/web/edited_request.hpp"
#include "client/views/web/make_body.hpp"
#include "client/views/web/page_policy.hpp"
#include "client/views/web/page_template.hpp"
#include "client/views/web/query.hpp"
#include "client/views/web/ws_upgrade.hpp"
#include "proto/dump_request.hpp"
#include "util/base64.hpp"
#include "util/id.hpp"
#include "util/no_throw.hpp"
#include "util/panic_trace.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace kelvo::views::web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPageName = "assets/client/page.html";

// A field of the replay's form: a body field before a query field; none when absent.
std::optional<std::string> formField(const WebRequest& request, const std::string& name) {
  const bool bodyForm = request.method == "POST" || request.method == "PUT" ||
                        request.method == "PATCH";
  if (bodyForm) {
    const auto type = request.header.find("Content-Type");
    const std::string_view raw = type == request.header.end() || type->second.empty()
                                     ? std::string_view{}
                                     : std::string_view(type->second.front());
    const std::string_view mediaType = util::TrimSpace(raw.substr(0, raw.find(';')), util::kHttpSpace);
    if (util::EqualFold(mediaType, "application/x-www-form-urlencoded")) {
      const Values body = ParseQuery(request.body).values;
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

}  // namespace

std::shared_ptr<WebHttpView> WebHttpView::New(mvc::Controller& ctl,
                                              std::shared_ptr<WebView> webView,
                                              std::shared_ptr<proto::Http> http,
                                              ReplayLimits replayLimits) {
  auto view = std::make_shared<WebHttpView>(Private{}, ctl, std::move(webView), std::move(http),
                                            replayLimits);
  ctl.Go([view] { return view->updateHttp(); }, view->strand_);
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
  return view;
}

WebHttpView::WebHttpView(Private, mvc::Controller& ctl, std::shared_ptr<WebView> webView,
                         std::shared_ptr<proto::Http> http, ReplayLimits replayLimits)
    : ctl_(ctl),
      webView_(std::move(webView)),
      http_(std::move(http)),
      strand_(http_->Txns->get_executor()),  // deliveries stay on the fan-out's thread
      listener_(std::make_shared<proto::Http::TxnBroadcast::Listener>(strand_, 0)),
      idToTxn_(replayLimits) {
  AddLogPrefix("view");
  AddLogPrefix("web");
  AddLogPrefix("http");
}

asio::awaitable<void> WebHttpView::Shutdown() {
  if (shutDown_.exchange(true)) co_return;
  proto::Http::TxnBroadcast::Leave(listener_);
}

asio::awaitable<void> WebHttpView::updateHttp() {
  const auto self = shared_from_this();
  co_await http_->Txns->Reg(listener_);
  for (;;) {
    auto [ec, txn] = co_await listener_->async_receive(util::kNoThrow);
    if (ec) co_return;  // left at shutdown
    if (!txn) throw std::logic_error("an empty transaction was published");
    auto push = Take(txn);
    if (!push) continue;
    const auto message = std::make_shared<const std::string>(std::move(*push));
    // Waits until every open page has taken it.
    co_await webView_->wsMessages()->In(message);
  }
}

std::optional<std::string> WebHttpView::Take(const std::shared_ptr<proto::HttpTxn>& txn) {
  // The record hangs on the transaction once made; the response may already be there at the
  // first publication, which is still the request's.
  if (auto* record = std::any_cast<std::shared_ptr<SerializedTxn>>(&txn->UserCtx)) {
    return recordResponse(*txn, **record);
  }
  // Pushed at once, so a page lists a request still waiting for its answer; the second push,
  // with the same Id, completes that row in place.
  auto* record = recordRequest(*txn);
  if (record == nullptr) return std::nullopt;
  std::lock_guard lock(recordsMu_);
  return ToJson(*record);
}

SerializedTxn* WebHttpView::recordRequest(proto::HttpTxn& txn) {
  const auto* context = std::any_cast<mvc::ConnectionContext>(&txn.ConnUserCtx);
  if (context == nullptr) {
    throw std::logic_error("a transaction's connection context is not a ConnectionContext");
  }
  const proto::HttpRequest& request = *txn.Req;
  auto raw = proto::DumpRequestOut(request, true);
  bool replayable = true;
  if (!raw && request.BodyTruncated) {
    // Shown with the part of the body that was kept; such bytes are no request to send again.
    raw = proto::DumpRequestOut(request, false);
    if (raw) *raw += request.BodyBytes;
    replayable = false;
  }
  if (!raw) {
    Error("Failed to dump request: %v", raw.error());
    return nullptr;
  }

  auto record = std::make_shared<SerializedTxn>();
  record->Id = util::RandId(8);
  record->Start =
      std::chrono::floor<std::chrono::seconds>(txn.Start.time_since_epoch()).count();
  record->StartMs =
      std::chrono::floor<std::chrono::milliseconds>(txn.Start.time_since_epoch()).count();
  record->ConnCtx = *context;
  const proto::ParsedRequest& r = request.Request;
  record->Proto = r.proto;
  record->Req.Raw = util::Base64Encode(*raw);
  record->Req.MethodPath = r.method + " " + r.url.path;
  record->Req.Params = ParseQuery(r.url.rawQuery).values;
  record->Req.Header = r.header;
  record->Req.Body = makeBody(r.header, request.BodyBytes, request.BodyTruncated, request.BodySize);
  record->Req.Binary = !util::ValidUtf8(*raw);
  record->Req.Malformed = request.Malformed;

  txn.UserCtx = record;
  idToTxn_.Add(record->Id, ReplayEntry{context->Tunnel, std::move(*raw), replayable});
  httpRequests_.Add(record);
  webView_->CountHttpRequest();
  return record.get();
}

std::optional<std::string> WebHttpView::recordResponse(proto::HttpTxn& txn,
                                                       SerializedTxn& record) {
  const auto response = txn.Resp();
  if (!response) return std::nullopt;
  const std::string raw = DumpResponse(*response, txn.Req->Request.method);
  SerializedResponse resp;
  resp.Raw = util::Base64Encode(raw);
  resp.Status = response->Response.status;
  resp.Header = response->Response.header;
  resp.Body = makeBody(response->Response.header, response->BodyBytes, response->BodyTruncated,
                       response->BodySize);
  resp.Binary = !util::ValidUtf8(raw);
  resp.Malformed = response->Malformed;
  resp.NoResponse = response->NoResponse;

  std::optional<SerializedWebSocket> webSocket;
  if (const auto log = txn.WebSocket()) webSocket = SerializeWebSocket(log->Read());

  std::lock_guard lock(recordsMu_);
  record.Duration = txn.Duration().count();
  record.Resp = std::move(resp);
  if (webSocket) record.WebSocket = std::move(webSocket);
  return ToJson(record);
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
    const auto txns = httpRequests_.Slice();
    std::string payload;
    {
      std::lock_guard lock(recordsMu_);
      payload = PayloadJson(txns, tunnels);
    }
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
    const auto entry = idToTxn_.Find(id);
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
      co_await ctl_.PlayRequest(entry->tunnel, std::move(*bytes));
      co_return WebResponse::Text(200, "OK");
    }
    if (!entry->replayable) {
      Warn("Replay of %s refused: its request body was captured only in part", id);
      co_return WebResponse::Text(400, "Bad Request\n");
    }
    co_await ctl_.PlayRequest(entry->tunnel, entry->raw);
    co_return WebResponse::Text(200, "OK");
  } catch (const std::exception& e) {
    report = util::MakePanicTrace(failureText(e));
  }
  Error("Replay failed: %v", report);
  co_return WebResponse::Text(500, report);
}

}  // namespace kelvo::views::web
