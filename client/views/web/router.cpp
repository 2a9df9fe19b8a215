/*
 * Builds plain answers and picks the route for a path. CleanPath is meant to run first, since
 * Match and IsSubtreeRoot compare the path with the patterns byte for byte. Lookups and
 * registrations share a mutex, and Match hands out a copy of the route.
 */
#include "client/views/web/router.hpp"

namespace kelvo::views::web {

WebResponse WebResponse::Text(unsigned status, std::string body) {
  WebResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

WebResponse WebResponse::Redirect(unsigned status, const std::string& location) {
  WebResponse r;
  r.status = status;
  r.headers = {{"Location", location}, {"Content-Type", "text/plain; charset=utf-8"}};
  r.body = status == 302 ? "Found\n" : "Moved Permanently\n";
  return r;
}

std::string WebResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

void Router::Handle(const std::string& pattern, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[pattern] = Route{pattern, std::move(handler), false};
}

void Router::HandleWebSocket(const std::string& pattern) {
  std::lock_guard lock(mu_);
  // The handler stays empty, so a caller has to test the websocket flag before it calls one.
  routes_[pattern] = Route{pattern, nullptr, true};
}

std::optional<Router::Route> Router::Match(std::string_view path) const {
  std::lock_guard lock(mu_);
  const Route* best = nullptr;
  for (const auto& [pattern, route] : routes_) {
    const bool matches = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    // "/static/js/a.js" matches both "/" (length 1) and "/static/" (length 8), and the longer
    // wins.
    if (matches && (best == nullptr || pattern.size() > best->pattern.size())) best = &route;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool Router::IsSubtreeRoot(std::string_view path) const {
  std::lock_guard lock(mu_);
  // An exact route of the same name takes precedence, so no redirect hides it.
  if (path.empty() || path.ends_with('/') || routes_.contains(path)) return false;
  return routes_.contains(std::string(path) + "/");
}

// "/a/./b//../c/" keeps a, drops ".", takes b, skips the empty part, removes b again at ".." and
// adds c: "/a/c/". An empty path gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  // A final slash is kept: "/static/" names the directory.
  if (out.empty() || (path.ends_with('/') && out != "/")) out += '/';
  return out;
}

}  // namespace kelvo::views::web
