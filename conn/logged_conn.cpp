#include "conn/logged_conn.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "conn/cancellation_route.hpp"
#include "conn/error_text.hpp"
#include "conn/errors.hpp"
#include "conn/tls_stream.hpp"
#include "util/format.hpp"
#include "util/random.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Large enough that one socket read carries a full TLS record or many copy steps.
constexpr std::size_t kReadBufferSize = 16 * 1024;

// A read shorter than this emptied the socket of a small message: the peer talks in messages.
constexpr std::size_t kQuietBytes = 2048;

// Idle read buffers kept per thread; more are freed.
constexpr std::size_t kPooledBuffersPerThread = 8;

// One pool per thread needs no lock. A strand may change threads at a co_await, so use the
// reference only between suspensions; a buffer taken on one thread may well return to another's
// pool.
std::vector<std::vector<char>>& bufferPool() {
  thread_local std::vector<std::vector<char>> pool;
  return pool;
}

using Tcp = asio::ip::tcp::socket;
using Udp = asio::ip::udp::socket;

// A failed endpoint query, as when the peer has already gone, gives an address without a host and
// with port 0 instead of failing the wrap.
template <class Endpoint>
Addr toAddr(const char* network, const Endpoint& endpoint, const error_code& ec) {
  if (ec) return Addr{network, std::nullopt, 0};
  return Addr{network, endpoint.address(), endpoint.port()};
}

}  // namespace

struct LoggedConn::Stack {
  std::optional<Tcp> tcp;
  std::optional<Udp> udp;
  std::unique_ptr<TlsStream> tls;  // over tcp, once a layer is added
};

// The handshake starts as done, so a plain connection skips it; layerTls makes it due.
LoggedConn::LoggedConn(Private, std::string_view type, const asio::any_io_executor& executor)
    : executor_(executor),
      stack_(std::make_unique<Stack>()),
      id_(util::RandomInt31()),
      type_(type),
      deadlines_(std::make_shared<Deadlines>(executor)),
      handshake_(Handshake::done),
      handshakeGate_(executor) {
  logger_.AddLogPrefix(Id());
}

// Defined here because destroying stack_ needs the complete Stack type.
LoggedConn::~LoggedConn() = default;

std::shared_ptr<LoggedConn> LoggedConn::WrapTcp(asio::ip::tcp::socket socket,
                                                std::string_view type) {
  auto conn = std::make_shared<LoggedConn>(Private{}, type, socket.get_executor());
  error_code ec;
  // Small writes go out at once: with Nagle, a request split into copy steps waits for ACKs.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // Reads try the socket first and wait only when it has nothing (readPlainTcp).
  socket.non_blocking(true, ec);
  // Both addresses are stored now, since a closed socket can no longer be asked for them.
  const auto local = socket.local_endpoint(ec);
  conn->local_ = toAddr("tcp", local, ec);
  const auto remote = socket.remote_endpoint(ec);
  conn->remote_ = toAddr("tcp", remote, ec);
  conn->stack_->tcp.emplace(std::move(socket));
  return conn;
}

std::shared_ptr<LoggedConn> LoggedConn::WrapUdp(asio::ip::udp::socket socket,
                                                std::string_view type) {
  auto conn = std::make_shared<LoggedConn>(Private{}, type, socket.get_executor());
  error_code ec;
  const auto local = socket.local_endpoint(ec);
  conn->local_ = toAddr("udp", local, ec);
  const auto remote = socket.remote_endpoint(ec);
  conn->remote_ = toAddr("udp", remote, ec);
  conn->stack_->udp.emplace(std::move(socket));
  return conn;
}

asio::awaitable<IoResult> LoggedConn::Read(std::span<char> buffer) {
  if (closed_.load()) co_return IoResult{0, Errc::closed};
  if (deadlines_->Expired(Direction::read)) co_return IoResult{0, Errc::timeout};
  if (buffer.empty()) co_return IoResult{};
  if (begin_ != end_) co_return IoResult{handOut(buffer), {}};

  CancellationRoute route(co_await asio::this_coro::cancellation_state,
                          deadlines_->Signal(Direction::read));
  if (route.Cancelled()) co_return IoResult{0, asio::error::operation_aborted};
  deadlines_->Begin(Direction::read);
  if (!greeted()) {
    if (const error_code ec = co_await greet(route, Direction::read)) co_return IoResult{0, ec};
  }

  if (stack_->udp) {
    // One datagram per Read, never merged with the next: straight into the caller's buffer.
    auto [ec, n] = co_await stack_->udp->async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                       route.Token());
    co_return IoResult{ec ? 0 : n, translate(ec, Direction::read)};
  }

  if (!stack_->tls) co_return co_await readPlainTcp(buffer, route);

  TlsStep step = stack_->tls->ReadSome(buffer);
  if (step.wait != TlsWait::none) step = co_await stack_->tls->Read(buffer, step, route);
  co_return IoResult{step.n, translate(step.ec, Direction::read)};
}

asio::awaitable<IoResult> LoggedConn::Write(std::span<const char> data) {
  if (closed_.load()) co_return IoResult{0, Errc::closed};
  if (deadlines_->Expired(Direction::write)) co_return IoResult{0, Errc::timeout};
  // An empty datagram is a datagram of its own; on a stream nothing is to be sent.
  if (data.empty() && !stack_->udp) co_return IoResult{};

  CancellationRoute route(co_await asio::this_coro::cancellation_state,
                          deadlines_->Signal(Direction::write));
  if (route.Cancelled()) co_return IoResult{0, asio::error::operation_aborted};
  deadlines_->Begin(Direction::write);
  if (!greeted()) {
    if (const error_code ec = co_await greet(route, Direction::write)) co_return IoResult{0, ec};
  }

  const asio::const_buffer from = asio::buffer(data.data(), data.size());
  if (stack_->udp) {
    auto [ec, n] = co_await stack_->udp->async_send(from, route.Token());
    if (!ec && n != data.size()) ec = Errc::short_write;
    co_return IoResult{n, translate(ec, Direction::write)};
  }
  if (!stack_->tls) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      error_code ec;
      sent += stack_->tcp->write_some(asio::buffer(data.data() + sent, data.size() - sent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (!ec && sent < data.size()) {
        std::tie(ec) = co_await stack_->tcp->async_wait(Tcp::wait_write, route.Token());
      }
      if (ec) co_return IoResult{sent, translate(ec, Direction::write)};
    }
    co_return IoResult{sent, {}};
  }

  const TlsStep step = co_await stack_->tls->Write(data, route);
  co_return IoResult{step.n, translate(step.ec, Direction::write)};
}

// Reads what the socket holds without waiting; only when it holds nothing does it give its buffer
// back and wait. While the peer sends small messages (the last read was short and small, so the
// socket is empty), the wait is a read into the caller's buffer that the reactor performs once
// the socket is readable: that spares the read that can only fail and the re-arming of the
// descriptor that a readiness wait costs. A stream keeps the plain wait: there a read into a small
// buffer would only add a read.
asio::awaitable<IoResult> LoggedConn::readPlainTcp(std::span<char> buffer, CancellationRoute& route) {
  if (deferred_) co_return IoResult{0, translate(std::exchange(deferred_, {}), Direction::read)};
  Tcp& socket = *stack_->tcp;
  // A large read goes straight into the caller's buffer; small ones are served from ours.
  const bool direct = buffer.size() >= kReadBufferSize;
  while (!quiet_) {
    if (direct) {
      error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        if (ec) co_return IoResult{0, translate(ec, Direction::read)};
        quiet_ = n < kQuietBytes;
        co_return IoResult{n, {}};
      }
    } else {
      if (const error_code ec = fillBuffer()) co_return IoResult{0, translate(ec, Direction::read)};
      if (begin_ != end_) co_return IoResult{handOut(buffer), {}};
    }
    auto [waited] = co_await socket.async_wait(Tcp::wait_read, route.Token());
    if (waited) co_return IoResult{0, translate(waited, Direction::read)};
  }
  // Nothing is buffered here (a held buffer was handed out whole): an idle connection holds none.
  dropBuffer();
  auto [ec, n] =
      co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()), route.Token());
  if (ec) co_return IoResult{0, translate(ec, Direction::read)};
  // The rest of a message that filled the caller's buffer is gathered at once, so that the caller
  // sees it buffered (a copy step then sends the message whole). Its end or failure comes next.
  if (n == buffer.size() && !direct) deferred_ = fillBuffer();
  co_return IoResult{n, {}};
}

// One read without waiting into the connection's buffer (empty before); an empty socket gives the
// buffer back. The end of the stream and failures are returned only while nothing is buffered.
error_code LoggedConn::fillBuffer() {
  holdBuffer();
  error_code ec;
  const std::size_t n = stack_->tcp->read_some(asio::buffer(readBuffer_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    dropBuffer();
    return {};
  }
  if (ec) {
    dropBuffer();
    return ec;
  }
  quiet_ = n < kQuietBytes;
  begin_ = 0;
  end_ = n;
  return {};
}

// Pooled buffers already have the full size, because only resize() here creates them and nothing
// shrinks them.
void LoggedConn::holdBuffer() {
  if (!readBuffer_.empty()) return;
  auto& pool = bufferPool();
  if (pool.empty()) {
    readBuffer_.resize(kReadBufferSize);
  } else {
    readBuffer_ = std::move(pool.back());
    pool.pop_back();
  }
}

// Does nothing while undelivered bytes remain, so it can be called without checking the range
// first.
void LoggedConn::dropBuffer() {
  if (readBuffer_.empty() || begin_ != end_) return;
  auto& pool = bufferPool();
  if (pool.size() < kPooledBuffersPerThread) pool.push_back(std::move(readBuffer_));
  readBuffer_ = {};
}

bool LoggedConn::SessionResumed() const { return stack_->tls && stack_->tls->Resumed(); }

std::size_t LoggedConn::Buffered() const {
  std::size_t n = end_ - begin_;
  if (stack_->tls) n += stack_->tls->Pending();
  return n;
}

// Moves the start of the range forward by what fits. With 600 bytes buffered, Reads of 256 get
// 256, 256 and 88, and the third resets the range to empty, which lets dropBuffer release the
// buffer.
std::size_t LoggedConn::handOut(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), readBuffer_.data() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  return n;
}

// Closing the socket aborts its pending operations, so closed is tested first; otherwise a Close
// would look like a cancellation. An abort counts as a timeout only if this direction's deadline
// caused it or has passed; the caller's own cancellation stays operation_aborted.
error_code LoggedConn::translate(error_code ec, Direction direction) const {
  if (!ec) return ec;
  if (closed_.load()) return Errc::closed;
  if (ec == asio::error::eof) return Errc::eof;
  if (ec == asio::error::operation_aborted &&
      (deadlines_->Fired(direction) || deadlines_->Expired(direction))) {
    return Errc::timeout;
  }
  return ec;
}

asio::awaitable<error_code> LoggedConn::greet(CancellationRoute& route, Direction direction) {
  if (const error_code ec = co_await handshake(route, direction)) co_return ec;
  if (route.Cancelled()) co_return asio::error::operation_aborted;
  co_return error_code{};
}

asio::awaitable<error_code> LoggedConn::handshake(CancellationRoute& route, Direction direction) {
  if (handshake_ == Handshake::done) co_return handshakeError_;
  if (handshake_ == Handshake::running) {
    // The other direction is greeting the peer: wait until it is done.
    co_await handshakeGate_.Wait(route.Token());
    if (handshake_ == Handshake::done) co_return handshakeError_;
    co_return translate(asio::error::operation_aborted, direction);
  }
  handshake_ = Handshake::running;
  // A layer added later greets its peer again: hold the other direction until this one is done.
  handshakeGate_.Close();
  const TlsStep step = co_await stack_->tls->Handshake(route);
  handshakeError_ = translate(step.ec, direction);
  handshake_ = Handshake::done;
  handshakeGate_.Open();
  co_return handshakeError_;
}

// The exchange lets one caller alone post the close, even when several threads call at once. The
// posted function holds a reference, so the connection lives until its socket is closed; it must
// therefore be owned by a shared_ptr.
util::MaybeError LoggedConn::Close() {
  if (closed_.exchange(true)) return std::nullopt;
  Debug("Closing");
  asio::post(executor_, [self = shared_from_this()] { self->closeNow(); });
  return std::nullopt;
}

void LoggedConn::closeNow() {
  deadlines_->Stop();
  handshakeGate_.Open();
  if (stack_->tls) stack_->tls->SendCloseNotify();
  // Closing the socket ends whatever is pending on it, in every layer above.
  error_code ignored;
  if (stack_->tcp) stack_->tcp->close(ignored);
  if (stack_->udp) stack_->udp->close(ignored);
}

// Shuts down the receiving half of the TCP socket itself, beneath any TLS layer; the sending half
// stays open.
util::MaybeError LoggedConn::CloseRead() {
  if (closed_.load()) return util::Error(make_error_code(Errc::closed));
  if (!stack_->tcp) return util::Error("CloseRead needs a TCP connection");
  error_code ec;
  stack_->tcp->shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
  if (ec) {
    return util::Error(
        ec, util::Sprintf("close tcp %s->%s: %s", local_, remote_, SystemErrorText(ec)));
  }
  return std::nullopt;
}

util::MaybeError LoggedConn::SetDeadline(Clock::time_point t) {
  if (closed_.load()) return util::Error(make_error_code(Errc::closed));
  deadlines_->Set(Direction::read, t);
  deadlines_->Set(Direction::write, t);
  return std::nullopt;
}

util::MaybeError LoggedConn::SetReadDeadline(Clock::time_point t) {
  if (closed_.load()) return util::Error(make_error_code(Errc::closed));
  deadlines_->Set(Direction::read, t);
  return std::nullopt;
}

util::MaybeError LoggedConn::SetWriteDeadline(Clock::time_point t) {
  if (closed_.load()) return util::Error(make_error_code(Errc::closed));
  deadlines_->Set(Direction::write, t);
  return std::nullopt;
}

util::MaybeError LoggedConn::SetIdleLimit(Clock::duration limit) {
  if (closed_.load()) return util::Error(make_error_code(Errc::closed));
  deadlines_->SetIdleLimit(limit);
  return std::nullopt;
}

// The id is written in hexadecimal: type "ctl" with id 255 gives "ctl:ff".
std::string LoggedConn::Id() const { return util::Sprintf("%s:%x", type_, id_); }

// The number stays the same, so log lines from before and after can be matched. Prefixes added
// through AddLogPrefix are cleared too, and the caller must add them again.
void LoggedConn::SetType(std::string_view type) {
  const std::string oldId = Id();
  type_ = type;
  logger_.ClearLogPrefixes();
  logger_.AddLogPrefix(Id());
  Info("Renamed connection %s", oldId);
}

void LoggedConn::StartTLS(std::shared_ptr<const TlsConfig> config) {
  layerTls(std::move(config), true);
}

void LoggedConn::ServTls(std::shared_ptr<const TlsConfig> config) {
  layerTls(std::move(config), false);
}

void LoggedConn::layerTls(std::shared_ptr<const TlsConfig> config, bool client) {
  if (stack_->udp) throw std::logic_error("TLS over a UDP connection");
  if (!config || !config->context) throw std::invalid_argument("TLS layer without a context");
  // What the connection has buffered already belongs to the new layer.
  std::string buffered(readBuffer_.data() + begin_, end_ - begin_);
  begin_ = end_ = 0;
  dropBuffer();
  if (!stack_->tls) stack_->tls = std::make_unique<TlsStream>(*stack_->tcp);
  stack_->tls->AddLayer(std::move(config), client, std::move(buffered));
  handshake_ = Handshake::none;
  handshakeError_ = {};
}

}  // namespace kelvo::conn
