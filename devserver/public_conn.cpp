/*
 * Wraps a public socket so that callers read, write and close plain TCP and server-side TLS alike.
 * The constructor picks one of the two streams; on a TLS one, Handshake must succeed before Read
 * or Write is used. MoveTo can later swap the socket beneath that stream for one on another
 * executor. The connection ends through Close, at once, or through LingeringClose, which drains it
 * first.
 */
#include "devserver/public_conn.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

#include "conn/addr.hpp"
#include "conn/errors.hpp"
#include "util/format.hpp"
#include "util/no_throw.hpp"
#include "util/random.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// A TLS peer that drops TCP without close_notify yields stream_truncated. It counts as an ordinary
// end here, so callers have one value, conn::Errc::eof, to compare with.
error_code normalised(error_code ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return conn::Errc::eof;
  return ec;
}

}  // namespace

error_code MovableSocket::MoveTo(const executor_type& executor) {
  error_code ec;
  // The protocol is read first because assign needs it and a released socket can no longer tell
  // it.
  const auto protocol = socket_->local_endpoint(ec).protocol();
  if (ec) return ec;
  const socket_type::native_handle_type fd = socket_->release(ec);
  if (ec) return ec;
  socket_.emplace(executor);
  socket_->assign(protocol, fd, ec);
  // Since release no socket owns the descriptor, so a refused one would leak unless closed here.
  if (ec) ::close(fd);
  return ec;
}

PublicConn::PublicConn(asio::ip::tcp::socket socket, std::shared_ptr<const conn::TlsConfig> tls)
    : tlsConfig_(std::move(tls)) {
  AddLogPrefix(util::Sprintf("pub:%x", util::RandomInt31()));
  error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) peer_ = conn::Addr{"tcp", remote.address(), remote.port()}.String();
  if (tlsConfig_) {
    tls_.emplace(std::move(socket), *tlsConfig_->context);
  } else {
    tcp_.emplace(std::move(socket));
  }
}

PublicConn::~PublicConn() = default;

MovableSocket& PublicConn::stream() { return tls_ ? tls_->next_layer() : *tcp_; }

// The TLS stream holds the MovableSocket itself, so its session state survives the swap.
error_code PublicConn::MoveTo(const asio::any_io_executor& executor) {
  return stream().MoveTo(executor);
}

asio::awaitable<error_code> PublicConn::Handshake() {
  if (!tls_) co_return error_code();
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, util::kNoThrow);
  co_return ec;
}

asio::awaitable<conn::IoResult> PublicConn::Read(std::span<char> buffer) {
  const auto into = asio::buffer(buffer.data(), buffer.size());
  if (tls_) {
    auto [ec, n] = co_await tls_->async_read_some(into, util::kNoThrow);
    co_return conn::IoResult{n, normalised(ec)};
  }
  auto [ec, n] = co_await tcp_->async_read_some(into, util::kNoThrow);
  co_return conn::IoResult{n, normalised(ec)};
}

asio::awaitable<conn::IoResult> PublicConn::Write(std::span<const char> data) {
  const auto from = asio::buffer(data.data(), data.size());
  if (tls_) {
    auto [ec, n] = co_await asio::async_write(*tls_, from, util::kNoThrow);
    co_return conn::IoResult{n, ec};
  }
  auto [ec, n] = co_await asio::async_write(*tcp_, from, util::kNoThrow);
  co_return conn::IoResult{n, ec};
}

asio::awaitable<void> PublicConn::LingeringClose(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever finishes first cancels the other, so Close runs in both cases.
  co_await (drain() || timer.async_wait(util::kNoThrow));
  Close();
}

asio::awaitable<void> PublicConn::drain() {
  if (tls_) {
    // Sends close_notify and reads until the peer's, or the end of the stream.
    co_await tls_->async_shutdown(util::kNoThrow);
    co_return;
  }
  error_code ignored;
  tcp_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(16 * 1024);
  // What arrives is thrown away; an error, the peer's end of stream included, stops the loop.
  for (;;) {
    auto [ec, n] = co_await tcp_->async_read_some(asio::buffer(sink), util::kNoThrow);
    if (ec) co_return;
  }
}

void PublicConn::Close() {
  error_code ignored;
  stream().lowest_layer().close(ignored);
}

}  // namespace kelvo::devserver
