// The read and write deadlines of one connection, its idle limit, and the watchdog that enforces
// them.
//
// Nothing on the copy path reads the clock: on routers whose kernel has no clock vDSO each read
// is a system call, and a copy step is 256 bytes. A copy step marks activity with Touch (a
// store); an operation asks Expired, which answers from the watchdog's record. The watchdog, one
// timer on the connection's strand, reads the clock once per wake-up; a setter only as said below:
// - A deadline is an atomic time point. The watchdog sleeps until the earliest deadline it knows
//   of; a deadline that moved later makes it sleep again; one that has passed is recorded as
//   expired and cancels the pending operation of its direction through that direction's
//   cancellation signal. A setter reads the clock and wakes the watchdog only when its deadline
//   is earlier than the watchdog's wake-up (or one that had passed moves): so a deadline already
//   passed fails the next operation at once.
// - The idle limit covers both directions. While it is set the watchdog looks every eighth of it
//   (the check period): seeing activity since its last look, it restarts the limit from the
//   time of this look. An idle connection therefore times out at least `limit` and at most
//   `limit` plus one check period after its last activity; a passed idle limit stays passed
//   until it is set again.
// Cancelling a TLS operation half-way leaves the TLS layer unusable, which is fine: the owner of
// a timed-out connection closes it next.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "conn/conn.hpp"

namespace kelvo::conn {

class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  enum class Direction { read = 0, write = 1 };

  // How often the watchdog looks for activity while an idle limit is set: an eighth of it.
  static constexpr int kChecksPerIdleLimit = 8;

  // `strand` is the connection's executor; the watchdog runs on it.
  explicit Deadlines(const boost::asio::any_io_executor& strand);

  // From any thread; the zero time point means "none".
  void Set(Direction direction, Clock::time_point deadline);
  // From any thread, taking effect on the strand (at once when called there): restarts the idle
  // limit; the zero duration means "none".
  void SetIdleLimit(Clock::duration limit);
  // From any thread: activity, which keeps the idle limit away. A store, nothing more.
  void Touch() noexcept { touched_.store(true, std::memory_order_relaxed); }
  // The watchdog found the deadline of that direction (or the idle limit) passed: an operation
  // of that direction must fail at once.
  bool Expired(Direction direction) const;

  // The rest runs on the strand.

  // The signal a pending operation of `direction` binds its cancellation slot to.
  boost::asio::cancellation_signal& Signal(Direction direction);
  // An operation of `direction` starts: forget that the watchdog fired before.
  void Begin(Direction direction);
  // Whether the watchdog cancelled the operation of `direction` since it began.
  bool Fired(Direction direction) const;
  // No more wake-ups: the connection is closed.
  void Stop();

 private:
  using Rep = Clock::rep;

  static Rep toRep(Clock::time_point t) { return t.time_since_epoch().count(); }
  std::atomic<Rep>& deadline(Direction d) { return deadlines_[static_cast<int>(d)]; }
  const std::atomic<Rep>& deadline(Direction d) const { return deadlines_[static_cast<int>(d)]; }

  // Has the watchdog look now, on the strand.
  void wake();
  // Records and cancels what has expired and sleeps until the next deadline or idle check.
  void check();
  // The idle limit's part of check: the time of its next look, or kNoWait.
  Rep checkIdle(Rep now);
  void fire(Direction d);

  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  std::array<std::atomic<Rep>, 2> deadlines_{};
  std::array<std::atomic<bool>, 2> expired_{};  // the watchdog's record, per direction
  std::atomic<bool> touched_{false};            // activity since the watchdog's last look
  std::atomic<bool> idleExpired_{false};
  Rep idleLimit_ = 0;  // a duration's count; 0: none (strand only, as idleFrom_)
  Rep idleFrom_ = 0;   // the idle limit runs from here
  // When the pending wait of the timer ends; kNoWait without one. Read by setters on any thread.
  std::atomic<Rep> wakeAt_;
  std::array<boost::asio::cancellation_signal, 2> signals_;
  std::array<bool, 2> fired_{};
  bool stopped_ = false;
};

}  // namespace kelvo::conn
