#include "client/views/term/view.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "client/views/term/http.hpp"
#include "kelvo/build_settings.hpp"
#include "proto/ws_log.hpp"
#include "tests/client/views/term/fake_controller.hpp"
#include "tests/client/views/term/memory_cells.hpp"

namespace kelvo::views::term {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeController;
using testing::FakeState;
using testing::MemoryCells;
using testing::MemoryTerminal;
using Kind = Terminal::Event::Kind;

std::string pad(const std::string& label, const std::string& value) {
  std::string row = label;
  row.resize(24, ' ');
  return row + value;
}

std::vector<std::string> rows(MemoryCells& cells, int count) {
  std::vector<std::string> out;
  for (int y = 0; y < count; ++y) out.push_back(cells.Text(y));
  return out;
}

// ---- the screen's rows ---------------------------------------------------------------------

class DrawStatusTest : public ::testing::Test {
 protected:
  MemoryCells cells{100, 30};
  area a = [] {
    area screen;
    screen.w = 100;
    screen.h = 18;
    return screen;
  }();
  FakeState state;
};

TEST_F(DrawStatusTest, WithoutTunnelsTheRowsAreTheSevenOfTheScreen) {
  drawStatus(a, cells, state, "disabled", "kelvo.example");
  std::string first = pad("Powered By KELVO", "Please visit kelvo.example");
  first.resize(84, ' ');
  EXPECT_EQ(rows(cells, 13),
            (std::vector<std::string>{first + "(Ctrl+C to Quit)", "",
                                      pad("Tunnel Status", "Connecting..."), "",
                                      pad("Version", "2.3.2"), "", "",
                                      pad("Web Interface", "Disabled"), "",
                                      pad("Total Connections", "0"), "",
                                      pad("Avg Conn Time", "0.00ms"), ""}));
  EXPECT_EQ(a.h, 12);
  EXPECT_EQ(cells.at(0, 0).fg, kCyan | kBold);
  EXPECT_EQ(cells.at(84, 0).fg, kWhite);
  EXPECT_EQ(cells.at(0, 7).fg, kWhite);
}

TEST_F(DrawStatusTest, EachTunnelTakesARowAndPushesTheRestDown) {
  state.SetTunnels({{"http://a.example", nullptr, "127.0.0.1:80"},
                    {"http://b.example", nullptr, "127.0.0.1:81"},
                    {"tcp://c.example:9", nullptr, "127.0.0.1:82"}});
  state.status = mvc::ConnStatus::StatusOnline;
  for (const auto ms : {100, 200, 300}) state.timer->Update(std::chrono::milliseconds(ms));
  for (int i = 0; i < 3; ++i) state.meter->Mark(1);
  drawStatus(a, cells, state, "127.0.0.1:4040", "kelvo.example");
  const auto got = rows(cells, 16);
  EXPECT_EQ(got[6], pad("Forwarding", "http://a.example -> 127.0.0.1:80"));
  EXPECT_EQ(got[8], pad("Forwarding", "tcp://c.example:9 -> 127.0.0.1:82"));
  EXPECT_EQ(got[10], pad("Web Interface", "http://127.0.0.1:4040"));
  EXPECT_EQ(got[12], pad("Total Connections", "3"));
  EXPECT_EQ(got[14], pad("Avg Conn Time", "200.00ms"));
  for (const int blank : {1, 3, 5, 9, 11, 13, 15}) EXPECT_EQ(got[blank], "") << blank;
  EXPECT_EQ(a.h, 15);

  // A later drawing with fewer tunnels clears what the longer one left.
  state.SetTunnels({});
  drawStatus(a, cells, state, "127.0.0.1:4040", "kelvo.example");
  EXPECT_EQ(cells.Text(12), "");
  EXPECT_EQ(cells.Text(14), "");
  EXPECT_EQ(cells.Text(7), pad("Web Interface", "http://127.0.0.1:4040"));
}

TEST_F(DrawStatusTest, StatusTextAndColourFollowTheConnectionStatus) {
  struct Case {
    std::intptr_t status;
    const char* text;
    Attribute colour;
  };
  const Case cases[] = {{0, "Connecting...", kCyan},
                        {1, "Reconnecting...", kRed},
                        {2, "Online", kGreen},
                        {3, "Unknown", kWhite},
                        {-1, "Unknown", kWhite}};
  for (const Case& c : cases) {
    state.status = static_cast<mvc::ConnStatus>(c.status);
    drawStatus(a, cells, state, "disabled", "x");
    EXPECT_EQ(cells.Text(2), pad("Tunnel Status", c.text)) << c.status;
    EXPECT_EQ(cells.at(0, 2).fg, c.colour) << c.status;
    EXPECT_EQ(cells.at(24, 2).fg, c.colour) << c.status;
  }
}

TEST_F(DrawStatusTest, VersionsAndInspectorAddressesAsShown) {
  struct Case {
    const char* server;
    const char* inspect;
    const char* version;
    const char* web;
  };
  const Case cases[] = {{"2.3.2", "disabled", "2.3.2", "Disabled"},
                        {"2.4.0", "127.0.0.1:4040", "2.3.2 (New Version 2.4.0)",
                         "http://127.0.0.1:4040"},
                        {"", "", "2.3.2 (New Version )", "http://"},
                        {"2.3.2", "Disabled", "2.3.2", "http://Disabled"}};
  for (const Case& c : cases) {
    state.serverVersion = c.server;
    drawStatus(a, cells, state, c.inspect, "x");
    EXPECT_EQ(cells.Text(4), pad("Version", c.version)) << c.server;
    EXPECT_EQ(cells.Text(7), pad("Web Interface", c.web)) << c.inspect;
  }
}

TEST_F(DrawStatusTest, OnANarrowTerminalLinesAreCutAndTheQuitHintIsOutOfSight) {
  MemoryCells narrow(30, 10);
  drawStatus(a, narrow, state, "disabled", "kelvo.example");
  EXPECT_EQ(narrow.Text(0), pad("Powered By KELVO", "Please"));
  EXPECT_EQ(narrow.Text(9), pad("Total Connections", "0"));
  EXPECT_EQ(narrow.outside, 0);
}

// ---- the views at work ---------------------------------------------------------------------

constexpr int kWidth = 100;
constexpr int kHeight = 40;

constexpr int kListRow = 19;  // one below the screen's height before its first drawing

std::shared_ptr<proto::HttpTxn> txn(const std::string& path, const std::string& status = "") {
  auto request = std::make_shared<proto::HttpRequest>();
  request->Request.method = "GET";
  request->Request.url.path = path;
  auto t = std::make_shared<proto::HttpTxn>();
  t->Req = std::move(request);
  if (!status.empty()) {
    auto response = std::make_shared<proto::HttpResponse>();
    response->Response.status = status;
    t->SetResp(std::move(response));
  }
  return t;
}

class TermViewTest : public ::testing::Test {
 protected:
  TermViewTest() {
    auto owned = std::make_unique<MemoryTerminal>(kWidth, kHeight);
    terminal = owned.get();
    view = newTermView(ctl, std::move(owned));
    http = proto::NewHttp(ctl.NewStrand());
    list = view->NewHttpView(http);
    ctl.Run();
  }
  ~TermViewTest() override { shutdownAll(); }

  void shutdownAll() {
    if (list) {
      EXPECT_TRUE(ctl.Completes(list->Shutdown()));
    }
    if (view) {
      EXPECT_TRUE(ctl.Completes(view->Shutdown()));
    }
  }

  std::string row(int y) {
    return terminal->Inspect([y](MemoryCells& cells) { return cells.Text(y); });
  }
  Attribute fg(int x, int y) {
    return terminal->Inspect([x, y](MemoryCells& cells) { return cells.at(x, y).fg; });
  }
  bool shows(int y, const std::string& text) {
    if (Eventually([&] { return row(y) == text; })) return true;
    for (int r = 0; r < kHeight; ++r) ADD_FAILURE() << r << ": " << row(r);
    return false;
  }

  bool publish(const std::shared_ptr<proto::HttpTxn>& txn) {
    return ctl.Completes([](auto b, auto t) -> asio::awaitable<void> { co_await b->In(t); }(
        http->Txns, txn));
  }
  // The list registers with the broadcast from its own task, and a transaction published before
  // that is lost: publishes one and the same transaction until the list shows it.
  void waitUntilListening() {
    auto warmUp = txn("/warm-up");
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(publish(warmUp));
      if (Eventually([&] { return row(kListRow + 3) == "GET /warm-up"; }, 20ms)) return;
    }
    FAIL() << "the list never showed a transaction";
  }

  bool update() {
    return ctl.Completes(
        [](FakeController& c) -> asio::awaitable<void> { co_await c.Update(c.state); }(ctl));
  }

  // Declared first, so it goes last: the views' tasks run on its threads.
  FakeController ctl;
  MemoryTerminal* terminal = nullptr;
  std::shared_ptr<TermView> view;
  std::shared_ptr<proto::Http> http;
  std::shared_ptr<mvc::View> list;
};

void answer(const std::shared_ptr<proto::HttpTxn>& t, const std::string& status) {
  auto response = std::make_shared<proto::HttpResponse>();
  response->Response.status = status;
  t->SetResp(std::move(response));
}

TEST_F(TermViewTest, DrawsAtOnceAndAgainOnEveryStateUpdate) {
  EXPECT_TRUE(shows(2, pad("Tunnel Status", "Connecting...")));
  ctl.state->status = mvc::ConnStatus::StatusOnline;
  ASSERT_TRUE(update());
  EXPECT_TRUE(shows(2, pad("Tunnel Status", "Online")));
  EXPECT_EQ(fg(24, 2), kGreen);
}

TEST_F(TermViewTest, AResizeRedrawsExactlyOnce) {
  ASSERT_TRUE(shows(11, pad("Avg Conn Time", "0.00ms")));
  const int before = ctl.stateCalls;
  terminal->Resize(120, kHeight);
  terminal->Push({.kind = Kind::Resize});
  ASSERT_TRUE(Eventually([&] { return ctl.stateCalls == before + 1; }));
  // The quit hint keeps the column it got from the first width.
  std::string first = pad("Powered By KELVO", "Please visit " + std::string(settings::kWebSite));
  first.resize(kWidth - 16, ' ');
  EXPECT_TRUE(shows(0, first + "(Ctrl+C to Quit)"));
  std::this_thread::sleep_for(50ms);  // room for a second redraw, which must not come
  EXPECT_EQ(ctl.stateCalls, before + 1);
}

TEST_F(TermViewTest, CtrlCAsksForTheShutdownWithAnEmptyMessageAndOtherKeysDoNothing) {
  terminal->Push({.kind = Kind::Key, .ch = U'q'});
  terminal->Push({.kind = Kind::Key, .key = 0x03});
  ASSERT_TRUE(Eventually([&] { return !ctl.Quits().empty(); }));
  EXPECT_EQ(ctl.Quits(), std::vector<std::string>{""});
}

TEST_F(TermViewTest, AClosedTerminalAsksForTheShutdownWithAnEmptyMessage) {
  terminal->Push({.kind = Kind::Hangup});
  ASSERT_TRUE(Eventually([&] { return !ctl.Quits().empty(); }));
  EXPECT_EQ(ctl.Quits(), std::vector<std::string>{""});
  EXPECT_TRUE(ctl.Failures().empty());
}

TEST_F(TermViewTest, AnInputErrorIsAFailureOfTheInputTask) {
  terminal->Push({.kind = Kind::Error, .error = EIO});
  ASSERT_TRUE(Eventually([&] { return !ctl.Failures().empty(); }));
  EXPECT_EQ(ctl.Failures(), std::vector<std::string>{"terminal input: Input/output error"});
  EXPECT_TRUE(ctl.Quits().empty());
}

TEST_F(TermViewTest, ShutdownRestoresTheTerminalOnceAndHoldsUpNoBroadcastAfterwards) {
  ASSERT_TRUE(shows(2, pad("Tunnel Status", "Connecting...")));
  ASSERT_TRUE(ctl.Completes(view->Shutdown()));
  EXPECT_EQ(terminal->closes, 1);
  ASSERT_TRUE(ctl.Completes(view->Shutdown())) << "a second call returns at once";
  EXPECT_EQ(terminal->closes, 1);

  // States and transactions keep flowing: the stopped screen and the list (not yet stopped)
  // take nothing from them and draw nothing, but never hold them up.
  const long writes = terminal->Inspect([](MemoryCells& cells) { return cells.writes; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(update()) << i;
    EXPECT_TRUE(publish(txn("/after"))) << i;
  }
  EXPECT_TRUE(ctl.Completes(view->Flush()));
  EXPECT_EQ(terminal->Inspect([](MemoryCells& cells) { return cells.writes; }), writes);

  ASSERT_TRUE(ctl.Completes(list->Shutdown()));
  ASSERT_TRUE(ctl.Completes(list->Shutdown()));
  EXPECT_TRUE(publish(txn("/later")));
  EXPECT_TRUE(ctl.Failures().empty());
}

TEST_F(TermViewTest, TheListShowsTheNineLatestNewestFirstUnderTheScreen) {
  waitUntilListening();
  for (int i = 1; i <= 12; ++i) {
    auto t = txn("/r" + std::to_string(i));
    ASSERT_TRUE(publish(t));
    answer(t, i % 2 ? "200 OK" : "404 Not Found");
    ASSERT_TRUE(publish(t));
  }
  ASSERT_TRUE(shows(kListRow + 3, pad("GET /r12", "").append(16, ' ') + "404 Not Found"));
  EXPECT_EQ(row(kListRow), "HTTP Requests");
  EXPECT_EQ(row(kListRow + 1), "-------------");
  for (int i = 0; i < 9; ++i) {
    const int n = 12 - i;
    std::string want = "GET /r" + std::to_string(n);
    want.resize(40, ' ');
    EXPECT_EQ(row(kListRow + 3 + i), want + (n % 2 ? "200 OK" : "404 Not Found")) << n;
    EXPECT_EQ(fg(40, kListRow + 3 + i), n % 2 ? kWhite : kYellow) << n;
  }
  EXPECT_EQ(row(kListRow + 12), "");
}

TEST_F(TermViewTest, ATransactionIsAddedOnItsFirstPublicationEvenWhenItsAnswerIsAlreadyIn) {
  // The records are live: by the time the list sees the first publication the capture may
  // already have filled in the response.
  waitUntilListening();
  auto early = txn("/early", "302 Found");
  ASSERT_TRUE(publish(early));
  ASSERT_TRUE(shows(kListRow + 3, pad("GET /early", "").append(16, ' ') + "302 Found"));
  ASSERT_TRUE(publish(early));

  auto pending = txn("/pending");
  ASSERT_TRUE(publish(pending));
  ASSERT_TRUE(shows(kListRow + 3, "GET /pending"));
  answer(pending, "503 Service Unavailable");
  ASSERT_TRUE(publish(pending));
  ASSERT_TRUE(shows(kListRow + 3, pad("GET /pending", "").append(16, ' ') +
                                      "503 Service Unavailable"));
  EXPECT_EQ(fg(40, kListRow + 3), kRed);
  EXPECT_EQ(row(kListRow + 4), pad("GET /early", "").append(16, ' ') + "302 Found");
  EXPECT_EQ(row(kListRow + 5), "GET /warm-up");
  EXPECT_EQ(row(kListRow + 6), "") << "no row was added twice";
}

TEST_F(TermViewTest, ASwitchToWebSocketIsListedOnceThoughItIsPublishedAgainForItsMessages) {
  waitUntilListening();
  auto chat = txn("/chat");
  ASSERT_TRUE(publish(chat));
  answer(chat, "101 Switching Protocols");
  chat->SetWebSocket(std::make_shared<proto::WsLog>(http->Budget));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(publish(chat));
  ASSERT_TRUE(shows(kListRow + 3, pad("GET /chat", "").append(16, ' ') + "101 Switching Protocols"));
  EXPECT_EQ(row(kListRow + 4), "GET /warm-up");
  EXPECT_EQ(row(kListRow + 5), "") << "no row was added twice";
}

TEST_F(TermViewTest, AnAnswerThatComesAfterItsRequestLeftTheListDoesNotBringItBack) {
  waitUntilListening();
  auto slow = txn("/slow");
  ASSERT_TRUE(publish(slow));
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(publish(txn("/fast" + std::to_string(i))));
  ASSERT_TRUE(shows(kListRow + 11, "GET /fast1"));
  answer(slow, "200 OK");
  ASSERT_TRUE(publish(slow));
  ASSERT_TRUE(publish(txn("/fast10")));
  ASSERT_TRUE(shows(kListRow + 3, "GET /fast10"));
  EXPECT_EQ(row(kListRow + 4), "GET /fast9");
  EXPECT_EQ(row(kListRow + 11), "GET /fast2");
}

}  // namespace
}  // namespace kelvo::views::term
