// The inspector's own request router: requests and answers as plain values, and the table of
// routes. Nothing but the routes registered here is reachable on the inspector's port.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/http_txn.hpp"

namespace kelvo::views::web {

struct WebRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // decoded and clean ("/static/js/app.js")
  std::string rawQuery;
  proto::HttpHeader header;  // canonical names; "Host" among them
  std::string body;
};

struct WebResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // A text answer: "text/plain; charset=utf-8", not to be sniffed as anything else.
  static WebResponse Text(unsigned status, std::string body);
  // 302 Found (or another redirect status) to `location`.
  static WebResponse Redirect(unsigned status, const std::string& location);
  // The value of header `name` (exact name), "" when absent.
  std::string Header(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<WebResponse>(const WebRequest&)>;

// Patterns are an exact path ("/http/in"), or one ending in "/" for every path below it
// ("/static/"); the longest matching pattern wins, and "/" takes what no other route does. One
// pattern may stand for the WebSocket stream, which the server answers itself.
class Router {
 public:
  struct Route {
    std::string pattern;
    Handler handler;  // empty for the WebSocket route
    bool websocket = false;
  };

  // Any thread, any time; a pattern given again replaces its route.
  void Handle(const std::string& pattern, Handler handler);
  void HandleWebSocket(const std::string& pattern);

  // The route for a clean path; none when no pattern matches (nothing registered at "/").
  std::optional<Route> Match(std::string_view path) const;
  // Whether `path` names a subtree pattern without its final slash ("/static" for "/static/"),
  // which is answered with a redirect to the pattern.
  bool IsSubtreeRoot(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route, std::less<>> routes_;
};

// The path with "." and ".." elements and repeated slashes resolved, always starting with "/";
// a final slash is kept. A ".." above the root stays at the root.
std::string CleanPath(std::string_view path);

}  // namespace kelvo::views::web
