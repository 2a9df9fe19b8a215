#include "conn/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "conn/cancellation_route.hpp"
#include "conn/error_text.hpp"
#include "conn/errors.hpp"
#include "conn/resolver.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An address of several gets its share of the time left, but not less than this: a first address
// that drops SYNs (an IPv6 route to nowhere) must not take the whole dial from the next one.
constexpr Clock::duration kSaneAttempt = std::chrono::seconds(2);

Clock::time_point attemptUntil(Clock::time_point now, Clock::time_point deadline,
                                  std::size_t addressesLeft) {
  const Clock::duration left = deadline - now;
  const Clock::duration share = left / static_cast<Clock::rep>(addressesLeft);
  return now + (share < kSaneAttempt ? std::min(left, kSaneAttempt) : share);
}

struct IntOption {
  int level;
  int name;
  int value;
};

// The options that make a socket's keep-alive ours: each value the system's default (that of a
// fresh socket) leaves longer than ours. The defaults belong to the network namespace, which the
// process keeps, so the first dialled socket settles them for all.
std::vector<IntOption> keepAliveOptions(int fd) {
  std::vector<IntOption> options{{SOL_SOCKET, SO_KEEPALIVE, 1}};
  const IntOption ours[] = {
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAlive.idle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAlive.interval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepAlive.probes},
  };
  for (const IntOption& option : ours) {
    int current = 0;
    socklen_t size = sizeof current;
    const bool known = getsockopt(fd, option.level, option.name, &current, &size) == 0;
    if (!known || current <= 0 || current > option.value) options.push_back(option);
  }
  return options;
}

// Failures are ignored: a socket without keep-alive still works, as every socket did before.
void keepAlive(asio::ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  static const std::vector<IntOption> options = keepAliveOptions(fd);
  for (const IntOption& option : options) {
    setsockopt(fd, option.level, option.name, &option.value, sizeof option.value);
  }
}

// Cancels the operation awaited with Token() once `deadline` passes. The timer's handler may run
// after the operation is over (its wait had already ended), so what it touches is shared, and it
// does nothing once Over() was called. Runs on the strand of the awaiting coroutine.
class AttemptDeadline {
 public:
  AttemptDeadline(const asio::any_io_executor& strand, Clock::time_point deadline)
      : timer_(strand, deadline), shared_(std::make_shared<Shared>()) {
    timer_.async_wait([shared = shared_](const error_code& ec) {
      if (ec || shared->over) return;
      shared->fired = true;
      shared->signal.emit(asio::cancellation_type::terminal);
    });
  }
  ~AttemptDeadline() { Over(); }
  AttemptDeadline(const AttemptDeadline&) = delete;
  AttemptDeadline& operator=(const AttemptDeadline&) = delete;

  asio::cancellation_signal& Signal() { return shared_->signal; }
  void Over() {
    shared_->over = true;
    timer_.cancel();
  }
  bool Fired() const { return shared_->fired; }

 private:
  struct Shared {
    asio::cancellation_signal signal;
    bool over = false;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
};

template <class Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// "1.2.3.4:80" or "[::1]:80": the endpoint itself, with no lookup at all (every
// local connection of a tunnel is dialled this way, on the path to its first byte).
template <class Protocol>
std::optional<typename Protocol::endpoint> literalEndpoint(const std::string& host,
                                                           const std::string& port) {
  error_code notAnIp;
  const auto ip = asio::ip::make_address(host, notAnIp);
  if (notAnIp) return std::nullopt;
  unsigned number = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc{} || end != port.data() + port.size() || number > 65535) return std::nullopt;
  return typename Protocol::endpoint(ip, static_cast<unsigned short>(number));
}

// Resolves "host:port" with the texts of a failed dial: "dial tcp: address x: missing port in
// address", "dial tcp: lookup nowhere.invalid: no such host". A name's lookup shares the dial's
// deadline and is cancelled with it.
template <class Protocol>
asio::awaitable<std::expected<Endpoints<Protocol>, util::Error>> resolve(
    asio::any_io_executor executor, const std::string& network, const std::string& address,
    Clock::time_point deadline, AddressCache* cache) {
  auto split = util::SplitHostPort(address);
  if (!split) co_return std::unexpected(util::Errorf("dial %s: %s", network, split.error()));
  const auto& [host, port] = *split;
  if (auto literal = literalEndpoint<Protocol>(host, port)) co_return Endpoints<Protocol>{*literal};
  const auto convert = [](const AddressCache::Endpoints& found) {
    Endpoints<Protocol> endpoints;
    for (const auto& entry : found) endpoints.emplace_back(entry.address(), entry.port());
    return endpoints;
  };
  if (cache) {
    if (auto kept = cache->Get(address)) co_return convert(*kept);
  }
  // Named, not a temporary: GCC 12 destroys an aggregate temporary argument of a coroutine twice.
  LookupQuery query{host, port, std::is_same_v<Protocol, asio::ip::udp>, {}};
  auto found = co_await Lookup(executor, std::move(query), deadline);
  if (!found) {
    const error_code ec = found.error();
    if (ec == Errc::timeout || ec == asio::error::operation_aborted) {
      co_return std::unexpected(util::Error(
          Errc::timeout, util::Sprintf("dial %s: lookup %s: i/o timeout", network, host)));
    }
    if (IsUnknownService(ec)) {
      co_return std::unexpected(util::Error(
          ec, util::Sprintf("dial %s: lookup %s/%s: unknown port", network, network, port)));
    }
    co_return std::unexpected(
        util::Error(ec, util::Sprintf("dial %s: lookup %s: %s", network, host, ec.message())));
  }
  if (cache) cache->Put(address, *found);
  co_return convert(*found);
}

util::Error timeoutError(const std::string& network, const Addr& remote) {
  return util::Error(Errc::timeout, util::Sprintf("dial %s %s: i/o timeout", network, remote));
}

// Connects a socket to the first address of `address` that answers before `deadline`; the first
// failure is the one reported.
template <class Protocol>
asio::awaitable<std::expected<typename Protocol::socket, util::Error>> connect(
    asio::any_io_executor executor, const std::string& network, const std::string& address,
    Clock::duration timeout, AddressCache* cache) {
  const Clock::time_point deadline = Clock::now() + timeout;
  auto endpoints = co_await resolve<Protocol>(executor, network, address, deadline, cache);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  std::optional<util::Error> firstError;
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    const auto& endpoint = (*endpoints)[i];
    const Addr remote{network, endpoint.address(), endpoint.port()};
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (!firstError) firstError = timeoutError(network, remote);
      break;
    }
    typename Protocol::socket socket(executor);
    AttemptDeadline attempt(executor, attemptUntil(now, deadline, endpoints->size() - i));
    CancellationRoute route(co_await asio::this_coro::cancellation_state, attempt.Signal());
    const auto [ec] = co_await socket.async_connect(endpoint, route.Token());
    attempt.Over();
    const bool timedOut = attempt.Fired();
    if (!ec) co_return socket;
    if (firstError) continue;
    if (timedOut) {
      firstError = timeoutError(network, remote);
    } else {
      firstError = util::Error(
          ec, util::Sprintf("dial %s %s: connect: %s", network, remote, SystemErrorText(ec)));
    }
  }
  if (!firstError) firstError = util::Errorf("dial %s %s: no addresses", network, address);
  // Addresses that none answered are asked for again next time.
  if (cache) cache->Forget(address);
  co_return std::unexpected(std::move(*firstError));
}

}  // namespace

asio::awaitable<DialResult> Dial(asio::any_io_executor executor, std::string address,
                                 std::string type, std::shared_ptr<const TlsConfig> tls,
                                 Clock::duration timeout, AddressCache* cache) {
  auto socket = co_await connect<asio::ip::tcp>(executor, "tcp", address, timeout, cache);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  keepAlive(*socket);
  auto conn = LoggedConn::WrapTcp(std::move(*socket), type);
  conn->Debug("New connection to: %v", conn->RemoteAddr());
  if (tls) conn->StartTLS(std::move(tls));
  co_return conn;
}

asio::awaitable<DialResult> DialUdp(asio::any_io_executor executor, std::string address,
                                    std::string type, Clock::duration timeout) {
  auto socket = co_await connect<asio::ip::udp>(executor, "udp", address, timeout, nullptr);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return LoggedConn::WrapUdp(std::move(*socket), type);
}

}  // namespace kelvo::conn
