#include "conn/deadlines.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <ctime>
#include <limits>

namespace kelvo::conn {

namespace {

constexpr Clock::rep kNone = 0;
constexpr Clock::rep kNoWait = std::numeric_limits<Clock::rep>::max();
// After Stop every deadline counts as "not earlier", so setters never reach the timer again.
constexpr Clock::rep kStopped = std::numeric_limits<Clock::rep>::min();

// How far ahead of the coarse time a deadline must be to count as not passed without a precise
// look: well beyond the tick.
constexpr Clock::duration kCoarseMargin = std::chrono::milliseconds(50);

}  // namespace

Clock::time_point CoarseNow() noexcept {
  timespec ts{};
  // Same clock as steady_clock (CLOCK_MONOTONIC), read at tick resolution.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

Deadlines::Deadlines(const boost::asio::any_io_executor& strand)
    : strand_(strand), timer_(strand), wakeAt_(kNoWait) {}

void Deadlines::Set(Direction direction, Clock::time_point t) {
  const Rep at = toRep(t);
  deadline(direction).store(at, std::memory_order_relaxed);
  // A later (or no) deadline waits for the watchdog's next look; only an earlier one wakes it.
  if (at == kNone || at >= wakeAt_.load(std::memory_order_relaxed)) return;
  boost::asio::dispatch(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check();
  });
}

bool Deadlines::Expired(Direction direction) const {
  const Rep at = deadline(direction).load(std::memory_order_relaxed);
  if (at == kNone) return false;
  // Idle deadlines lie minutes ahead: the coarse time settles those; only one close at hand needs
  // the precise clock.
  if (toRep(CoarseNow() + kCoarseMargin) < at) return false;
  return toRep(Clock::now()) >= at;
}

boost::asio::cancellation_signal& Deadlines::Signal(Direction direction) {
  return signals_[static_cast<int>(direction)];
}

void Deadlines::Begin(Direction direction) { fired_[static_cast<int>(direction)] = false; }

bool Deadlines::Fired(Direction direction) const { return fired_[static_cast<int>(direction)]; }

void Deadlines::Stop() {
  stopped_ = true;
  wakeAt_.store(kStopped, std::memory_order_relaxed);
  timer_.cancel();
}

void Deadlines::check() {
  if (stopped_) return;
  const Rep now = toRep(Clock::now());
  Rep next = kNoWait;
  for (const Direction d : {Direction::read, Direction::write}) {
    const Rep at = deadline(d).load(std::memory_order_relaxed);
    if (at == kNone) continue;
    if (at > now) {
      next = std::min(next, at);
      continue;
    }
    fired_[static_cast<int>(d)] = true;
    Signal(d).emit(boost::asio::cancellation_type::terminal);
  }
  // A pending wait that ends no later than `next` will look again in time.
  if (next >= wakeAt_.load(std::memory_order_relaxed)) return;
  wakeAt_.store(next, std::memory_order_relaxed);
  timer_.expires_at(Clock::time_point(Clock::duration(next)));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    // Aborted: a re-arm replaced this wait, or Stop ended it.
    if (ec == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->wakeAt_.store(kNoWait, std::memory_order_relaxed);
    self->check();
  });
}

}  // namespace kelvo::conn
