/*
 * Decides from a request's method and headers whether it may be upgraded to a WebSocket, and
 * whether it came from another site. The header helpers feed both decisions, and the two share one
 * Origin comparison. Nothing is kept between calls, and the request is only read.
 */
#include "client/views/web/ws_upgrade.hpp"

#include <algorithm>

#include "util/base64.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace kelvo::views::web {
namespace {

// The pointer, like the views that first() returns, points into the request's own header storage,
// so it must not outlive the request.
const std::vector<std::string>* values(const WebRequest& r, std::string_view name) {
  const auto it = r.header.find(name);
  return it == r.header.end() ? nullptr : &it->second;
}

std::string_view first(const WebRequest& r, std::string_view name) {
  const auto* v = values(r, name);
  return v == nullptr || v->empty() ? std::string_view{} : std::string_view(v->front());
}

// Looks through every value of the header, each a comma-separated list: in "keep-alive, Upgrade"
// the comma is at 10, so the next element starts at 11 and matches "upgrade" once trimmed.
bool hasToken(const WebRequest& r, std::string_view name, std::string_view token) {
  const auto* v = values(r, name);
  if (v == nullptr) return false;
  for (const std::string_view value : *v) {
    for (std::size_t start = 0; start <= value.size();) {
      // Without a further comma the element runs to the end of the value; start then becomes size
      // + 1, which ends the loop.
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const auto element = util::TrimSpace(value.substr(start, comma - start), util::kHttpSpace);
      if (util::EqualFold(element, token)) return true;
      start = comma + 1;
    }
  }
  return false;
}

UpgradeRefusal badRequest(std::string reason) { return {400, util::Error(std::move(reason))}; }

}  // namespace

bool SameOrigin(const WebRequest& request) {
  const auto* origins = values(request, "Origin");
  if (origins == nullptr || origins->empty()) return true;
  const auto origin = util::ParseUrl(origins->front());
  // An Origin that is present but unparsable or without a host counts as foreign, unlike an absent
  // one.
  if (!origin || origin->host.empty()) return false;
  return util::EqualFold(origin->host, first(request, "Host"));
}

bool CrossSite(const WebRequest& request) {
  if (!SameOrigin(request)) return true;
  const std::string_view site = util::TrimSpace(first(request, "Sec-Fetch-Site"), util::kHttpSpace);
  // "same-site", as a sibling subdomain sends, counts as another site here; "none" marks a
  // navigation the user began, such as a typed address.
  return !site.empty() && !util::EqualFold(site, "same-origin") && !util::EqualFold(site, "none");
}

std::optional<UpgradeRefusal> CheckUpgrade(const WebRequest& request) {
  if (!hasToken(request, "Connection", "upgrade")) {
    return badRequest("websocket: 'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(request, "Upgrade", "websocket")) {
    return badRequest("websocket: 'websocket' token not found in 'Upgrade' header");
  }
  if (request.method != "GET") return badRequest("websocket: request method is not GET");
  if (!hasToken(request, "Sec-Websocket-Version", "13")) {
    return badRequest("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // Tested before the key, so a foreign page gets 403 even when its key is malformed too.
  if (!SameOrigin(request)) {
    return UpgradeRefusal{403, util::Error("websocket: request origin not allowed")};
  }
  const auto key =
      util::Base64Decode(util::TrimSpace(first(request, "Sec-Websocket-Key"), util::kHttpSpace));
  if (key.error || key.data.size() != 16) {
    return badRequest("websocket: 'Sec-WebSocket-Key' header is not 16 bytes in Base64");
  }
  return std::nullopt;
}

}  // namespace kelvo::views::web
