#include "devserver/tcp_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <chrono>
#include <utility>

#include "conn/addr.hpp"
#include "log/logger.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"
#include "util/no_throw.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::expected<tcp::endpoint, util::Error> TcpEndpoint(const std::string& address) {
  auto parts = util::SplitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  const auto& [host, portText] = *parts;
  std::uint16_t port = 0;
  const auto [end, parseError] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // "80x" stops short of the end, "65536" does not fit 16 bits and an empty port has no digits;
  // all three are refused.
  if (parseError != std::errc() || end != portText.data() + portText.size()) {
    return std::unexpected(util::Errorf("address %s: invalid port", address));
  }
  if (host.empty()) return tcp::endpoint(tcp::v4(), port);
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, port);

  // The synchronous resolve blocks the calling thread and needs nobody to run this context.
  asio::io_context lookup;
  tcp::resolver resolver(lookup);
  const auto found = resolver.resolve(host, portText, ec);
  if (ec || found.empty()) {
    return std::unexpected(
        util::Error(ec, util::Sprintf("address %s: %s", address, ec ? ec.message() : "not found")));
  }
  return found.begin()->endpoint();
}

std::expected<std::shared_ptr<TcpListener>, util::Error> TcpListener::Bind(
    ContextPool& pool, const std::string& address, std::string name, ContextPool::Lane lane) {
  const auto endpoint = TcpEndpoint(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  tcp::acceptor acceptor(asio::make_strand(pool.Next()));
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(
        util::Error(ec, util::Sprintf("%s: listen tcp %s: %s", name, address, ec.message())));
  return std::make_shared<TcpListener>(pool, std::move(acceptor), std::move(name), lane);
}

TcpListener::TcpListener(ContextPool& pool, tcp::acceptor acceptor, std::string name,
                         ContextPool::Lane lane)
    : pool_(pool), lane_(lane), acceptor_(std::move(acceptor)), name_(std::move(name)) {
  error_code ec;
  const auto local = acceptor_.local_endpoint(ec);
  if (!ec) {
    port_ = local.port();
    addr_ = conn::Addr{"tcp", local.address(), port_}.String();
  }
}

void TcpListener::Start(Handler handler) {
  log::Info("%s listening on %s", name_, addr_);
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this(), std::move(handler)),
                 asio::detached);
}

void TcpListener::Stop() {
  // An acceptor must not be used from two threads at once, so the close is queued on its strand;
  // self keeps the listener alive until it has run.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> TcpListener::acceptLoop(std::shared_ptr<TcpListener> self, Handler handler) {
  for (;;) {
    const asio::any_io_executor strand = asio::make_strand(self->pool_.Next(self->lane_));
    auto [ec, socket] =
        co_await self->acceptor_.async_accept(strand, util::kNoThrow);
    if (!self->acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      log::Error("%s: accept: %s", self->name_, ec.message());
      asio::steady_timer pause(self->acceptor_.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(util::kNoThrow);
      continue;
    }
    handler(std::move(socket));
  }
}

}  // namespace kelvo::devserver
