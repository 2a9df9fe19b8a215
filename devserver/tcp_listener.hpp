// A TCP listening socket and its accept loop: the listener sits on one context of the pool, and
// each accepted socket is made on a strand of its own on the next context in turn and handed to
// the handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "devserver/context_pool.hpp"
#include "util/error.hpp"

namespace kelvo::devserver {

// "host:port" as an end point; a host that is not an IP address is looked up.
std::expected<boost::asio::ip::tcp::endpoint, util::Error> TcpEndpoint(const std::string& address);

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket socket)>;

  // Binds `address` (port 0: an ephemeral one); `name` tags the log lines. Accepted connections
  // live on the contexts of `lane`.
  static std::expected<std::shared_ptr<TcpListener>, util::Error> Bind(
      ContextPool& pool, const std::string& address, std::string name,
      ContextPool::Lane lane = ContextPool::Lane::any);

  TcpListener(ContextPool& pool, boost::asio::ip::tcp::acceptor acceptor, std::string name,
              ContextPool::Lane lane = ContextPool::Lane::any);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Accepts until Stop; the handler is called on the loop's strand with each socket.
  void Start(Handler handler);
  // From any thread.
  void Stop();

  // "127.0.0.1:port"
  const std::string& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }

 private:
  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<TcpListener> self,
                                                 Handler handler);

  ContextPool& pool_;
  ContextPool::Lane lane_;
  boost::asio::ip::tcp::acceptor acceptor_;  // its executor is a strand
  std::string name_;
  std::string addr_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::devserver
