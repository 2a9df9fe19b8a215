/*
 * Watches over one connection with a single coroutine and a single timer that serves two periodic
 * ticks: one sends pings, the other compares the last pong with the last ping. Pong times come in
 * through the shared atomic. Whichever way the coroutine ends, closeCtl closes the connection.
 */
#include "client/heartbeat.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/close_on_exit.hpp"
#include "msg/framed_conn.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

namespace {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime fromNanos(std::int64_t nanos) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanos)));
}

std::int64_t toNanos(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

asio::awaitable<void> Heartbeat(std::shared_ptr<msg::FramedConn> ctl,
                                std::shared_ptr<PongTime> lastPong, HeartbeatTiming timing,
                                std::shared_ptr<const log::Logger> log) {
  const conn::CloseOnExit closeCtl(ctl->Ptr());

  // No pong is awaited before the first ping.
  std::int64_t lastPing = lastPong->load() - std::chrono::nanoseconds(std::chrono::seconds(1)).count();

  // Both periodic ticks are kept on the monotonic clock; the ping and pong times themselves are
  // wall-clock times, as they are logged.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto nextPing = start + timing.pingInterval;
  auto nextCheck = start + timing.checkPeriod;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    // Sleeps until the nearer tick. Each tick advances by its own period, not from now, so late
    // wake-ups do not add up. When both are due, as at 20 s by default, the check goes first.
    timer.expires_at(std::min(nextPing, nextCheck));
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Clock::now();

    if (now >= nextCheck) {
      nextCheck += timing.checkPeriod;
      const std::int64_t pong = lastPong->load();
      const bool awaited = pong < lastPing;
      const auto sincePing = std::chrono::system_clock::now() - fromNanos(lastPing);
      // Each ping restarts this measure, so maxPongLatency must stay below pingInterval, as 15 s
      // against 20 s, for the limit to be reached. A ping sent at 20 s and left unanswered ends
      // the watch at about 35 or 36 s.
      if (awaited && sincePing > timing.maxPongLatency) {
        log->Info("Last ping: %v, Last pong: %v", fromNanos(lastPing), fromNanos(pong));
        log->Info("Connection stale, haven't gotten PongMsg in %d seconds",
             std::chrono::duration_cast<std::chrono::seconds>(sincePing).count());
        co_return;
      }
    }
    if (now >= nextPing) {
      nextPing += timing.pingInterval;
      msg::Ping ping;
      if (auto err = co_await ctl->WriteMsg(ping)) {
        ctl->Conn().Debug("Got error %v when writing PingMsg", *err);
        co_return;
      }
      lastPing = toNanos(std::chrono::system_clock::now());
    }
  }
}

}  // namespace kelvo::client
