// The connection contract shared by every network connection of the client: the tunnel
// server's control and proxy connections, the connections to local services, and the tee that
// observes HTTP traffic.
//
// Threading: a connection belongs to one executor (a strand, `get_executor()`); Read, Write and
// the deadline setters are called from coroutines running on it. One coroutine may read while
// another writes (full duplex, TLS included). Close may be called from anywhere; it makes a
// pending Read or Write return with an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "conn/addr.hpp"
#include "conn/tls_config.hpp"
#include "log/logger.hpp"
#include "util/error.hpp"

namespace kelvo::conn {

// Deadlines are points on the monotonic clock; the zero time point means "none".
using Clock = std::chrono::steady_clock;

struct IoResult {
  std::size_t n = 0;
  boost::system::error_code ec;
};

class Conn : public log::Logger {
 public:
  ~Conn() override = default;

  // Reads at most `buffer.size()` bytes; n > 0 unless ec is set. End of stream is conn::Errc::eof.
  virtual boost::asio::awaitable<IoResult> Read(std::span<char> buffer) = 0;
  // Writes all of `data`, or fails (a short write is an error).
  virtual boost::asio::awaitable<IoResult> Write(std::span<const char> data) = 0;
  // Bytes a Read can hand out at once, without waiting for the network.
  virtual std::size_t Buffered() const = 0;

  // Idempotent and callable from any thread; logs "Closing" once.
  virtual util::MaybeError Close() = 0;
  // Shuts down the reading half of the underlying TCP connection (beneath any TLS layer).
  virtual util::MaybeError CloseRead() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Cheap unless earlier than before: an atomic store. An operation still pending when its
  // deadline passes fails with conn::Errc::timeout, and so does every later one until the
  // deadline moves.
  virtual util::MaybeError SetDeadline(Clock::time_point t) = 0;
  virtual util::MaybeError SetReadDeadline(Clock::time_point t) = 0;
  virtual util::MaybeError SetWriteDeadline(Clock::time_point t) = 0;
  // A limit on idleness for both directions, from now on (the zero duration: none): once `limit`
  // passed without a Touch, a pending operation fails with conn::Errc::timeout, and so does every
  // later one until the limit is set again. It is enforced to within an eighth of itself, late
  // rather than early. Touch, the activity, is a store that reads no clock: a copy step calls it.
  virtual util::MaybeError SetIdleLimit(Clock::duration limit) = 0;
  virtual void Touch() = 0;

  // "typ:hex", e.g. "ctl:1f3a9c0".
  virtual std::string Id() const = 0;
  // Renames the connection (before it is shared); logs "Renamed connection %s".
  virtual void SetType(std::string_view type) = 0;
  // Layers a TLS server over the connection; the handshake runs on the first read or write.
  virtual void ServTls(std::shared_ptr<const TlsConfig> config) = 0;

  virtual const boost::asio::any_io_executor& get_executor() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace kelvo::conn
