// A small HTTP/1.1 server, plain or over TLS: accepts on one address and answers every request
// with what a synchronous handler returns. The account API and the admin interface use it.
//
// Each connection runs on a strand of its own, on the pool's contexts in turn; the handler is
// called from any of the pool's threads, so it must be safe to call concurrently. A connection idle for 30 s is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string>

#include "devserver/context_pool.hpp"
#include "util/error.hpp"

namespace kelvo::devserver {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A response to `request` (same version) with a JSON body.
HttpResponse JsonResponse(const HttpRequest& request, boost::beast::http::status status,
                          std::string body);

class HttpServer {
 public:
  // `peer` is the client's address, "127.0.0.1:port".
  using Handler = std::function<HttpResponse(const HttpRequest& request, const std::string& peer)>;

  // `name` tags the server's log lines; a null `tls` serves plain HTTP.
  HttpServer(ContextPool& pool, std::string name,
             std::shared_ptr<boost::asio::ssl::context> tls, Handler handler);
  // Stops accepting; connections still open end with the pool.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" (port 0: an ephemeral one) and starts accepting.
  util::MaybeError Listen(const std::string& address);

  // The bound address, "127.0.0.1:port"; empty before Listen succeeded.
  const std::string& Addr() const noexcept { return addr_; }

 private:
  struct Shared;  // what the accept loop and the connections keep alive

  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Shared> shared);
  // One connection: the TLS handshake when there is a layer, the requests, the orderly end.
  static boost::asio::awaitable<void> serveConnection(std::shared_ptr<Shared> shared,
                                                      boost::asio::ip::tcp::socket socket);

  std::shared_ptr<Shared> shared_;
  std::string addr_;
};

}  // namespace kelvo::devserver
