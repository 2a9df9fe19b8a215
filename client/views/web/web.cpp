/*
 * Builds the inspector's two views behind the general mvc::View type; the second factory takes the
 * first one's result and recovers its concrete class.
 */
#include "client/views/web/web.hpp"

#include <stdexcept>

#include "client/views/web/web_http_view.hpp"
#include "client/views/web/web_view.hpp"

namespace kelvo::views::web {

std::shared_ptr<mvc::View> NewWebView(mvc::Controller& ctl, std::string addr) {
  return WebView::New(ctl, std::move(addr));
}

std::shared_ptr<mvc::View> NewWebHttpView(mvc::Controller& ctl, mvc::View& webView,
                                          std::shared_ptr<proto::Http> http) {
  // The pointer form of dynamic_cast yields null for another kind of view, which becomes an
  // exception.
  auto* server = dynamic_cast<WebView*>(&webView);
  if (server == nullptr) throw std::invalid_argument("NewWebHttpView needs a view made by NewWebView");
  return WebHttpView::New(ctl, server->shared_from_this(), std::move(http));
}

}  // namespace kelvo::views::web
