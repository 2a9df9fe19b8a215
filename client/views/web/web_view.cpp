#include "client/views/web/web_view.hpp"

#include "client/views/web/metrics_text.hpp"
#include "client/views/web/static_files.hpp"

namespace kelvo::views::web {

std::shared_ptr<WebView> WebView::New(mvc::Controller& ctl, std::string addr) {
  auto view = std::make_shared<WebView>(Private{}, ctl, std::move(addr));
  // Kept out of the constructor because weak_from_this gives an empty pointer until a shared_ptr
  // owns the view.
  view->start();
  return view;
}

WebView::WebView(Private, mvc::Controller& ctl, std::string addr)
    : ctl_(ctl),
      addr_(std::move(addr)),
      wsMessages_(MessageBroadcast::NewBroadcast(ctl.NewStrand())),
      router_(std::make_shared<Router>()) {
  AddLogPrefix("view");
  AddLogPrefix("web");
  // The server takes its logger by value, so the prefixes are added before this copy is made. The
  // strand factory holds the controller by reference, so the controller must outlive the server's
  // use of it.
  server_ = std::make_shared<HttpServer>(*this, router_, wsMessages_,
                                         [&ctl] { return ctl.NewStrand(); });
}

void WebView::start() {
  router_->Handle("/", [](const WebRequest&) -> boost::asio::awaitable<WebResponse> {
    co_return WebResponse::Redirect(302, "/http/in");
  });
  router_->HandleWebSocket("/_ws");
  // A copy of the logger part alone, so serving static files does not depend on the view being
  // alive.
  const log::PrefixLogger logger = *this;
  router_->Handle("/static/", [logger](const WebRequest& request) -> boost::asio::awaitable<WebResponse> {
    co_return ServeStatic(request, logger);
  });

  // The operator's read-only routes; they hold the view weakly, as the views list owns it.
  const std::weak_ptr<WebView> weak = weak_from_this();
  router_->Handle("/metrics", [weak](const WebRequest&) -> boost::asio::awaitable<WebResponse> {
    auto self = weak.lock();
    if (!self) co_return WebResponse::Text(503, "Service Unavailable\n");
    co_return co_await self->ServeMetrics();
  });
  router_->Handle("/ready", [weak](const WebRequest&) -> boost::asio::awaitable<WebResponse> {
    auto self = weak.lock();
    if (!self) co_return WebResponse::Text(503, "Service Unavailable\n");
    co_return co_await self->ServeReady();
  });

  // Listening starts after the routes above are in place, so the first connection already finds
  // them.
  if (auto error = server_->Listen(addr_)) {
    // The client runs on without its inspector.
    Error("Failed to serve web interface on %s: %v", addr_, *error);
    return;
  }
  listening_ = true;
  Info("Serving web interface on %s", addr_);
  // The task shares ownership of the server and not of the view, so the accept loop does not keep
  // the view alive.
  ctl_.Go([server = server_] { return server->Serve(); }, server_->executor());
}

boost::asio::awaitable<void> WebView::Shutdown() {
  if (shutDown_.exchange(true)) co_return;
  server_->Close();
}

void WebView::Handle(const std::string& pattern, Handler handler) {
  router_->Handle(pattern, std::move(handler));
}

void WebView::WatchCaptureBudget(std::shared_ptr<const proto::CaptureBudget> budget) {
  std::lock_guard lock(budgetMu_);
  budget_ = std::move(budget);
}

boost::asio::awaitable<WebResponse> WebView::ServeMetrics() {
  const mvc::StatePtr state = co_await ctl_.State();
  WebResponse answer;
  answer.headers = {{"Content-Type", std::string(kMetricsContentType)}};
  OperatorFigures figures =
      FiguresOf(state.get(), httpRequests_.load(std::memory_order_relaxed));
  {
    std::lock_guard lock(budgetMu_);
    if (budget_) {
      figures.capturesDropped = budget_->Dropped();
      figures.captureMemoryBytes = static_cast<std::int64_t>(budget_->Used());
    }
  }
  answer.body = MetricsText(figures);
  co_return answer;
}

boost::asio::awaitable<WebResponse> WebView::ServeReady() {
  const mvc::StatePtr state = co_await ctl_.State();
  // No state yet is reported as connecting, thus 503.
  const auto status = state ? state->GetConnStatus() : mvc::ConnStatus::StatusConnecting;
  switch (status) {
    case mvc::ConnStatus::StatusOnline:
      co_return WebResponse::Text(200, "Online\n");
    case mvc::ConnStatus::StatusReconnecting:
      co_return WebResponse::Text(503, "Reconnecting\n");
    case mvc::ConnStatus::StatusConnecting:
      break;
  }
  co_return WebResponse::Text(503, "Connecting\n");
}

// The flag is set only after a successful Listen, so an unbound socket is not asked for its
// address.
std::string WebView::ListenAddress() const { return listening_ ? server_->LocalAddress() : ""; }

}  // namespace kelvo::views::web
