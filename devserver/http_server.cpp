/*
 * Accepts TCP connections and answers the HTTP requests on them, over TLS when a context is given.
 * Listen binds the acceptor and spawns acceptLoop, which spawns one serveConnection per socket;
 * that one runs serveRequests, where requests are read, handled and answered strictly in turn. The
 * coroutines hold the Shared part and never the HttpServer itself, so they may outlive it. The
 * ContextPool is held by reference only and has to outlive them all.
 */
#include "devserver/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include "log/logger.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"
#include "util/no_throw.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A deadline for a whole step, not for the gap between two bytes: it is set anew before the
// handshake, each request and each response, so a request that trickles in must be complete within
// it.
constexpr auto kIdle = std::chrono::seconds(30);
// The close_notify exchange at the end must not keep a connection around for long.
constexpr auto kShutdown = std::chrono::seconds(5);
// Both users take small JSON bodies.
constexpr std::uint64_t kBodyLimit = 1 << 20;
// A failed accept (descriptors exhausted) is retried after this pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string endpointText(const tcp::endpoint& endpoint) {
  return util::JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

}  // namespace

// Leaves Content-Length and keep-alive unset, since serveRequests fills them in for every
// response.
HttpResponse JsonResponse(const HttpRequest& request, http::status status, std::string body) {
  HttpResponse response(status, request.version());
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

// Owned jointly by the server, the accept loop and each connection. It goes away with the last of
// them, so the handler and the TLS context stay valid while a connection uses them.
struct HttpServer::Shared {
  Shared(ContextPool& poolRef, std::string name, std::shared_ptr<asio::ssl::context> tlsCtx,
         Handler handlerFn)
      : pool(poolRef),
        logger(log::NewPrefixLogger(name)),
        tls(std::move(tlsCtx)),
        handler(std::move(handlerFn)),
        acceptor(asio::make_strand(poolRef.Next())) {}

  ContextPool& pool;
  log::PrefixLogger logger;
  std::shared_ptr<asio::ssl::context> tls;
  Handler handler;
  tcp::acceptor acceptor;  // used on its own strand only
};

namespace {

template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, const HttpServer::Handler& handler,
                                    const log::PrefixLogger& logger, const std::string& peer) {
  // Lives across requests because a read may already bring in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    beast::get_lowest_layer(stream).expires_after(kIdle);
    // A Beast parser serves a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    const auto [readEc, readN] =
        co_await http::async_read(stream, buffer, parser, util::kNoThrow);
    if (readEc) {
      // A request the parser refused gets a plain answer; the end of the connection, a time-out
      // or a socket error just ends it.
      if (readEc.category() != http::make_error_code(http::error::end_of_stream).category() ||
          readEc == http::error::end_of_stream) {
        co_return;
      }
      logger.Info("bad request from %s: %s", peer, readEc.message());
      // The request may not have been parsed as far as its version, so the refusal is plain
      // HTTP/1.1 (11). It is written under what remains of the read's deadline.
      HttpResponse refusal(http::status::bad_request, 11);
      refusal.set(http::field::content_type, "text/plain");
      refusal.body() = readEc.message() + "\n";
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, util::kNoThrow);
      co_return;
    }
    const HttpRequest request = parser.release();
    // Runs synchronously and holds up this pool thread until it returns. An exception passes
    // through serveConnection to the report callback in acceptLoop.
    HttpResponse response = handler(request, peer);
    // The request decides whether the connection stays open, whatever the handler set.
    // prepare_payload derives Content-Length from the body, so it has to follow the handler.
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kIdle);
    const auto [writeEc, writeN] = co_await http::async_write(stream, response, util::kNoThrow);
    if (writeEc || !response.keep_alive()) co_return;
  }
}

}  // namespace

HttpServer::HttpServer(ContextPool& pool, std::string name,
                       std::shared_ptr<asio::ssl::context> tls, Handler handler)
    : shared_(std::make_shared<Shared>(pool, std::move(name), std::move(tls), std::move(handler))) {}

HttpServer::~HttpServer() {
  // The accept loop holds the shared part; closing on its strand ends the loop.
  asio::post(shared_->acceptor.get_executor(), [shared = shared_] {
    boost::system::error_code ignored;
    shared->acceptor.close(ignored);
  });
}

// Returns nullopt on success. Errors read like "listen tcp ADDRESS: bind: REASON", where the
// middle part names the failed step, if there is one.
util::MaybeError HttpServer::Listen(const std::string& address) {
  auto fail = [&](std::string_view what, const auto& reason) {
    return util::Errorf("listen tcp %s: %s%s", address, what, reason);
  };
  // addr_ is set only once listening has succeeded, so it also marks a server that is already
  // running.
  if (!addr_.empty()) return fail("", "already listening");
  auto split = util::SplitHostPort(address);
  if (!split) return fail("", split.error());
  auto [host, portText] = std::move(*split);
  // The devserver is a loopback service: no host, or localhost, means 127.0.0.1.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("", util::Sprintf("%q is not an IP address", host));
  std::uint16_t port = 0;
  const auto [end, parseEc] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // "80x" stops before the end, "70000" does not fit 16 bits and an empty text has no digits; all
  // three are refused here.
  if (parseEc != std::errc{} || end != portText.data() + portText.size()) {
    return fail("", util::Sprintf("%q is not a port number", portText));
  }

  // The accept loop does not run yet, so the calling thread may use the acceptor directly. After
  // the co_spawn below it belongs to its strand.
  tcp::acceptor& acceptor = shared_->acceptor;
  const tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket: ", ec.message());
  // A failure here is not fatal: bind overwrites `ec` with its own result.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: ", ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: ", ec.message());
  // With port 0 the system picks the port, so the address is read back from the socket.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail("", ec.message());
  addr_ = endpointText(bound);
  shared_->logger.Info("listening on %s (%s)", addr_, shared_->tls ? "https" : "http");

  asio::co_spawn(acceptor.get_executor(), acceptLoop(shared_), asio::detached);
  return std::nullopt;
}

asio::awaitable<void> HttpServer::acceptLoop(std::shared_ptr<Shared> shared) {
  for (;;) {
    // The socket gets its strand at accept time, so the connection's work is spread over the pool
    // rather than run on the acceptor's strand.
    const asio::any_io_executor strand = asio::make_strand(shared->pool.Next());
    auto [ec, socket] = co_await shared->acceptor.async_accept(strand, util::kNoThrow);
    // Checked before `ec`, because closing the acceptor also makes the pending accept fail, and
    // that must end the loop rather than be retried. If the close comes during the pause below,
    // the next accept fails at once and the loop ends here.
    if (!shared->acceptor.is_open()) co_return;
    if (ec) {
      shared->logger.Warn("accept failed: %s", ec.message());
      asio::steady_timer pause(shared->acceptor.get_executor(), kAcceptRetry);
      co_await pause.async_wait(util::kNoThrow);
      continue;
    }
    // A handler that throws ends its connection, never the server.
    auto report = [shared](const std::exception_ptr& failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        shared->logger.Error("connection failed: %s", e.what());
      } catch (...) {
        shared->logger.Error("connection failed: unknown exception");
      }
    };
    // Not awaited: the loop goes straight back to accepting while the connection runs on its own
    // strand.
    asio::co_spawn(strand, serveConnection(shared, std::move(socket)), std::move(report));
  }
}

asio::awaitable<void> HttpServer::serveConnection(std::shared_ptr<Shared> shared,
                                                  tcp::socket socket) {
  boost::system::error_code ec;
  // Taken before the socket is moved away. If the peer is already gone the call yields an empty
  // endpoint, and the connection goes on with that as its label.
  const std::string peer = endpointText(socket.remote_endpoint(ec));
  // Debug only: tests poll the admin interface many times a second; the handlers log the
  // requests that matter.
  shared->logger.Debug("accepted connection from %s", peer);
  beast::tcp_stream tcpStream(std::move(socket));
  if (!shared->tls) {
    co_await serveRequests(tcpStream, shared->handler, shared->logger, peer);
    // Ends only the sending side, after the last response; the socket closes when tcpStream is
    // destroyed.
    tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(tcpStream), *shared->tls);
  beast::get_lowest_layer(tlsStream).expires_after(kIdle);
  const auto [handshakeEc] =
      co_await tlsStream.async_handshake(asio::ssl::stream_base::server, util::kNoThrow);
  if (handshakeEc) {
    shared->logger.Info("TLS handshake with %s failed: %s", peer, handshakeEc.message());
    co_return;
  }
  co_await serveRequests(tlsStream, shared->handler, shared->logger, peer);
  // Replaces the deadline left by the last request, so a client that never answers the
  // close_notify is dropped sooner.
  beast::get_lowest_layer(tlsStream).expires_after(kShutdown);
  co_await tlsStream.async_shutdown(util::kNoThrow);
}

}  // namespace kelvo::devserver
