// A reservoir of values that favours recent ones (forward-decaying priority sampling), and the
// statistics the metrics compute over such a sample's values.
//
// Each value gets the priority exp(alpha * age of the landmark) / u, u uniform in (0, 1]; the
// reservoir keeps the values of highest priority, so with alpha 0.015 it mostly reflects the last
// five minutes. Priorities grow with time, so every kDecayRescaleInterval the landmark moves to
// the present and the kept priorities are scaled down to match.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "util/metrics_clock.hpp"

namespace kelvo::util {

// The parameters of every decaying sample of the client.
inline constexpr std::size_t kDecayReservoirSize = 1028;
inline constexpr double kDecayAlpha = 0.015;
inline constexpr std::chrono::hours kDecayRescaleInterval{1};

// Thread-safe: a small lock around the reservoir.
class ExpDecaySample {
 public:
  ExpDecaySample(std::size_t reservoirSize, double alpha,
                 std::shared_ptr<const MetricsClock> clock = SteadyMetricsClock());

  void Update(std::int64_t value);
  // Forgets every value and the count, and starts a new landmark.
  void Clear();

  // Values recorded since the start or the last Clear, also those no longer kept.
  std::int64_t Count() const;
  // Values kept, at most the reservoir size.
  std::size_t Size() const;
  // A copy of the kept values, in no particular order.
  std::vector<std::int64_t> Values() const;

 private:
  struct Entry {
    double priority;
    std::int64_t value;
  };
  // Orders the heap so that its front holds the lowest priority, the next to go.
  static bool higherPriority(const Entry& a, const Entry& b) { return a.priority > b.priority; }

  void rescale(MetricsClock::TimePoint now);  // with mu_ held

  const std::size_t reservoirSize_;
  const double alpha_;
  const std::shared_ptr<const MetricsClock> clock_;

  mutable std::mutex mu_;
  std::vector<Entry> heap_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  MetricsClock::TimePoint landmark_;
  MetricsClock::TimePoint nextRescale_;
  std::int64_t count_ = 0;
};

// Statistics of a set of values; each gives 0 for an empty set. Variance and StdDev are those of
// the population.
std::int64_t SampleMin(std::span<const std::int64_t> values);
std::int64_t SampleMax(std::span<const std::int64_t> values);
std::int64_t SampleSum(std::span<const std::int64_t> values);
double SampleMean(std::span<const std::int64_t> values);
double SampleVariance(std::span<const std::int64_t> values);
double SampleStdDev(std::span<const std::int64_t> values);
// For each p in [0, 1], the value at rank p * (n + 1) of the sorted values, interpolated between
// neighbours and clamped to the smallest and largest value.
std::vector<double> SamplePercentiles(std::vector<std::int64_t> values, std::span<const double> ps);

}  // namespace kelvo::util
