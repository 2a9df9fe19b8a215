#include "client/views/web/web_view.hpp"

#include "client/views/web/static_files.hpp"

namespace kelvo::views::web {

std::shared_ptr<WebView> WebView::New(mvc::Controller& ctl, std::string addr) {
  auto view = std::make_shared<WebView>(Private{}, ctl, std::move(addr));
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
  server_ = std::make_shared<HttpServer>(*this, router_, wsMessages_,
                                         [&ctl] { return ctl.NewStrand(); });
}

void WebView::start() {
  router_->Handle("/", [](const WebRequest&) -> boost::asio::awaitable<WebResponse> {
    co_return WebResponse::Redirect(302, "/http/in");
  });
  router_->HandleWebSocket("/_ws");
  const log::PrefixLogger logger = *this;
  router_->Handle("/static/", [logger](const WebRequest& request) -> boost::asio::awaitable<WebResponse> {
    co_return ServeStatic(request, logger);
  });

  if (auto error = server_->Listen(addr_)) {
    // The client runs on without its inspector.
    Error("Failed to serve web interface on %s: %v", addr_, *error);
    return;
  }
  listening_ = true;
  Info("Serving web interface on %s", addr_);
  ctl_.Go([server = server_] { return server->Serve(); }, server_->executor());
}

boost::asio::awaitable<void> WebView::Shutdown() {
  if (shutDown_.exchange(true)) co_return;
  server_->Close();
}

void WebView::Handle(const std::string& pattern, Handler handler) {
  router_->Handle(pattern, std::move(handler));
}

std::string WebView::ListenAddress() const { return listening_ ? server_->LocalAddress() : ""; }

}  // namespace kelvo::views::web
