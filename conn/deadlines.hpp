// The read and write deadlines of one connection and the watchdog that enforces them.
//
// A deadline is an atomic time point, so setting one costs a store: the copy loops refresh their
// idle deadlines on every step. The watchdog, one timer on the connection's strand, sleeps until
// the earliest deadline it knows of and only then looks again: a deadline that moved later makes
// it sleep again; one that has passed cancels the pending operation of its direction through
// that direction's cancellation signal. A setter touches the timer only when its deadline is
// earlier than the watchdog's wake-up. Cancelling a TLS operation half-way leaves the TLS layer
// unusable, which is fine: the owner of a timed-out connection closes it next.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "conn/conn.hpp"

namespace kelvo::conn {

// Clock's time at the kernel's tick resolution (a few milliseconds behind at most). Reading it is
// a memory load, where a precise read may cost a clock read through the hypervisor; the copy loops
// stamp their idle deadlines with it on every step.
Clock::time_point CoarseNow() noexcept;

class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  enum class Direction { read = 0, write = 1 };

  // `strand` is the connection's executor; the watchdog runs on it.
  explicit Deadlines(const boost::asio::any_io_executor& strand);

  // From any thread; the zero time point means "none".
  void Set(Direction direction, Clock::time_point deadline);
  // The deadline is set and has passed: an operation of that direction must fail at once.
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

  // Cancels what has expired and sleeps until the earliest deadline still ahead.
  void check();

  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
  std::array<std::atomic<Rep>, 2> deadlines_{};
  // When the pending wait of the timer ends; kNoWait without one. Read by setters on any thread.
  std::atomic<Rep> wakeAt_;
  std::array<boost::asio::cancellation_signal, 2> signals_;
  std::array<bool, 2> fired_{};
  bool stopped_ = false;
};

}  // namespace kelvo::conn
