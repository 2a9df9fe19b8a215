#include "devserver/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <span>
#include <utility>
#include <variant>
#include <memory>

#include "conn/errors.hpp"
#include "util/gate.hpp"
#include "util/no_throw.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// One buffer per direction for the relay's whole life, left unfilled: the pages of a connection
// that carries little are never touched.
constexpr std::size_t kBufferSize = 64 * 1024;
// How long the public peer has to take our end before its connection is closed anyway.
constexpr std::chrono::seconds kLinger{5};

asio::awaitable<void> relayStream(ProxyLink link, std::unique_ptr<PublicConn> pub,
                                  std::string head) {
  // Both connections on one thread: a byte crossing the devserver wakes no other one.
  if (const auto ec = pub->MoveTo(link.conn.get_executor())) {
    pub->Info("Public connection stays on its own thread: %s", ec.message());
  }
  Relay relay(std::move(link), *pub);
  co_await relay.Run(std::move(head));
}

}  // namespace

Relay::Relay(ProxyLink proxy, PublicConn& pub) : proxy_(std::move(proxy)), pub_(pub) {}

asio::awaitable<void> Relay::Run(std::string head) {
  // The first direction to end ends the other one (cancelled), except for the public peer's
  // end of sending, after which toClient only waits.
  const auto first = co_await (toPublic() || toClient(std::move(head)));
  proxy_.conn.Close();
  const bool clientFinished = first.index() == 0 && std::get<0>(first) == End::finished;
  if (clientFinished) {
    co_await pub_.LingeringClose(kLinger);
  } else {
    pub_.Close();
  }
  pub_.Info("Relay ended: %d bytes to the public side, %d bytes to the client", toPublic_,
            toClient_);
}

// The client ends by closing its whole connection (it does not half-close), so the end of its
// stream ends the relay.
asio::awaitable<Relay::End> Relay::toPublic() {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    const conn::IoResult got = co_await proxy_.conn.Read(std::span(buffer.get(), kBufferSize));
    if (got.n > 0) {
      const conn::IoResult put = co_await pub_.Write(std::span(buffer.get(), got.n));
      if (put.ec) co_return ended(put.ec, "writing to the public side");
      toPublic_ += got.n;
    }
    if (got.ec) co_return ended(got.ec, "reading from the client");
  }
}

asio::awaitable<Relay::End> Relay::toClient(std::string head) {
  if (!head.empty()) {
    const conn::IoResult put = co_await proxy_.conn.Write(head);
    if (put.ec) co_return ended(put.ec, "writing to the client");
    toClient_ += head.size();
  }
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    const conn::IoResult got = co_await pub_.Read(std::span(buffer.get(), kBufferSize));
    if (got.ec == conn::Errc::eof) break;
    if (got.ec) co_return ended(got.ec, "reading from the public side");
    const conn::IoResult put = co_await proxy_.conn.Write(std::span(buffer.get(), got.n));
    if (put.ec) co_return ended(put.ec, "writing to the client");
    toClient_ += got.n;
  }
  // The public peer has said all it will; the client hears that end, and its answer may still
  // be on its way.
  pub_.Info("Public side finished sending; shutting down the client's side for writing");
  proxy_.shutdownWrite();
  // Nothing opens this gate: the wait ends when the other direction finishes and the race
  // cancels this one.
  util::Gate forever(co_await asio::this_coro::executor);
  co_await forever.Wait(util::kNoThrow);
  co_return End::cancelled;
}

Relay::End Relay::ended(const boost::system::error_code& ec, const char* doing) const {
  if (ec == conn::Errc::eof) return End::finished;
  if (ec == asio::error::operation_aborted || ec == conn::Errc::closed) return End::cancelled;
  pub_.Info("Relay failed %s: %s", doing, ec.message());
  return End::failed;
}

ProxyJob StreamJob(std::string url, std::unique_ptr<PublicConn> pub, std::string head) {
  ProxyJob job;
  job.start.Url = std::move(url);
  job.start.ClientAddr = pub->Peer();
  job.start.ConnectionProtocol = "tcp";
  job.run = [pub = std::move(pub), head = std::move(head)](ProxyLink link) mutable {
    return relayStream(std::move(link), std::move(pub), std::move(head));
  };
  return job;
}

}  // namespace kelvo::devserver
