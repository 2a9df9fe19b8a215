// A point where coroutines of one strand wait for something to happen elsewhere (an answer, an
// end, a new item): Asio's timer that is cancelled instead of expiring, under a name that says so.
//
// A closed gate holds its waiters until Open, or until the time it was closed until; an open gate
// lets every wait through at once. Close again to reuse it as a wake-up. A wait ends with
// operation_aborted when the gate opens under it, or when it is cancelled; either way, ask IsOpen.
// Strand only, like the timer it wraps.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace kelvo::util {

class Gate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Gate(const boost::asio::any_io_executor& executor,
                Clock::time_point until = Clock::time_point::max())
      : timer_(executor, until) {}

  // `token` as for steady_timer::async_wait.
  template <class Token>
  decltype(auto) Wait(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

  // Lets the waiters through, and every later wait until Close.
  void Open() {
    open_ = true;
    // The clock's zero lies in the past (it counts from boot): later waits end at once.
    timer_.expires_at(Clock::time_point{});
  }

  void Close(Clock::time_point until = Clock::time_point::max()) {
    open_ = false;
    timer_.expires_at(until);
  }

  bool IsOpen() const { return open_; }

 private:
  boost::asio::steady_timer timer_;
  bool open_ = false;
};

}  // namespace kelvo::util
