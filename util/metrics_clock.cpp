/*
 * Supplies the default clock, a stateless object created on first use; static initialisation makes
 * concurrent first calls share one instance.
 */
#include "util/metrics_clock.hpp"

namespace kelvo::util {

namespace {

class SteadyClock final : public MetricsClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const MetricsClock> SteadyMetricsClock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace kelvo::util
