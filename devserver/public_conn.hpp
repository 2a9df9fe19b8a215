// A connection from the public side: plain TCP, or TLS terminated here (public HTTPS), with a
// sending half that can be shut down, which a relay needs and conn::Conn does not offer.
//
// Threading: one strand at a time. The accepting coroutine uses it first; once handed to a proxy
// connection, only that connection's strand does, after MoveTo has put the socket on it. One Read
// and one Write may be pending at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "conn/conn.hpp"
#include "conn/tls_config.hpp"
#include "log/logger.hpp"

namespace kelvo::devserver {

// A TCP socket that can move to another executor beneath a TLS layer: the stream the TLS layer
// reads and writes, whose socket is replaced by one on the new executor holding the same
// descriptor.
class MovableSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type;

  explicit MovableSocket(socket_type socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *socket_; }
  const lowest_layer_type& lowest_layer() const { return *socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

  // No operation may be pending. On failure the socket stays where it was, or (when the new
  // socket refused the descriptor) is closed.
  boost::system::error_code MoveTo(const executor_type& executor);

 private:
  std::optional<socket_type> socket_;
};

class PublicConn : public log::PrefixLogger {
 public:
  // A null `tls` is plain TCP. Logs under "pub:<hex>".
  PublicConn(boost::asio::ip::tcp::socket socket, std::shared_ptr<const conn::TlsConfig> tls);
  ~PublicConn() override;
  PublicConn(const PublicConn&) = delete;
  PublicConn& operator=(const PublicConn&) = delete;

  // The TLS handshake; nothing to do for plain TCP.
  boost::asio::awaitable<boost::system::error_code> Handshake();
  // At most `buffer.size()` bytes; the end of the stream is conn::Errc::eof.
  boost::asio::awaitable<conn::IoResult> Read(std::span<char> buffer);
  // All of `data`, or an error.
  boost::asio::awaitable<conn::IoResult> Write(std::span<const char> data);

  // Puts the connection on `executor` (the strand of the proxy connection that serves it), so
  // that the relay of the two runs on one thread. Nothing may be pending on the connection.
  // The TLS layer's few internal timers stay on the old executor; they only serve a read and a
  // write that both wait for the network at once, and are safe from any thread.
  boost::system::error_code MoveTo(const boost::asio::any_io_executor& executor);

  // Ends the connection without losing what was written to it: announces the end (TLS
  // close_notify, TCP FIN), reads what the peer still sends until it closes or `limit` passes,
  // then closes. Unread input would turn a plain close into a reset that can destroy our last
  // bytes before the peer has read them.
  boost::asio::awaitable<void> LingeringClose(std::chrono::milliseconds limit);
  void Close();

  // The peer, "ip:port".
  const std::string& Peer() const { return peer_; }

 private:
  boost::asio::awaitable<void> drain();
  MovableSocket& stream();

  std::shared_ptr<const conn::TlsConfig> tlsConfig_;  // keeps the context alive
  std::optional<MovableSocket> tcp_;
  std::optional<boost::asio::ssl::stream<MovableSocket>> tls_;
  std::string peer_;
};

}  // namespace kelvo::devserver
