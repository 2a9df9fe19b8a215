// The time source of the metrics: meters tick and samples decay by it, timers measure with it.
// Tests hand the metrics a clock they move by hand instead of sleeping.
#pragma once

#include <chrono>
#include <memory>

namespace kelvo::util {

class MetricsClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~MetricsClock() = default;
  // Monotonic; called from any thread.
  virtual TimePoint Now() const = 0;
};

// The process's steady clock, shared by every metric that is not given another.
std::shared_ptr<const MetricsClock> SteadyMetricsClock();

}  // namespace kelvo::util
