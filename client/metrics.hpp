// The figures of the stream connections that the client joins to local services: how many, how
// long they last, how long their set-up took and how many bytes they carried. One record lives
// for the whole run; reconnections of the control connection do not reset it.
//
// The fields are shared pointers so that views can hold the primitives they show; each primitive
// guards itself, so proxy tasks update them while the terminal reads them.
#pragma once

#include <memory>

#include "util/metrics.hpp"
#include "util/metrics_clock.hpp"

namespace kelvo::client {

struct ClientMetrics {
  std::shared_ptr<util::Gauge> connGauge;        // never updated
  std::shared_ptr<util::Meter> connMeter;        // marked once per successful local dial
  std::shared_ptr<util::Timer> connTimer;        // one duration per joined pair
  std::shared_ptr<util::Timer> proxySetupTimer;  // the time each successful local dial took
  std::shared_ptr<util::Histogram> bytesIn;      // bytes per joined pair, server to local service
  std::shared_ptr<util::Histogram> bytesOut;     // bytes per joined pair, local service to server
  std::shared_ptr<util::Counter> bytesInCount;   // the total of bytesIn
  std::shared_ptr<util::Counter> bytesOutCount;  // the total of bytesOut
  std::shared_ptr<util::Counter> connectionsOpen;  // joined pairs now (up and down)
  std::shared_ptr<util::Counter> reconnects;       // control connections after a reconnect wait
  std::shared_ptr<util::Counter> proxiesIdle;      // proxy connections waiting for StartProxy
};

// Every primitive fresh: gauge and counters at 0, the rest empty, the samples decaying with
// kDecayReservoirSize and kDecayAlpha.
ClientMetrics NewClientMetrics(
    const std::shared_ptr<const util::MetricsClock>& clock = util::SteadyMetricsClock());

}  // namespace kelvo::client
