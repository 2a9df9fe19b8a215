#include "client/views/web/metrics_text.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace kelvo::views::web {
namespace {

// FiguresOf pairs these with the timer's results by index, so both must stay in the same order.
constexpr std::array kQuantiles{0.5, 0.9, 0.99};

// Nine significant digits keep labels short, 0.99 rather than its longer binary expansion, and fit
// easily in the 32 bytes. NaN is spelled out because printf may write it in another form.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Opens a family and must come before its samples. The help text is written unescaped, so it must
// hold no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP kelvo_").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE kelvo_").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::int64_t value) {
  out.append("kelvo_").append(name).append(" ").append(std::to_string(value)).append("\n");
}

void simple(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::int64_t value) {
  family(out, name, type, help);
  sample(out, name, value);
}

}  // namespace

// With a null state only httpRequests is set. The quantile list then stays empty, while the other
// figures keep their zero defaults.
OperatorFigures FiguresOf(const mvc::State* state, std::int64_t httpRequests) {
  OperatorFigures f;
  f.httpRequests = httpRequests;
  if (state == nullptr) return f;
  f.online = state->GetConnStatus() == mvc::ConnStatus::StatusOnline;
  f.tunnelsOnline = static_cast<std::int64_t>(state->GetTunnels().size());
  const auto [meter, timer] = state->GetConnectionMetrics();
  // Each metric pointer is tested by itself, so a missing one leaves its own figure at zero and
  // the rest are still read.
  if (meter) f.connectionsTotal = meter->Count();
  if (timer) {
    f.connectionTimeCount = timer->Count();
    const auto values = timer->Percentiles(kQuantiles);
    for (std::size_t i = 0; i < kQuantiles.size(); ++i) {
      f.connectionTimeQuantiles.emplace_back(kQuantiles[i], values[i]);
    }
  }
  if (const auto in = state->GetBytesInMetrics().first) f.bytesIn = in->Count();
  if (const auto out = state->GetBytesOutMetrics().first) f.bytesOut = out->Count();
  const mvc::OperatorMetrics ops = state->GetOperatorMetrics();
  if (ops.connectionsOpen) f.connectionsOpen = ops.connectionsOpen->Count();
  if (ops.reconnects) f.reconnects = ops.reconnects->Count();
  if (ops.proxiesIdle) f.proxiesIdle = ops.proxiesIdle->Count();
  return f;
}

std::string MetricsText(const OperatorFigures& f) {
  std::string out;
  simple(out, "online", "gauge", "1 while the client is online with the tunnel server, else 0.",
         f.online ? 1 : 0);
  simple(out, "tunnels_online", "gauge", "Tunnels established with the tunnel server.",
         f.tunnelsOnline);
  simple(out, "connections_total", "counter",
         "Public connections joined to a local service since start.", f.connectionsTotal);
  simple(out, "connections_open", "gauge", "Public connections joined to a local service now.",
         f.connectionsOpen);
  simple(out, "bytes_in_total", "counter",
         "Bytes carried from the tunnel server to local services.", f.bytesIn);
  simple(out, "bytes_out_total", "counter",
         "Bytes carried from local services to the tunnel server.", f.bytesOut);

  family(out, "connection_duration_seconds", "summary",
         "How long joined connections lasted (recent connections weigh most).");
  for (const auto& [q, ns] : f.connectionTimeQuantiles) {
    out.append("kelvo_connection_duration_seconds{quantile=\"")
        .append(number(q))
        .append("\"} ")
        .append(f.connectionTimeCount == 0 ? "NaN" : number(ns / 1e9))
        .append("\n");
  }
  sample(out, "connection_duration_seconds_count", f.connectionTimeCount);

  simple(out, "http_requests_total", "counter",
         "HTTP requests captured on HTTP tunnels, replays included.", f.httpRequests);
  simple(out, "http_captures_dropped_total", "counter",
         "HTTP captures dropped (or kept without a response body) as the capture memory was used "
         "up; their traffic went on.",
         f.capturesDropped);
  simple(out, "http_capture_memory_bytes", "gauge",
         "Memory held by captured HTTP transactions, the inspector's store included.",
         f.captureMemoryBytes);
  simple(out, "reconnects_total", "counter",
         "Control connections made again after a reconnect wait.", f.reconnects);
  simple(out, "proxy_connections_idle", "gauge",
         "Proxy connections registered with the server and waiting for a public user.",
         f.proxiesIdle);
  return out;
}

}  // namespace kelvo::views::web
