// The inspector's HTTP and WebSocket server: one listening socket, one task per connection, each
// connection on a strand of its own. Requests go to the router; the WebSocket route streams the
// messages of a broadcast to each page until the page leaves.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/views/web/router.hpp"
#include "log/logger.hpp"
#include "util/broadcast.hpp"
#include "util/error.hpp"

namespace kelvo::views::web {

// One JSON text per message; shared, as every page gets the same bytes.
using MessageBroadcast = util::Broadcast<std::shared_ptr<const std::string>>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using NewStrand = std::function<boost::asio::any_io_executor()>;

  HttpServer(log::PrefixLogger logger, std::shared_ptr<Router> router,
             std::shared_ptr<MessageBroadcast> messages, NewStrand newStrand);

  // Binds and listens on `addr` (host:port; an empty host is every interface).
  util::MaybeError Listen(const std::string& addr);
  // The bound address, as "host:port".
  std::string LocalAddress() const;
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Accepts connections until Close; run it on executor().
  boost::asio::awaitable<void> Serve();

  // Closes the listening socket and every open connection; any thread, any number of times.
  void Close();

  // Internal to the connection tasks.
  struct Connection;
  const log::PrefixLogger& logger() const { return logger_; }
  Router& router() const { return *router_; }
  MessageBroadcast& messages() const { return *messages_; }
  // Whether a request naming `host` in its Host header is answered (see AllowedHost).
  bool allowedHost(std::string_view host) const;
  void forget(const Connection* connection);

 private:
  log::PrefixLogger logger_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<MessageBroadcast> messages_;
  NewStrand newStrand_;
  boost::asio::any_io_executor strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string configuredHost_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
};

// One accepted connection, HTTP or WebSocket, as Close reaches it: touched on its strand only.
struct HttpServer::Connection {
  explicit Connection(boost::asio::any_io_executor s) : strand(std::move(s)) {}

  // Shuts the current socket down and ends the connection's task.
  void closeSocket();

  boost::asio::any_io_executor strand;
  // The socket the connection currently runs on, and whether Close came.
  boost::asio::ip::tcp::socket* socket = nullptr;
  bool closed = false;
};

// Whether a Host header value may reach the inspector: an IP address, "localhost" (or a name
// under it), or the host the inspector was configured with, any port. A browser that was led to
// another name (DNS rebinding) sends that name, and is refused: the page shows captured traffic.
bool AllowedHost(std::string_view hostHeader, std::string_view configuredHost);

}  // namespace kelvo::views::web
