/*
 * Builds the client's set of metric primitives on the one clock passed in, so that meters, timers
 * and the decaying samples of the histograms share a time base.
 */
#include "client/metrics.hpp"

#include "util/sample.hpp"

namespace kelvo::client {

ClientMetrics NewClientMetrics(const std::shared_ptr<const util::MetricsClock>& clock) {
  // Each call makes a histogram of its own, so the bytesIn and bytesOut samples do not mix.
  const auto histogram = [&clock] {
    return std::make_shared<util::Histogram>(util::kDecayReservoirSize, util::kDecayAlpha, clock);
  };
  return ClientMetrics{
      .connGauge = std::make_shared<util::Gauge>(),
      .connMeter = std::make_shared<util::Meter>(clock),
      .connTimer = std::make_shared<util::Timer>(clock),
      .proxySetupTimer = std::make_shared<util::Timer>(clock),
      .bytesIn = histogram(),
      .bytesOut = histogram(),
      .bytesInCount = std::make_shared<util::Counter>(),
      .bytesOutCount = std::make_shared<util::Counter>(),
      .connectionsOpen = std::make_shared<util::Counter>(),
      .reconnects = std::make_shared<util::Counter>(),
      .proxiesIdle = std::make_shared<util::Counter>(),
  };
}

}  // namespace kelvo::client
