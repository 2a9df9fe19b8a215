// Whether a request may become the inspector's WebSocket stream.
#pragma once

#include <string_view>

#include "client/views/web/router.hpp"
#include "util/error.hpp"

namespace kelvo::views::web {

struct UpgradeRefusal {
  unsigned status;      // 400, or 403 for a page of another site
  util::Error reason;  // for the log
};

// None when `request` is a WebSocket handshake (GET, "Connection: upgrade", "Upgrade: websocket",
// version 13, a key of 16 bytes in Base64) from a page of the inspector itself: a request
// without "Origin", or whose Origin names the host and port the request was sent to. Any other
// site's page could otherwise read every captured request through a visitor's browser.
std::optional<UpgradeRefusal> CheckUpgrade(const WebRequest& request);

// Whether the request's Origin is absent or names the request's own Host (without regard to
// case).
bool SameOrigin(const WebRequest& request);

// Whether a page of another site sent the request: its Origin is not the request's own, or the
// browser's "Sec-Fetch-Site" says it came from elsewhere (a browser sends no Origin with some
// GETs, but that header with every request).
bool CrossSite(const WebRequest& request);

}  // namespace kelvo::views::web
