#include "conn/tls_stream.hpp"

#include <stdexcept>
#include <utility>

#include "conn/cancellation_route.hpp"
#include "conn/tls_layer.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp::socket;

namespace {

// The most application data one TLS record carries.
constexpr std::size_t kMaxRecordData = 16 * 1024;

}  // namespace

TlsStream::TlsStream(Tcp& socket) : socket_(socket), bottom_(socket) {}

TlsStream::~TlsStream() = default;

void TlsStream::AddLayer(std::shared_ptr<const TlsConfig> config, bool client,
                         std::string prefix) {
  if (!layers_[0]) {
    layers_[0] = std::make_unique<TlsLayer>(std::move(config), client, bottom_, std::move(prefix));
  } else if (!layers_[1]) {
    layers_[1] =
        std::make_unique<TlsLayer>(std::move(config), client, *layers_[0], std::move(prefix));
  } else {
    throw std::logic_error("a third TLS layer");
  }
}

TlsLayer& TlsStream::top() const { return layers_[1] ? *layers_[1] : *layers_[0]; }

std::size_t TlsStream::Pending() const { return layers_[0] ? top().Pending() : 0; }

bool TlsStream::Resumed() const { return layers_[0] && top().Resumed(); }

void TlsStream::SendCloseNotify() {
  if (layers_[1]) layers_[1]->Shutdown();
  if (layers_[0]) layers_[0]->Shutdown();
  if (bottom_.Pending() > 0) bottom_.Flush();
}

// `op` makes one non-blocking attempt and says what it waits for; it is called again once the
// socket is ready, until it waits no more. Records it left in the stash go out as far as the
// socket takes them at once (a step waiting for room sends them itself when it has room). With
// Flush::all the operation is done only when they have all gone; with Flush::some the rest goes
// with the next write, so a read that has its bytes never waits for room to send.
template <class Op>
TlsStep TlsStream::attempt(Op& op, Flush flush) {
  TlsStep step = op();
  if (bottom_.Pending() > 0 && step.wait != TlsWait::write) {
    const TlsStep flushed = bottom_.Flush();
    if (flush == Flush::all && !step.ec && (flushed.ec || flushed.wait != TlsWait::none)) {
      step = TlsStep{step.n, flushed.ec, flushed.wait};
    }
  }
  return step;
}

template <class Op>
asio::awaitable<TlsStep> TlsStream::drive(Op op, Flush flush, TlsStep step,
                                          CancellationRoute& route) {
  for (;;) {
    if (step.ec || step.wait == TlsWait::none) co_return step;
    if (step.wait == TlsWait::read && bottom_.Quiet()) {
      // The reactor reads for us once there is something; the layer reads it from the inbox.
      const std::span<char> inbox = bottom_.Inbox();
      auto [ec, n] =
          co_await socket_.async_receive(asio::buffer(inbox.data(), inbox.size()), route.Token());
      if (ec == asio::error::operation_aborted) co_return TlsStep{step.n, ec, {}};
      bottom_.Received(n, ec);
    } else {
      auto [ec] = co_await socket_.async_wait(
          step.wait == TlsWait::write ? Tcp::wait_write : Tcp::wait_read, route.Token());
      if (ec) co_return TlsStep{step.n, ec, {}};
    }
    step = attempt(op, flush);
  }
}

asio::awaitable<TlsStep> TlsStream::Handshake(CancellationRoute& route) {
  auto op = [this] {
    for (const auto& layer : layers_) {
      if (!layer) break;
      const TlsStep step = layer->Handshake();
      if (step.ec || step.wait != TlsWait::none) return step;
    }
    return TlsStep{};
  };
  const TlsStep first = attempt(op, Flush::all);
  return drive(std::move(op), Flush::all, first, route);
}

// OpenSSL holds the rest of a record; it decrypts straight into the caller's buffer.
TlsStep TlsStream::ReadSome(std::span<char> into) {
  auto op = [this, into] { return top().ReadSome(into); };
  return attempt(op, Flush::some);
}

asio::awaitable<TlsStep> TlsStream::Read(std::span<char> into, TlsStep tried,
                                         CancellationRoute& route) {
  return drive([this, into] { return top().ReadSome(into); }, Flush::some, tried, route);
}

asio::awaitable<TlsStep> TlsStream::Write(std::span<const char> data, CancellationRoute& route) {
  auto op = [this, data, sent = std::size_t{0}]() mutable {
    while (sent < data.size()) {
      // A record holds at most 16 KiB: when more is left than that, another record follows.
      bottom_.SetMore(data.size() - sent > kMaxRecordData);
      const TlsStep step = top().WriteSome(data.subspan(sent));
      bottom_.SetMore(false);
      sent += step.n;
      if (step.ec || step.wait != TlsWait::none) return TlsStep{sent, step.ec, step.wait};
    }
    return TlsStep{sent, {}, {}};
  };
  const TlsStep first = attempt(op, Flush::all);
  return drive(std::move(op), Flush::all, first, route);
}

}  // namespace kelvo::conn
