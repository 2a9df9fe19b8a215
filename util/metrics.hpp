// The metric kinds of the client: counters, gauges, meters, histograms and timers, with the
// semantics of the common metrics libraries. Every one guards itself, so many tasks may update
// and read it at once. No background threads: a meter's rates advance when it is marked or read,
// from the time elapsed on its clock.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/ewma.hpp"
#include "util/metrics_clock.hpp"
#include "util/sample.hpp"

namespace kelvo::util {

class Counter {
 public:
  void Inc(std::int64_t n) { count_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(std::int64_t n) { count_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> count_{0};
};

class Gauge {
 public:
  void Update(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counts events and their rates: moving averages over one, five and fifteen minutes, advanced
// every EWMA::kTick since the meter was made, and the mean rate since then.
class Meter {
 public:
  explicit Meter(std::shared_ptr<const MetricsClock> clock = SteadyMetricsClock());

  void Mark(std::int64_t n);
  std::int64_t Count() const;
  // Events per second.
  double Rate1() const;
  double Rate5() const;
  double Rate15() const;
  double RateMean() const;

 private:
  // Closes the intervals that ended before `now`, so that events are counted in the interval
  // they happened in. With mu_ held.
  void catchUp(MetricsClock::TimePoint now) const;
  double rate(const EWMA& average) const;

  const std::shared_ptr<const MetricsClock> clock_;
  const MetricsClock::TimePoint start_;

  mutable std::mutex mu_;
  std::int64_t count_ = 0;
  // Reading advances the averages too, hence mutable.
  mutable std::int64_t ticks_ = 0;  // intervals closed since start_
  mutable EWMA rate1_ = NewEWMA1();
  mutable EWMA rate5_ = NewEWMA5();
  mutable EWMA rate15_ = NewEWMA15();
};

// The distribution of a stream of values, over a decaying sample of them. Count is the number of
// updates; the other statistics are those of the values the sample kept (0 while it is empty).
class Histogram {
 public:
  Histogram(std::size_t reservoirSize, double alpha,
            std::shared_ptr<const MetricsClock> clock = SteadyMetricsClock());

  void Update(std::int64_t value) { sample_.Update(value); }
  void Clear() { sample_.Clear(); }

  std::int64_t Count() const { return sample_.Count(); }
  std::int64_t Min() const { return SampleMin(sample_.Values()); }
  std::int64_t Max() const { return SampleMax(sample_.Values()); }
  std::int64_t Sum() const { return SampleSum(sample_.Values()); }
  double Mean() const { return SampleMean(sample_.Values()); }
  double Variance() const { return SampleVariance(sample_.Values()); }
  double StdDev() const { return SampleStdDev(sample_.Values()); }
  // p in [0, 1], e.g. 0.99.
  double Percentile(double p) const;
  std::vector<double> Percentiles(std::span<const double> ps) const {
    return SamplePercentiles(sample_.Values(), ps);
  }

 private:
  ExpDecaySample sample_;
};

// Durations in nanoseconds: their distribution (a histogram over a sample of kDecayReservoirSize
// values with kDecayAlpha) and their rate (a meter marked once per duration).
class Timer {
 public:
  explicit Timer(std::shared_ptr<const MetricsClock> clock = SteadyMetricsClock());

  void Update(std::chrono::nanoseconds duration);
  void UpdateSince(MetricsClock::TimePoint start) { Update(clock_->Now() - start); }
  // Runs `action` and records how long it took; like a `finally`, also when it throws.
  template <std::invocable F>
  std::invoke_result_t<F> Time(F&& action) {
    const Since since{*this, clock_->Now()};
    return std::invoke(std::forward<F>(action));
  }

  std::int64_t Count() const { return histogram_.Count(); }
  // In nanoseconds.
  double Mean() const { return histogram_.Mean(); }
  std::int64_t Min() const { return histogram_.Min(); }
  std::int64_t Max() const { return histogram_.Max(); }
  std::int64_t Sum() const { return histogram_.Sum(); }
  double StdDev() const { return histogram_.StdDev(); }
  double Percentile(double p) const { return histogram_.Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const {
    return histogram_.Percentiles(ps);
  }
  // Durations recorded per second.
  double Rate1() const { return meter_.Rate1(); }
  double Rate5() const { return meter_.Rate5(); }
  double Rate15() const { return meter_.Rate15(); }
  double RateMean() const { return meter_.RateMean(); }

 private:
  // Records the time from `start` when it goes out of scope.
  struct Since {
    Timer& timer;
    MetricsClock::TimePoint start;
    ~Since() { timer.UpdateSince(start); }
  };

  const std::shared_ptr<const MetricsClock> clock_;
  Histogram histogram_;
  Meter meter_;
};

}  // namespace kelvo::util
