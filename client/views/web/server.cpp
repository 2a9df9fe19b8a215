/*
 * Accepts the inspector's connections and answers their HTTP requests, handing WebSocket pages
 * over to a page session. Listen binds the acceptor, then Serve accepts in a loop and starts one
 * session coroutine per connection, each on a fresh strand. A session reads a request, turns it
 * into a WebRequest, applies the host, redirect, route and cross-site checks in that order, and
 * writes the handler's answer back. Serve and Close share closed_ and the mutex-guarded connection
 * map; a connection's own state is reached by dispatching onto its strand. Listen has to succeed
 * before Serve runs, since Serve returns at once when the acceptor is not open.
 */
#include "client/views/web/server.hpp"

#include "client/views/web/page_policy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "client/views/web/page_session.hpp"
#include "client/views/web/ws_upgrade.hpp"
#include "proto/canonical_header.hpp"
#include "util/host_port.hpp"
#include "util/no_throw.hpp"
#include "util/strings.hpp"
#include "util/percent_escape.hpp"
#include "util/url.hpp"

namespace kelvo::views::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// The flag is set before the null test, so a connection whose task has not yet published its
// socket still ends: session checks closed before its first read. With a socket present, closing
// it makes the pending read or write complete with an error, which ends the loop.
void HttpServer::Connection::closeSocket() {
  closed = true;
  if (socket == nullptr) return;
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

namespace {

// A browser sends a few kilobytes of headers; a replay form carries at most an edited request
// of 1 MiB, form-encoded, so that one over its limit gets the replay route's own answer.
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Percent-encoding can turn one byte into three, so a 1 MiB request may arrive as 3 MiB of form
// data, which still fits under 4 MiB.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
// A kept-alive connection that sends nothing for this long is closed.
constexpr auto kIdleLimit = std::chrono::minutes(5);
// An answer that takes no more bytes for this long is given up.
constexpr auto kWriteLimit = std::chrono::seconds(10);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;


// The request as the routes see it; none when its target is not a path. A target that starts
// with "/" is a path even where it starts with "//": a request names no authority that way.
std::optional<WebRequest> toWebRequest(Request& req) {
  // Path and query are split before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?x=1" gives the path "/a?b" and the raw query "x=1". The query is kept undecoded.
  WebRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const std::string_view target = r.target;
  if (target.starts_with('/')) {
    const auto question = target.find('?');
    auto path = util::PercentDecode(target.substr(0, question));
    if (!path) return std::nullopt;
    r.path = std::move(*path);
    if (question != std::string_view::npos) r.rawQuery = std::string(target.substr(question + 1));
  } else {
    auto url = util::ParseUrl(r.target);
    if (!url || url->scheme.empty() || !url->path.starts_with('/')) return std::nullopt;
    r.path = std::move(url->path);
    r.rawQuery = std::move(url->rawQuery);
  }
  for (const auto& field : req.base()) {
    // Repeated fields collect under one canonical name in the order they came, so later lookups
    // such as "Host" work however the client spelled the name.
    r.header[proto::CanonicalHeaderKey(field.name_string())].emplace_back(field.value());
  }
  // The body is moved, not copied, so req has no usable body from here on. Its method, version and
  // keep-alive state stay intact, and toResponse still reads those.
  r.body = std::move(req.body());
  return r;
}

// No other site may show the inspector in a frame (a click there could replay a request). An
// answer that brings its own policy (the page, for its scripts) keeps it.
void setPagePolicy(Response& res) {
  res.set(http::field::x_frame_options, "DENY");
  if (res.find("Content-Security-Policy") == res.end()) {
    res.set("Content-Security-Policy", ContentSecurityPolicy(""));
  }
}

// The page policy is applied after the answer's own headers are copied, because it has to see
// whether the answer brought a Content-Security-Policy.
Response toResponse(WebResponse web, const Request& req) {
  Response res{static_cast<http::status>(web.status), req.version()};
  for (auto& [name, value] : web.headers) res.set(name, value);
  setPagePolicy(res);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(web.body);
  res.prepare_payload();
  // A HEAD answer announces the length that GET would send but carries no body. For a page of 120
  // bytes, the body is cleared and Content-Length is then set back to 120.
  if (req.method() == http::verb::head) {
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

// The text comes as a view: GCC 12 destroys a by-value argument made from a temporary in a
// co_await expression twice.
asio::awaitable<void> writeError(beast::tcp_stream& stream, http::status status,
                                 std::string_view body) {
  // Takes no Request, because it also answers input that could not be parsed; the version is
  // therefore fixed at HTTP/1.1. The answer says "close", and the callers leave their loop right
  // after it.
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  setPagePolicy(res);
  res.body() = std::string(body);
  res.prepare_payload();
  // Replaces the deadline set for the read, which would otherwise still govern this write.
  stream.expires_after(kWriteLimit);
  co_await http::async_write(stream, res, util::kNoThrow);
}

// The WebSocket route: the upgrade, then every message of the broadcast to this page.
asio::awaitable<void> serveWebSocket(HttpServer& server, HttpServer::Connection& conn,
                                     beast::tcp_stream& stream, const Request& req,
                                     const WebRequest& web) {
  // Both ways out end the connection: the caller breaks out of its loop whether the upgrade was
  // refused or the page session ran to its end. A refusal is therefore marked as not keep-alive.
  if (auto refusal = CheckUpgrade(web)) {
    server.logger().Warn("Failed websocket upgrade: %v", refusal->reason);
    Response res = toResponse(WebResponse::Text(refusal->status, "Failed websocket upgrade\n"), req);
    res.keep_alive(false);
    stream.expires_after(kWriteLimit);
    co_await http::async_write(stream, res, util::kNoThrow);
    co_return;
  }
  co_await ServePageSession(conn, stream, req, server.messages(), server.logger());
}

asio::awaitable<void> session(std::shared_ptr<HttpServer> server,
                              std::shared_ptr<HttpServer::Connection> conn, tcp::socket socket) {
  // The stream lives in this coroutine's frame, and conn->socket points into it so that
  // closeSocket can interrupt a pending operation.
  beast::tcp_stream stream(std::move(socket));
  conn->socket = &stream.socket();
  // Declared outside the loop because a read may take in bytes of the next pipelined request; they
  // have to be there for the next round. The parser, in contrast, handles a single message and is
  // made anew each time.
  beast::flat_buffer buffer;
  while (!conn->closed) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, util::kNoThrow);
    // Only errors of the HTTP parser get an answer. A peer that hung up between requests or in the
    // middle of one, a timeout and a transport error all end the connection silently.
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeError(stream, http::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large\n");
      } else if (ec == http::error::body_limit) {
        co_await writeError(stream, http::status::payload_too_large, "413 Request Entity Too Large\n");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await writeError(stream, http::status::bad_request, "400 Bad Request\n");
      }
      break;
    }
    Request req = parser.release();
    const bool keepAlive = req.keep_alive();
    auto web = toWebRequest(req);
    if (!web) {
      co_await writeError(stream, http::status::bad_request, "400 Bad Request\n");
      break;
    }

    // The order of the checks matters: the host is tested first, so a refused name learns nothing
    // about redirects or routes. A missing Host header is passed on as an empty view, which
    // AllowedHost accepts.
    WebResponse answer;
    std::optional<Router::Route> route;
    const std::string clean = CleanPath(web->path);
    const auto host = web->header.find("Host");
    if (!server->allowedHost(host == web->header.end() || host->second.empty()
                                 ? std::string_view{}
                                 : std::string_view(host->second.front()))) {
      answer = WebResponse::Text(403, "403 Forbidden: unknown host\n");
    } else if (clean != web->path || server->router().IsSubtreeRoot(clean)) {
      // One name per resource: other spellings of a path are sent to the clean one.
      std::string location =
          util::PercentEscape(clean != web->path ? clean : clean + "/", util::kLocationPathKeep);
      // The query travels with the redirect. If "/static" is a subtree root, "/static?v1" becomes
      // "/static/?v1" before escaping.
      if (!web->rawQuery.empty()) {
        location += "?" + util::PercentEscape(web->rawQuery, util::kLocationQueryKeep);
      }
      answer = WebResponse::Redirect(301, location);
    } else if (route = server->router().Match(clean); !route) {
      answer = WebResponse::Text(404, "404 page not found\n");
    } else if (!route->websocket && web->method != "GET" && web->method != "HEAD" &&
               web->method != "OPTIONS" && CrossSite(*web)) {
      // What could change something is never done for another site's page.
      answer = WebResponse::Text(403, "403 Forbidden: cross-site request\n");
    } else if (route->websocket) {
      // The WebSocket route skips the cross-site test above; serveWebSocket runs CheckUpgrade on
      // the request instead. The stream is not reused for HTTP afterwards.
      co_await serveWebSocket(*server, *conn, stream, req, *web);
      break;
    } else {
      // A throwing handler costs one 500 answer, not the connection. The catch block only prepares
      // the answer, since co_await is not allowed inside a handler; the write follows below.
      try {
        answer = co_await route->handler(*web);
      } catch (const std::exception& e) {
        server->logger().Error("http: failure serving %s: %v", web->path, e.what());
        answer = WebResponse::Text(500, "500 Internal Server Error\n");
      }
    }
    Response res = toResponse(std::move(answer), req);
    stream.expires_after(kWriteLimit);
    auto [wec, written] = co_await http::async_write(stream, res, util::kNoThrow);
    // Shutting down the sending side tells the client that the answer is complete, which it needs
    // when the end of the body is marked by the end of the stream.
    if (wec || !keepAlive || res.need_eof()) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
  }
  // The loop is left by break rather than co_return so that this runs before the stream is
  // destroyed; a later closeSocket then finds null instead of a dangling pointer.
  conn->socket = nullptr;
}

// Strips port and brackets: "[::1]:4040" gives "::1" and "localhost:4040" gives "localhost". A
// bare "::1" has several colons, so none of them is taken for a port separator and it is returned
// whole.
std::string_view hostOnly(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    return close == std::string_view::npos ? hostport : hostport.substr(1, close - 1);
  }
  const auto colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    return hostport.substr(0, colon);
  }
  return hostport;
}

}  // namespace

bool AllowedHost(std::string_view hostHeader, std::string_view configuredHost) {
  if (hostHeader.empty()) return true;  // only a client that names no host at all; no browser
  const std::string_view host = hostOnly(hostHeader);
  error_code ec;
  // An address literal needs no name lookup, so DNS rebinding cannot be behind it.
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (util::EqualFold(host, "localhost")) return true;
  // The suffix has 10 characters, and the strict comparison demands a label before it:
  // "app.localhost" passes, ".localhost" alone does not.
  if (host.size() > 10 && util::EqualFold(host.substr(host.size() - 10), ".localhost")) return true;
  // Without the empty test, a header such as ":80", whose host part is empty, would match a server
  // configured without a host.
  return !configuredHost.empty() && util::EqualFold(host, hostOnly(configuredHost));
}

// The parameter newStrand has been moved from by the time strand_ is made, so the member is
// called. This relies on newStrand_, strand_ and acceptor_ being declared in that order.
HttpServer::HttpServer(log::PrefixLogger logger, std::shared_ptr<Router> router,
                       std::shared_ptr<MessageBroadcast> messages, NewStrand newStrand)
    : logger_(std::move(logger)),
      router_(std::move(router)),
      messages_(std::move(messages)),
      newStrand_(std::move(newStrand)),
      strand_(newStrand_()),
      acceptor_(strand_) {}

util::MaybeError HttpServer::Listen(const std::string& addr) {
  auto split = util::SplitHostPort(addr);
  if (!split) return split.error();
  auto [host, port] = *split;
  // Connection tasks read this without a lock, so it must not change once Serve is running.
  configuredHost_ = host;
  error_code ec;
  tcp::resolver resolver(strand_);
  // This resolve blocks the calling thread. An empty host becomes the IPv4 wildcard address.
  const auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                        tcp::resolver::passive, ec);
  if (ec) return util::Error("listen tcp " + addr + ": " + ec.message());
  // The first IPv4 address, as "localhost" means 127.0.0.1 to most users.
  tcp::endpoint endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  // Each step runs only if the one before succeeded, so ec keeps the first failure. The
  // address-reuse option has to be set before bind to have an effect on it.
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return util::Error("listen tcp " + addr + ": " + ec.message());
  }
  return std::nullopt;
}

// Empty when the acceptor has no local endpoint, as before Listen. After listening on port 0 it
// gives the port the system chose.
std::string HttpServer::LocalAddress() const {
  error_code ec;
  const auto endpoint = acceptor_.local_endpoint(ec);
  if (ec) return {};
  return util::JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

bool HttpServer::allowedHost(std::string_view host) const {
  return AllowedHost(host, configuredHost_);
}

asio::awaitable<void> HttpServer::Serve() {
  auto self = shared_from_this();
  asio::steady_timer pause(strand_);
  while (!closed_ && acceptor_.is_open()) {
    // The strand is made before accepting so that the new socket is bound to it from the start;
    // the session is spawned on the same one.
    auto strand = newStrand_();
    auto [ec, socket] = co_await acceptor_.async_accept(strand, util::kNoThrow);
    if (ec) {
      if (closed_ || !acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, most likely: let some connections end, then go on.
      logger_.Warn("Accepting an inspector connection failed: %v", ec.message());
      // A failing accept can fail again at once, so without the pause this loop would spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(util::kNoThrow);
      continue;
    }
    auto conn = std::make_shared<Connection>(strand);
    {
      std::lock_guard lock(mu_);
      connections_.emplace(conn.get(), conn);
    }
    // Close sets closed_ before it takes the lock, and the connection is registered before closed_
    // is read here. So either Close finds the connection in the map or this line sees the flag.
    if (closed_) conn->closed = true;
    // The completion handler runs whether the session returned or threw. It holds the server and
    // the connection, as the map has only a weak pointer.
    asio::co_spawn(strand, session(self, conn, std::move(socket)),
                   [self, conn](const std::exception_ptr& failure) {
                     self->forget(conn.get());
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       self->logger_.Error("http: failure serving a connection: %v", e.what());
                     } catch (...) {
                       self->logger_.Error("http: failure serving a connection");
                     }
                   });
  }
}

// The pointer serves as a key and is not dereferenced. The lock is needed because connections end
// on their own strands while Serve inserts and Close iterates.
void HttpServer::forget(const Connection* connection) {
  std::lock_guard lock(mu_);
  connections_.erase(connection);
}

void HttpServer::Close() {
  // Only the first call gets past the exchange. The server has to be owned by a shared_ptr, or
  // shared_from_this throws.
  if (closed_.exchange(true)) return;
  auto self = shared_from_this();
  asio::dispatch(strand_, [self] {
    error_code ignored;
    self->acceptor_.close(ignored);
  });
  // Connections are gathered under the lock and closed after it is released, because dispatch may
  // run closeSocket right here when the caller is already on that strand.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, weak] : connections_) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  for (const auto& conn : open) {
    asio::dispatch(conn->strand, [conn] { conn->closeSocket(); });
  }
}

}  // namespace kelvo::views::web
