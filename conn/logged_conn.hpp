// The connection every dial and accept produces: a TCP connection (optionally with one or two TLS
// layers on top) or a connected UDP socket, with a short identity ("ctl:1f3a9c0") that prefixes
// every line it logs.
//
// Threading: the connection's executor is the strand its socket was made with (Dial's executor).
// Read, Write, Buffered, CloseRead, the deadline setters, StartTLS, ServTls and SetType are called
// from coroutines on that strand; one Read and one Write may be pending at the same time. Close
// and the addresses may be used from any thread.
//
// Plain TCP reads go through a 16 KiB buffer: one socket read serves many small Reads, which is
// what keeps the 256-byte copy steps cheap. The connection holds its buffer only while bytes
// flow: when a read would wait, the buffer goes back to a per-thread pool, so an idle connection
// costs no buffer. TLS is a TlsStream over the non-blocking socket: OpenSSL's record buffer plays
// that part, and it too is given back while the connection is idle. A TLS handshake runs on the
// first Read or Write; when it fails, that operation and every later one report its error.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conn/conn.hpp"
#include "conn/deadlines.hpp"
#include "util/gate.hpp"

namespace kelvo::conn {

class CancellationRoute;

class LoggedConn final : public Conn, public std::enable_shared_from_this<LoggedConn> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Wrap a connected socket whose executor is a strand; the connection draws its random id here
  // and logs under it from then on. TCP_NODELAY is switched on.
  static std::shared_ptr<LoggedConn> WrapTcp(boost::asio::ip::tcp::socket socket,
                                             std::string_view type);
  static std::shared_ptr<LoggedConn> WrapUdp(boost::asio::ip::udp::socket socket,
                                             std::string_view type);

  LoggedConn(Private, std::string_view type, const boost::asio::any_io_executor& executor);
  ~LoggedConn() override;
  LoggedConn(const LoggedConn&) = delete;
  LoggedConn& operator=(const LoggedConn&) = delete;

  boost::asio::awaitable<IoResult> Read(std::span<char> buffer) override;
  boost::asio::awaitable<IoResult> Write(std::span<const char> data) override;
  // Bytes in the connection's buffer (and decrypted by the TLS layer) that a Read hands out
  // without waiting.
  std::size_t Buffered() const override;

  // Logs "Closing" on the first call and closes on the strand; a pending Read or Write ends
  // with Errc::closed, and so does every later one. Always reports success.
  util::MaybeError Close() override;
  util::MaybeError CloseRead() override;

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  util::MaybeError SetDeadline(Clock::time_point t) override;
  util::MaybeError SetReadDeadline(Clock::time_point t) override;
  util::MaybeError SetWriteDeadline(Clock::time_point t) override;
  util::MaybeError SetIdleLimit(Clock::duration limit) override;
  void Touch() override { deadlines_->Touch(); }

  std::string Id() const override;
  void SetType(std::string_view type) override;

  // Layer a TLS client (StartTLS) or server (ServTls) over the current connection; the bytes
  // already buffered become the first the layer reads. At most two layers (TLS to the tunnel
  // server inside TLS to an https proxy); TLS over UDP is a programming error. A client always
  // verifies the peer's chain against the context's roots, whatever mode the context was left
  // in, and checks TlsConfig::serverName when it is set.
  void StartTLS(std::shared_ptr<const TlsConfig> config);
  // The top TLS layer's handshake resumed an earlier session (TlsConfig::sessions).
  bool SessionResumed() const;
  void ServTls(std::shared_ptr<const TlsConfig> config) override;

  const boost::asio::any_io_executor& get_executor() const override { return executor_; }

  void AddLogPrefix(std::string_view tag) override { logger_.AddLogPrefix(tag); }
  void ClearLogPrefixes() override { logger_.ClearLogPrefixes(); }

 protected:
  bool enabled(log::Level level) const override { return logger_.enabled(level); }
  util::Error logAt(log::Level level, std::uint_least32_t line, std::string_view format,
                    std::span<const util::FmtArg> args) const override {
    return logger_.logAt(level, line, format, args);
  }

 private:
  // The prefix logger, with its level check and entry point reachable for forwarding.
  class ConnLogger : public log::PrefixLogger {
   public:
    using PrefixLogger::enabled;
    using PrefixLogger::logAt;
  };

  struct Stack;  // the socket and the TLS stream over it
  enum class Handshake { none, running, done };
  using Direction = Deadlines::Direction;

  void layerTls(std::shared_ptr<const TlsConfig> config, bool client);
  void closeNow();
  std::size_t handOut(std::span<char> buffer);
  boost::asio::awaitable<IoResult> readPlainTcp(std::span<char> buffer, CancellationRoute& route);
  boost::system::error_code fillBuffer();
  void holdBuffer();
  void dropBuffer();
  boost::system::error_code translate(boost::system::error_code ec, Direction direction) const;
  // Every TLS layer has greeted its peer (checked inline: a coroutine per copy step costs).
  bool greeted() const { return handshake_ == Handshake::done && !handshakeError_; }
  // Runs or waits for the handshake; then the operation of `direction` may go on unless cancelled.
  boost::asio::awaitable<boost::system::error_code> greet(CancellationRoute& route,
                                                          Direction direction);
  boost::asio::awaitable<boost::system::error_code> handshake(CancellationRoute& route,
                                                              Direction direction);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<Stack> stack_;
  ConnLogger logger_;
  std::int32_t id_;
  std::string type_;
  Addr local_;
  Addr remote_;

  std::atomic<bool> closed_{false};
  std::shared_ptr<Deadlines> deadlines_;

  std::vector<char> readBuffer_;  // empty while not held
  std::size_t begin_ = 0;  // readBuffer_[begin_, end_) is ready to hand out
  std::size_t end_ = 0;
  // The last read brought a small message and emptied the socket: the next read waits at once.
  bool quiet_ = false;
  boost::system::error_code deferred_;  // what the socket said after the bytes handed out

  Handshake handshake_ = Handshake::none;
  boost::system::error_code handshakeError_;
  // Opened when a running handshake ends (or the connection closes); the other direction waits
  // on it.
  util::Gate handshakeGate_;
};

}  // namespace kelvo::conn
