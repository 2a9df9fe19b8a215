#include "conn/deadlines.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <limits>

namespace kelvo::conn {

namespace {

constexpr Clock::rep kNone = 0;
constexpr Clock::rep kNoWait = std::numeric_limits<Clock::rep>::max();
// After Stop every deadline counts as "not earlier", so setters never reach the timer again.
constexpr Clock::rep kStopped = std::numeric_limits<Clock::rep>::min();

}  // namespace

Deadlines::Deadlines(const boost::asio::any_io_executor& strand)
    : strand_(strand), timer_(strand), wakeAt_(kNoWait) {}

void Deadlines::Set(Direction direction, Clock::time_point t) {
  const Rep at = toRep(t);
  deadline(direction).store(at, std::memory_order_relaxed);
  auto& expired = expired_[static_cast<int>(direction)];
  const bool wasExpired = expired.load(std::memory_order_relaxed);
  // A later deadline (or none, where none had passed) waits for the watchdog's next look.
  if (!wasExpired && (at == kNone || at >= wakeAt_.load(std::memory_order_relaxed))) return;
  // Earlier than that look, or moving one that passed: settle it now, so that a deadline already
  // passed fails the very next operation.
  expired.store(at != kNone && at <= toRep(Clock::now()), std::memory_order_relaxed);
  wake();
}

void Deadlines::SetIdleLimit(Clock::duration limit) {
  boost::asio::dispatch(strand_, [weak = weak_from_this(), limit] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->idleLimit_ = limit.count();
    self->idleFrom_ = toRep(Clock::now());
    self->touched_.store(false, std::memory_order_relaxed);
    self->idleExpired_.store(false, std::memory_order_relaxed);
    self->check();
  });
}

bool Deadlines::Expired(Direction direction) const {
  return expired_[static_cast<int>(direction)].load(std::memory_order_relaxed) ||
         idleExpired_.load(std::memory_order_relaxed);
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

void Deadlines::wake() {
  boost::asio::dispatch(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check();
  });
}

void Deadlines::fire(Direction d) {
  fired_[static_cast<int>(d)] = true;
  Signal(d).emit(boost::asio::cancellation_type::terminal);
}

Deadlines::Rep Deadlines::checkIdle(Rep now) {
  if (idleLimit_ == 0 || idleExpired_.load(std::memory_order_relaxed)) return kNoWait;
  // The activity happened since the last look: the limit runs from this one, which is never
  // earlier than the activity, so the limit is never cut short.
  if (touched_.exchange(false, std::memory_order_relaxed)) idleFrom_ = now;
  if (now - idleFrom_ >= idleLimit_) {
    idleExpired_.store(true, std::memory_order_relaxed);
    fire(Direction::read);
    fire(Direction::write);
    return kNoWait;
  }
  const Rep period = std::max<Rep>(idleLimit_ / kChecksPerIdleLimit, 1);
  return std::min(now + period, idleFrom_ + idleLimit_);
}

void Deadlines::check() {
  if (stopped_) return;
  const Rep now = toRep(Clock::now());
  Rep next = checkIdle(now);
  for (const Direction d : {Direction::read, Direction::write}) {
    const Rep at = deadline(d).load(std::memory_order_relaxed);
    const bool passed = at != kNone && at <= now;
    expired_[static_cast<int>(d)].store(passed, std::memory_order_relaxed);
    if (passed) {
      fire(d);
    } else if (at != kNone) {
      next = std::min(next, at);
    }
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
