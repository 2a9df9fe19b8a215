// The figures an operator scrapes from the inspector's address ("/metrics"), and their text in
// the Prometheus exposition format (version 0.0.4).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/mvc/state.hpp"

namespace kelvo::views::web {

struct OperatorFigures {
  bool online = false;
  std::int64_t tunnelsOnline = 0;
  std::int64_t connectionsTotal = 0;  // joined to a local service since start
  std::int64_t connectionsOpen = 0;
  std::int64_t bytesIn = 0;  // server to local services
  std::int64_t bytesOut = 0;
  std::int64_t connectionTimeCount = 0;
  // (quantile, nanoseconds) of the connections' durations; the samples decay, favouring the
  // recent ones, so there is no exact sum to give beside them.
  std::vector<std::pair<double, double>> connectionTimeQuantiles;
  std::int64_t httpRequests = 0;  // captured by the inspector, replays included
  std::int64_t capturesDropped = 0;     // past the capture budget; the traffic went on
  std::int64_t captureMemoryBytes = 0;  // what captured transactions hold now, store included
  std::int64_t reconnects = 0;
  std::int64_t proxiesIdle = 0;
};

// Reads the state's figures; a missing state or figure reads as zero.
OperatorFigures FiguresOf(const mvc::State* state, std::int64_t httpRequests);

// One HELP, one TYPE and the samples for each family, names prefixed "kelvo_".
std::string MetricsText(const OperatorFigures& figures);

// The content type of MetricsText.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelvo::views::web
