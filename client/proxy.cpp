#include "client/proxy.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "client/bad_gateway.hpp"
#include "client/handshake.hpp"
#include "client/join.hpp"
#include "client/process_udp.hpp"
#include "conn/close_on_exit.hpp"
#include "conn/dial.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

namespace {

// Counts the proxy tasks. glibc keeps what a burst of connections freed for the next burst, so a
// client that once carried a thousand connections would hold their memory for good; when the
// tasks fall to a quarter of a large peak, the freed memory goes back to the system. Made first
// in a task, so it ends after the task's connections are let go.
class ProxyCount {
 public:
  ProxyCount() {
    const std::size_t n = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
    }
  }
  ~ProxyCount() {
    const std::size_t n = open_.fetch_sub(1, std::memory_order_relaxed) - 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    if (peak < kTrimPeak || n > peak / 4) return;
    // One of the tasks ending now does the trim.
    if (peak_.compare_exchange_strong(peak, n, std::memory_order_relaxed)) malloc_trim(0);
  }
  ProxyCount(const ProxyCount&) = delete;
  ProxyCount& operator=(const ProxyCount&) = delete;

 private:
  static constexpr std::size_t kTrimPeak = 64;
  static inline std::atomic<std::size_t> open_{0};
  static inline std::atomic<std::size_t> peak_{0};
};

// Counts one while it lives, on every way out.
class CountWhile {
 public:
  explicit CountWhile(util::Counter& counter) : counter_(counter) { counter_.Inc(1); }
  ~CountWhile() { counter_.Dec(1); }
  CountWhile(const CountWhile&) = delete;
  CountWhile& operator=(const CountWhile&) = delete;

 private:
  util::Counter& counter_;
};

// Tells the host once, on every way out, that its proxy connection no longer waits for StartProxy.
class WaitingForStart {
 public:
  explicit WaitingForStart(ProxyHost& host) : host_(&host) {}
  ~WaitingForStart() { Done(); }
  WaitingForStart(const WaitingForStart&) = delete;
  WaitingForStart& operator=(const WaitingForStart&) = delete;

  void Done() {
    if (host_ != nullptr) std::exchange(host_, nullptr)->DoneWaiting();
  }

 private:
  ProxyHost* host_;
};

// The client's own share of a public connection's first bytes, from StartProxy on: the local
// dial, the views' notification, then the first write each way (-1: none).
void logSetUp(conn::Conn& pxy, std::chrono::steady_clock::time_point start,
              std::chrono::steady_clock::time_point connected,
              std::chrono::steady_clock::time_point notified, const FirstWrites& first) {
  const auto micros = [start](std::chrono::steady_clock::time_point t) -> std::int64_t {
    if (t == std::chrono::steady_clock::time_point{}) return -1;
    return std::chrono::duration_cast<std::chrono::microseconds>(t - start).count();
  };
  pxy.Debug("Set-up after StartProxy: local connected in %dus, views notified in %dus, "
            "first bytes to local in %dus, to server in %dus",
            micros(connected), micros(notified), micros(first.intoA), micros(first.intoB));
}

constexpr auto kTunnelGrace = std::chrono::seconds(2);
constexpr auto kTunnelPoll = std::chrono::milliseconds(20);

// Joins `pxy` to a new connection to the tunnel's local service.
asio::awaitable<void> startPrivateConnection(std::shared_ptr<ProxyHost> hostPtr, conn::ConnPtr pxy,
                                             mvc::Tunnel tunnel, std::string clientAddr) {
  ProxyHost& host = *hostPtr;
  const conn::CloseOnExit closePxy(pxy);
  const ClientMetrics& metrics = host.Metrics();
  using Clock = std::chrono::steady_clock;

  const auto dialStart = Clock::now();
  auto dialed = co_await conn::Dial(co_await asio::this_coro::executor, tunnel.LocalAddr, "prv",
                                    nullptr);
  if (!dialed) {
    pxy->Warn("Failed to open private leg %s: %v", tunnel.LocalAddr, dialed.error());
    if (const auto http = std::dynamic_pointer_cast<proto::Http>(tunnel.Protocol)) {
      const mvc::ConnectionContext context{tunnel, clientAddr};
      co_await AnswerBadGateway(pxy, context, *http);
    }
    co_return;
  }
  conn::ConnPtr local = *dialed;
  const conn::CloseOnExit closeLocal(local);

  const auto connected = Clock::now();
  metrics.proxySetupTimer->Update(connected - dialStart);
  metrics.connMeter->Mark(1);
  // The views hear of the connection from a task of its own, which runs once the pair waits for
  // its first bytes: the hand-off waits for the broadcast's thread, which must not come between
  // the local dial and the public user's first bytes.
  // (The executor in a local of its own: GCC 12 destroys the temporaries of an expression that
  // holds a co_await twice.)
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  host.Controller().Go([hostPtr] { return hostPtr->Update(); }, executor);

  const auto joinStart = Clock::now();
  mvc::ConnectionContext context{tunnel, clientAddr};
  conn::ConnPtr wrapped = tunnel.Protocol->WrapConn(local, context);
  FirstWrites first;
  std::pair<std::int64_t, std::int64_t> carried;
  {
    const CountWhile open(*metrics.connectionsOpen);
    carried = co_await clientJoin(wrapped, pxy, &first);
  }
  const auto [bytesIn, bytesOut] = carried;
  logSetUp(*pxy, dialStart, connected, joinStart, first);
  metrics.connTimer->Update(Clock::now() - joinStart);
  metrics.bytesIn->Update(bytesIn);
  metrics.bytesOut->Update(bytesOut);
  metrics.bytesInCount->Inc(bytesIn);
  metrics.bytesOutCount->Inc(bytesOut);

  co_await host.Update();
}

}  // namespace

asio::awaitable<void> Proxy(std::shared_ptr<ProxyHost> host,
                            std::shared_ptr<ProxyPlacement::Claim> claim) {
  const ProxyCount counted;
  WaitingForStart waiting(*host);
  auto [pxy, dialError] = co_await host->DialServer("pxy");
  if (dialError) {
    log::Error("Failed to establish proxy connection: %v", *dialError);
    co_return;
  }
  const conn::CloseOnExit closePxy(pxy);

  if (auto err = co_await RegisterProxy(*pxy, host->ClientId(), host->ServerAddr())) {
    pxy->Error("Failed to write RegProxy: %v", *err);
    co_return;
  }

  std::expected<msg::StartProxy, util::Error> start;
  {
    const CountWhile idle(*host->Metrics().proxiesIdle);
    start = co_await AwaitStartProxy(*pxy);
  }
  waiting.Done();
  if (claim) claim->Working();
  if (!start) {
    pxy->Error("Server failed to write StartProxy: %v", start.error());
    co_return;
  }

  auto tunnel = host->FindTunnel(start->Url);
  // A StartProxy can overtake the NewTunnel it belongs to: the server writes them on two
  // connections, and right after a reconnect it may start a proxy connection of the previous
  // session the moment it has announced the tunnels. A miss waits a moment for the announcement
  // instead of turning the public user away.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (auto waited = std::chrono::steady_clock::duration::zero(); !tunnel && waited < kTunnelGrace;
       waited += kTunnelPoll) {
    pause.expires_after(kTunnelPoll);
    co_await pause.async_wait(asio::use_awaitable);
    tunnel = host->FindTunnel(start->Url);
  }
  if (!tunnel) {
    pxy->Error("Couldn't find tunnel for proxy: %s", start->Url);
    co_return;
  }

  if (start->ConnectionProtocol == "udp") {
    co_await StartUdpConnection(pxy, *tunnel, host->Controller());
    co_return;
  }
  co_await startPrivateConnection(host, pxy, *tunnel, start->ClientAddr);
}

}  // namespace kelvo::client
