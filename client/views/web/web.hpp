// The web inspector: its HTTP and WebSocket server, and the view that turns the transactions of
// one HTTP wrapper into the records the page shows and replays.
#pragma once

#include <memory>
#include <string>

#include "client/mvc/controller.hpp"
#include "client/mvc/view.hpp"
#include "proto/http.hpp"

namespace kelvo::views::web {

// Serves the inspector on `addr` (host:port). A failure to listen is logged and the client runs
// on without it.
std::shared_ptr<mvc::View> NewWebView(mvc::Controller& ctl, std::string addr);

// The transactions of `http`, served through `webView` (a view made by NewWebView).
std::shared_ptr<mvc::View> NewWebHttpView(mvc::Controller& ctl, mvc::View& webView,
                                          std::shared_ptr<proto::Http> http);

}  // namespace kelvo::views::web
