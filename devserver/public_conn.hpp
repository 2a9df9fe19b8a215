// A connection from the public side: plain TCP, or TLS terminated here (public HTTPS), with a
// sending half that can be shut down, which a relay needs and conn::Conn does not offer.
//
// Threading: one strand at a time. The accepting coroutine uses it first; once handed to a proxy
// connection, only that connection's strand does. One Read and one Write may be pending at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "conn/conn.hpp"
#include "conn/tls_config.hpp"
#include "log/logger.hpp"

namespace kelvo::devserver {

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
  boost::asio::ip::tcp::socket& socket();

  std::shared_ptr<const conn::TlsConfig> tls_config_;  // keeps the context alive
  std::optional<boost::asio::ip::tcp::socket> tcp_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  std::string peer_;
};

}  // namespace kelvo::devserver
