#include "conn/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "conn/error_text.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// An address of several gets its share of the time left, but not less than this: a first address
// that drops SYNs (an IPv6 route to nowhere) must not take the whole dial from the next one.
constexpr Clock::duration kSaneAttempt = std::chrono::seconds(2);

Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point deadline,
                                  std::size_t addresses_left) {
  const Clock::duration left = deadline - now;
  const Clock::duration share = left / static_cast<Clock::rep>(addresses_left);
  return now + (share < kSaneAttempt ? std::min(left, kSaneAttempt) : share);
}

// Sets one integer option unless the socket's own value (the system's default) is already lower.
void atMost(int fd, int level, int name, int ours) {
  int current = 0;
  socklen_t size = sizeof current;
  if (getsockopt(fd, level, name, &current, &size) == 0 && current > 0 && current <= ours) return;
  setsockopt(fd, level, name, &ours, sizeof ours);
}

// Failures are ignored: a socket without keep-alive still works, as every socket did before.
void keepAlive(asio::ip::tcp::socket& socket, const KeepAlive& k) {
  const int fd = socket.native_handle();
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  atMost(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()));
  atMost(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()));
  atMost(fd, IPPROTO_TCP, TCP_KEEPCNT, k.probes);
}

template <class Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// "1.2.3.4:80" or "[::1]:80": the endpoint itself, with no trip to the resolver's thread (every
// local connection of a tunnel is dialled this way, on the path to its first byte).
template <class Protocol>
std::optional<typename Protocol::endpoint> literalEndpoint(const std::string& host,
                                                           const std::string& port) {
  error_code not_an_ip;
  const auto ip = asio::ip::make_address(host, not_an_ip);
  if (not_an_ip) return std::nullopt;
  unsigned number = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc{} || end != port.data() + port.size() || number > 65535) return std::nullopt;
  return typename Protocol::endpoint(ip, static_cast<unsigned short>(number));
}

// Resolves "host:port" with the texts of a failed dial: "dial tcp: address x: missing port in
// address", "dial tcp: lookup nowhere.invalid: no such host".
template <class Protocol>
asio::awaitable<std::expected<Endpoints<Protocol>, util::Error>> resolve(
    asio::any_io_executor executor, const std::string& network, const std::string& address,
    Clock::time_point deadline) {
  auto split = util::SplitHostPort(address);
  if (!split) co_return std::unexpected(util::Errorf("dial %s: %s", network, split.error()));
  const auto& [host, port] = *split;
  if (auto literal = literalEndpoint<Protocol>(host, port)) co_return Endpoints<Protocol>{*literal};
  typename Protocol::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  // The lookup itself may go on in the resolver's thread; its answer is dropped.
  auto outcome =
      co_await (resolver.async_resolve(host, port, kNoThrow) || timer.async_wait(kNoThrow));
  if (outcome.index() == 1) {
    co_return std::unexpected(util::Errorf("dial %s: lookup %s: i/o timeout", network, host));
  }
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec == asio::error::service_not_found) {
    co_return std::unexpected(
        util::Errorf("dial %s: lookup %s/%s: unknown port", network, network, port));
  }
  if (ec) {
    co_return std::unexpected(
        util::Errorf("dial %s: lookup %s: %s", network, host, SystemErrorText(ec)));
  }
  Endpoints<Protocol> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Connects a socket to the first address of `address` that answers before `deadline`; the first
// failure is the one reported.
template <class Protocol>
asio::awaitable<std::expected<typename Protocol::socket, util::Error>> connect(
    asio::any_io_executor executor, const std::string& network, const std::string& address,
    Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto endpoints = co_await resolve<Protocol>(executor, network, address, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  std::optional<util::Error> first_error;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const auto& endpoint = (*endpoints)[i];
    const Addr remote{network, endpoint.address(), endpoint.port()};
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (!first_error) first_error = util::Errorf("dial %s %s: i/o timeout", network, remote);
      break;
    }
    typename Protocol::socket socket(executor);
    asio::steady_timer timer(executor, attemptDeadline(now, deadline, endpoints->size() - i));
    const auto outcome =
        co_await (socket.async_connect(endpoint, kNoThrow) || timer.async_wait(kNoThrow));
    const bool timed_out = outcome.index() == 1;
    const error_code ec = timed_out ? error_code{} : std::get<0>(std::get<0>(outcome));
    if (!timed_out && !ec) co_return socket;
    if (first_error) continue;
    if (timed_out) {
      first_error = util::Errorf("dial %s %s: i/o timeout", network, remote);
    } else {
      first_error = util::Errorf("dial %s %s: connect: %s", network, remote, SystemErrorText(ec));
    }
  }
  if (!first_error) first_error = util::Errorf("dial %s %s: no addresses", network, address);
  co_return std::unexpected(std::move(*first_error));
}

}  // namespace

asio::awaitable<DialResult> Dial(asio::any_io_executor executor, std::string address,
                                 std::string type, std::shared_ptr<const TlsConfig> tls,
                                 Clock::duration timeout) {
  auto socket = co_await connect<asio::ip::tcp>(executor, "tcp", address, timeout);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  keepAlive(*socket, kKeepAlive);
  auto conn = LoggedConn::WrapTcp(std::move(*socket), type);
  conn->Debug("New connection to: %v", conn->RemoteAddr());
  if (tls) conn->StartTLS(std::move(tls));
  co_return conn;
}

asio::awaitable<DialResult> DialUdp(asio::any_io_executor executor, std::string address,
                                    std::string type, Clock::duration timeout) {
  auto socket = co_await connect<asio::ip::udp>(executor, "udp", address, timeout);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return LoggedConn::WrapUdp(std::move(*socket), type);
}

}  // namespace kelvo::conn
