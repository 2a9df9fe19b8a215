// An exponentially weighted moving average of an event rate, the kind behind a meter's one-,
// five- and fifteen-minute rates. Events are counted into the current interval of kTick; each
// Tick closes an interval and folds its rate into the average.
//
// Not synchronised: its owner (a Meter) guards it and decides when intervals end.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvo::util {

class EWMA {
 public:
  static constexpr std::chrono::seconds kTick{5};

  // `alpha` is the weight of the newest interval: 1 - exp(-tick / window).
  explicit EWMA(double alpha) : alpha_(alpha) {}

  // Counts `n` events into the current interval.
  void Update(std::int64_t n) { uncounted_ += n; }
  // Closes `ticks` intervals: the first holds the events counted so far, the others were empty.
  void Tick(std::int64_t ticks = 1);
  // Events per second.
  double Rate() const { return rate_; }

 private:
  double alpha_;
  std::int64_t uncounted_ = 0;
  double rate_ = 0;
  bool started_ = false;  // the first interval sets the rate instead of being averaged in
};

// Averages over one, five and fifteen minutes.
EWMA NewEWMA1();
EWMA NewEWMA5();
EWMA NewEWMA15();

}  // namespace kelvo::util
