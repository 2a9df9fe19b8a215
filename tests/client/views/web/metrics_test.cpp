// The operator's routes: the figures read from a state, their Prometheus text, and readiness.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "client/views/web/metrics_text.hpp"
#include "client/views/web/web_view.hpp"
#include "tests/client/views/web/web_test_support.hpp"

namespace kelvo::views::web {
namespace {

using namespace std::chrono_literals;

// A state whose figures are real primitives the test moves.
class FiguresState final : public mvc::State {
 public:
  // The getters hand out these same pointers, so an Inc or Mark made by a test after construction
  // is what FiguresOf reads. All of them are non-null from the start.
  std::shared_ptr<util::Counter> inCount = std::make_shared<util::Counter>();
  std::shared_ptr<util::Counter> outCount = std::make_shared<util::Counter>();
  std::shared_ptr<util::Meter> meter = std::make_shared<util::Meter>();
  std::shared_ptr<util::Timer> timer = std::make_shared<util::Timer>();
  mvc::OperatorMetrics ops{std::make_shared<util::Counter>(), std::make_shared<util::Counter>(),
                           std::make_shared<util::Counter>()};
  std::vector<mvc::Tunnel> tunnels;

  std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>> GetBytesInMetrics()
      const override {
    // The histogram half of the pair is null here and in GetBytesOutMetrics, so the byte totals
    // the tests expect can come from the counter alone.
    return {inCount, nullptr};
  }
  std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>> GetBytesOutMetrics()
      const override {
    return {outCount, nullptr};
  }
  std::string GetClientVersion() const override { return "2.3.2"; }
  mvc::ConnStatus GetConnStatus() const override { return mvc::ConnStatus::StatusOnline; }
  std::pair<std::shared_ptr<util::Meter>, std::shared_ptr<util::Timer>> GetConnectionMetrics()
      const override {
    return {meter, timer};
  }
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return "2.3.2"; }
  std::vector<mvc::Tunnel> GetTunnels() const override { return tunnels; }
  mvc::OperatorMetrics GetOperatorMetrics() const override { return ops; }
};

// Sample lines by name (labels included), and the TYPE of each family.
struct Exposition {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
  std::vector<std::string> problems;
};

// Reads the text in one pass and relies on the order HELP, TYPE, samples within a family: a line
// is judged by the families declared above it. Breaches are collected in `problems`, not asserted
// here, so a test compares the whole list with an empty one and sees each offending line.
Exposition parse(const std::string& text) {
  Exposition e;
  std::istringstream lines(text);
  std::string line;
  std::map<std::string, bool> helped;
  while (std::getline(lines, line)) {
    if (line.starts_with("# HELP ")) {
      // "# HELP " is seven characters long, so the family's name starts at 7 and runs to the next
      // blank.
      helped[line.substr(7, line.find(' ', 7) - 7)] = true;
    } else if (line.starts_with("# TYPE ")) {
      const auto name = line.substr(7, line.find(' ', 7) - 7);
      e.types[name] = line.substr(line.find(' ', 7) + 1);
      if (!helped[name]) e.problems.push_back("TYPE before HELP: " + name);
    } else {
      // The value follows the last blank. `kelvo_connection_duration_seconds{quantile="0.5"} 0.02`
      // splits into the key up to the closing brace and the value `0.02`.
      const auto space = line.rfind(' ');
      const std::string key = line.substr(0, space);
      std::string family = key.substr(0, key.find('{'));
      for (const char* suffix : {"_count", "_sum"}) {
        // A summary's `_count` has no TYPE of its own and belongs to the family without the
        // suffix. The suffix is cut only from names that are not declared, so a family really
        // called something_count would keep its name.
        if (!e.types.contains(family) && family.ends_with(suffix)) {
          family.resize(family.size() - std::string_view(suffix).size());
        }
      }
      if (!e.types.contains(family)) e.problems.push_back("sample without TYPE: " + line);
      e.samples[key] = line.substr(space + 1);
    }
  }
  // getline accepts a last line without its line feed, so this has to be checked on the text
  // itself. An empty text is reported here too.
  if (!text.ends_with('\n')) e.problems.push_back("no final line feed");
  return e;
}

TEST(MetricsText, ShowsEveryFigureOfTheStateAsItsFamily) {
  FiguresState state;
  state.tunnels = {mvc::Tunnel{"http://a.example", nullptr, "127.0.0.1:1"},
                   mvc::Tunnel{"tcp://b.example:9", nullptr, "127.0.0.1:2"}};
  state.inCount->Inc(1234);
  state.outCount->Inc(98765);
  state.meter->Mark(3);
  for (const auto d : {10ms, 20ms, 2000ms}) state.timer->Update(d);
  state.ops.connectionsOpen->Inc(2);
  state.ops.reconnects->Inc(4);
  state.ops.proxiesIdle->Inc(1);

  const Exposition e = parse(MetricsText(FiguresOf(&state, 17)));
  EXPECT_EQ(e.problems, std::vector<std::string>{});
  const std::map<std::string, std::string> want = {
      {"kelvo_online", "1"},
      {"kelvo_tunnels_online", "2"},
      {"kelvo_connections_total", "3"},
      {"kelvo_connections_open", "2"},
      {"kelvo_bytes_in_total", "1234"},
      {"kelvo_bytes_out_total", "98765"},
      {"kelvo_connection_duration_seconds{quantile=\"0.5\"}", "0.02"},
      {"kelvo_connection_duration_seconds{quantile=\"0.9\"}", "2"},
      {"kelvo_connection_duration_seconds{quantile=\"0.99\"}", "2"},
      {"kelvo_connection_duration_seconds_count", "3"},
      {"kelvo_http_requests_total", "17"},
      {"kelvo_http_captures_dropped_total", "0"},
      {"kelvo_http_capture_memory_bytes", "0"},
      {"kelvo_reconnects_total", "4"},
      {"kelvo_proxy_connections_idle", "1"},
  };
  EXPECT_EQ(e.samples, want);
  EXPECT_EQ(e.types.at("kelvo_connections_total"), "counter");
  EXPECT_EQ(e.types.at("kelvo_connections_open"), "gauge");
  EXPECT_EQ(e.types.at("kelvo_connection_duration_seconds"), "summary");
}

TEST(MetricsText, WithoutAStateOrConnectionsEverythingIsZeroAndQuantilesAreNaN) {
  const Exposition none = parse(MetricsText(FiguresOf(nullptr, 0)));
  EXPECT_EQ(none.samples.at("kelvo_online"), "0");
  EXPECT_EQ(none.samples.at("kelvo_connection_duration_seconds_count"), "0");

  FiguresState fresh;
  const Exposition e = parse(MetricsText(FiguresOf(&fresh, 0)));
  EXPECT_EQ(e.problems, std::vector<std::string>{});
  EXPECT_EQ(e.samples.at("kelvo_connection_duration_seconds{quantile=\"0.99\"}"), "NaN");
  EXPECT_EQ(e.samples.at("kelvo_bytes_in_total"), "0");
}

TEST(ReadyRoute, AnswersOnlineOr503WithTheStatus) {
  testing::FakeController ctl;
  auto view = WebView::New(ctl, "127.0.0.1:0");
  const struct {
    mvc::ConnStatus status;
    unsigned code;
    std::string body;
  } cases[] = {
      {mvc::ConnStatus::StatusOnline, 200, "Online\n"},
      {mvc::ConnStatus::StatusConnecting, 503, "Connecting\n"},
      {mvc::ConnStatus::StatusReconnecting, 503, "Reconnecting\n"},
  };
  for (const auto& c : cases) {
    // One view answers all three cases, so the status has to be read at each request and not kept
    // from when the view was made.
    ctl.state().status = c.status;
    const WebResponse answer = ctl.Run(view->ServeReady());
    EXPECT_EQ(answer.status, c.code);
    EXPECT_EQ(answer.body, c.body);
  }
  // The total expected below is 1: the direct calls of ServeReady and ServeMetrics add nothing,
  // and CountHttpRequest is what moves the figure.
  view->CountHttpRequest();
  const WebResponse metrics = ctl.Run(view->ServeMetrics());
  EXPECT_EQ(metrics.Header("Content-Type"), kMetricsContentType);
  // The line feeds on both sides tie the match to one whole line, so neither a HELP line nor a
  // value such as 10 can satisfy it.
  EXPECT_NE(metrics.body.find("\nkelvo_http_requests_total 1\n"), std::string::npos) << metrics.body;
  ctl.Run(view->Shutdown());
}

}  // namespace
}  // namespace kelvo::views::web
