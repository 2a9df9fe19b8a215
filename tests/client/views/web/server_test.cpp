// The inspector's server on a real socket on 127.0.0.1: its five routes and what it refuses, the
// WebSocket stream of transactions, and shutting it down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "client/assets/assets.hpp"
#include "client/views/web/web_http_view.hpp"
#include "client/views/web/web_view.hpp"
#include "tests/client/views/web/page_client.hpp"
#include "tests/client/views/web/web_test_support.hpp"
#include "util/host_port.hpp"

namespace kelvo::views::web {
namespace {

using testing::FakeController;
using namespace std::chrono_literals;

// When the connection fails or no complete head arrives, `status` stays 0, so a comparison with an
// expected status fails as well.
struct Answer {
  unsigned status = 0;
  // A header sent twice keeps its last value. Looking up an absent name with `[]` gives an empty
  // string.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the server ended the connection after the answer
};

// One raw exchange with a plain socket: `request` is sent as it stands, everything up to the
// server's close is read (bounded by a receive time-out), and the first answer is parsed.
Answer roundTrip(const std::string& addr, const std::string& request) {
  // The result is dereferenced unchecked, so `addr` must be a well-formed host:port. The host must
  // be an IPv4 literal, because inet_pton below does no name lookup.
  const auto [host, port] = *util::SplitHostPort(addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  Answer answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to " << addr;
    return answer;
  }
  // Ten seconds for each recv, not for the whole exchange. A server that keeps the connection open
  // therefore ends the loop below with an error from recv instead of hanging the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Zero is an orderly close by the server. A negative result is the time-out or a socket
      // error, which leaves `closed` false, though whatever was read before is still parsed.
      answer.closed = n == 0;
      break;
    }
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  // The first blank line ends the head of the first answer, even when further answers follow in
  // `in`.
  const auto headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    ADD_FAILURE() << "no answer: " << in;
    return answer;
  }
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 302 Found" the three characters from
  // offset 9 are "302".
  answer.status = static_cast<unsigned>(std::stoi(in.substr(9, 3)));
  // Starts after the status line. `headEnd` is the line break that ends the last header, so that
  // header is still found whole; `at` then becomes headEnd + 2 and the loop stops.
  for (auto at = in.find("\r\n") + 2; at < headEnd;) {
    const auto end = in.find("\r\n", at);
    const std::string line = in.substr(at, end - at);
    std::string name = line.substr(0, line.find(':'));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Skips the colon and the one space expected after it: in "location: /http/in" the colon is at
    // 8 and the value starts at 10.
    answer.headers[name] = line.substr(line.find(':') + 2);
    at = end + 2;
  }
  answer.body = in.substr(headEnd + 4);
  // The read ran on to the close, so the text after the head may include the next answer on the
  // same connection; Content-Length cuts that off. Taking the minimum keeps a body that arrived
  // short at its real size, where a plain resize would pad it with zero bytes and hide the loss.
  if (answer.headers.contains("content-length")) {
    const std::size_t length = std::stoul(answer.headers["content-length"]);
    answer.body.resize(std::min(answer.body.size(), length));
  }
  return answer;
}

// "Connection: close" makes the server end the exchange, which lets roundTrip stop reading without
// waiting for its time-out. `extra` goes in before the blank line, so each header in it must bring
// its own line break.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

// With these headers a GET of the stream counts as a WebSocket handshake. The case of a foreign
// page needs them to get past the check for the 'upgrade' token and be refused for its origin
// instead.
const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Dereferenced unchecked: only for assets that exist. The case of a missing file writes out its
// expected body instead.
std::string asset(const std::string& name) { return *assets::Asset(name); }

using Page = testing::PageClient;

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so tests don't collide; ListenAddress then gives
  // the address really bound, which is what the clients connect to.
  ServerTest()
      : web_(WebView::New(ctl_, "127.0.0.1:0")),
        http_(proto::NewHttp(ctl_.NewStrand())),
        view_(WebHttpView::New(ctl_, web_, http_)),
        addr_(web_->ListenAddress()) {}
  // Both shutdowns are coroutines that need the controller's threads, so they run here in the
  // body, before the members are destroyed. A test may already have shut `web_` down itself, so
  // that call has to bear repeating.
  ~ServerTest() override {
    ctl_.Run(view_->Shutdown());
    ctl_.Run(web_->Shutdown());
  }

  std::shared_ptr<const std::string> message(const std::string& text) {
    return std::make_shared<const std::string>(text);
  }

  void waitRegistered(Page& page) { testing::WaitRegistered(ctl_, *web_->wsMessages(), page); }

  // The order of the members matters. The log comes first, so that it captures what the
  // constructors below write and outlives the others; the controller comes next, because the views
  // are built on it.
  testing::CapturedLog log_;
  FakeController ctl_;
  std::shared_ptr<WebView> web_;
  std::shared_ptr<proto::Http> http_;
  std::shared_ptr<WebHttpView> view_;
  std::string addr_;
};

TEST_F(ServerTest, AnswersItsRoutesAndNothingElse) {
  ASSERT_FALSE(addr_.empty());
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string header;  // "name: value" expected among the answer's headers, or ""
    std::string body;    // the whole expected body, or "" to skip
  };
  const Case cases[] = {
      {"root", get("/"), 302, "location: /http/in", ""},
      {"anything else", get("/some/page?x=1"), 302, "location: /http/in", ""},
      {"any method", "POST /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n",
       302, "location: /http/in", ""},
      {"style sheet", get("/static/css/bootstrap.min.css"), 200,
       "content-type: text/css; charset=utf-8",
       asset("assets/client/static/css/bootstrap.min.css")},
      {"script", get("/static/js/app.js"), 200, "content-type: text/javascript; charset=utf-8",
       asset("assets/client/static/js/app.js")},
      {"image", get("/static/img/glyphicons-halflings.png"), 200, "content-type: image/png",
       asset("assets/client/static/img/glyphicons-halflings.png")},
      {"no such file", get("/static/js/missing.js"), 404, "", "404 page not found\n"},
      {"the folder itself", get("/static/"), 404, "", "404 page not found\n"},
      {"the folder without its slash", get("/static"), 301, "location: /static/", ""},
      {"dot-dot out of the folder", get("/static/../tls/tovikroot.crt"), 301,
       "location: /tls/tovikroot.crt", ""},
      {"escaped dot-dot", get("/static/%2e%2e/tls/tovikroot.crt"), 301,
       "location: /tls/tovikroot.crt", ""},
      {"backslashes", get("/static/..%5c..%5ctls%5ctovikroot.crt"), 404, "",
       "404 page not found\n"},
      {"a line break in a path stays escaped", get("//%0d%0aX-Injected:%20y"), 301,
       "location: /%0D%0AX-Injected:%20y", ""},
      {"plain GET of the stream", get("/_ws"), 400, "", "Failed websocket upgrade\n"},
      {"a page of another site", get("/_ws", kUpgrade + "Origin: http://evil.example\r\n"), 403,
       "", "Failed websocket upgrade\n"},
      {"another host name (DNS rebinding)",
       "GET /http/in HTTP/1.1\r\nHost: evil.example:4040\r\nConnection: close\r\n\r\n", 403, "",
       ""},
      {"replay of nothing", "POST /http/in/replay HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n",
       400, "", "Bad Request\n"},
      {"a head over the limit", get("/http/in", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"),
       431, "", "431 Request Header Fields Too Large\n"},
  };
  for (const auto& c : cases) {
    Answer answer = roundTrip(addr_, c.request);
    // No answer may be shown in another site's frame.
    EXPECT_EQ(answer.headers["x-frame-options"], "DENY") << c.name;
    EXPECT_NE(answer.headers["content-security-policy"].find("frame-ancestors 'none'"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (!c.header.empty()) {
      const auto colon = c.header.find(": ");
      EXPECT_EQ(answer.headers[c.header.substr(0, colon)], c.header.substr(colon + 2)) << c.name;
    }
    if (!c.body.empty()) {
      EXPECT_TRUE(answer.body == c.body) << c.name << ": " << answer.body.size();
    }
    EXPECT_FALSE(answer.headers.contains("x-injected")) << c.name;
  }

  Answer page = roundTrip(addr_, get("/http/in"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>KELVO</title>"), std::string::npos);
  // The page's inline scripts run by a nonce of this load only, named in its policy.
  const std::string policy = page.headers["content-security-policy"];
  const auto nonceAt = page.body.find("<script nonce=\"");
  ASSERT_NE(nonceAt, std::string::npos);
  const std::string nonce = page.body.substr(nonceAt + 15, 32);
  EXPECT_NE(policy.find("script-src 'self' 'nonce-" + nonce + "'"),
            std::string::npos)
      << policy;
  EXPECT_EQ(roundTrip(addr_, get("/http/in")).body.find(nonce), std::string::npos);
  EXPECT_EQ(roundTrip(addr_, get("/static/js/app.js")).headers["content-security-policy"].find("nonce"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(window.data = JSON.parse("{\"Txns\":[],\"UiState\":{\"Tunnels\":[]}}");)"),
            std::string::npos);

  const auto messages = log_.Messages();
  EXPECT_NE(std::ranges::find(messages, "[view] [web] Error serving static file: Asset "
                                        "assets/client/static/js/missing.js not found"),
            messages.end());
  EXPECT_NE(std::ranges::find(messages, "[view] [web] Failed websocket upgrade: websocket: "
                                        "'upgrade' token not found in 'Connection' header"),
            messages.end());
  EXPECT_NE(std::ranges::find(messages, "[view] [web] Failed websocket upgrade: websocket: "
                                        "request origin not allowed"),
            messages.end());
}

TEST_F(ServerTest, KeepsAConnectionAliveAcrossRequests) {
  // Both requests go out in one send, and only the second asks for the close. The 302 belongs to
  // the first, the only answer parsed; `closed` shows that the exchange ended with an orderly
  // close and not with the time-out.
  Answer answer = roundTrip(
      addr_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /static/js/base64.js HTTP/1.1\r\n"
             "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.status, 302u);
  EXPECT_TRUE(answer.closed);
}

TEST_F(ServerTest, StreamsFinishedTransactionsToEveryPageOfItsOwnSite) {
  Page first(ctl_, addr_, "http://" + addr_);
  Page second(ctl_, addr_, "");  // a client that sends no Origin at all
  waitRegistered(first);
  waitRegistered(second);
  while (first.Next(50ms) || second.Next(50ms)) {
  }

  // A transaction published with its request and then its response goes out as its list row,
  // under one Id: waiting, then complete (in one batch, the complete row alone).
  auto txn = testing::MakeTxn(testing::MakeRequest("GET", "/pushed", {{"Host", "demo.example"}}),
                              mvc::ConnectionContext{{"http://demo.example", http_, "127.0.0.1:1"},
                                                     "127.0.0.1:2"});
  ctl_.Run(http_->Txns->In(txn));
  txn->SetResp(testing::MakeResponse(201, "Created", {}));
  ctl_.Run(http_->Txns->In(txn));
  const std::string id = R"({"Id":")" + std::any_cast<std::string>(txn->UserCtx) + R"(")";
  for (Page* page : {&first, &second}) {
    bool complete = false;
    while (!complete) {
      const auto message = page->Next();
      ASSERT_TRUE(message);
      EXPECT_TRUE(message->starts_with(R"({"Rows":[)")) << *message;
      EXPECT_TRUE(message->ends_with(R"(],"Dropped":0})")) << *message;
      const auto row = message->find(id);
      if (row == std::string::npos) continue;
      EXPECT_NE(message->find(R"("Method":"GET","Path":"/pushed")", row), std::string::npos)
          << *message;
      complete = message->find(R"("Status":"201 Created")", row) != std::string::npos;
      if (!complete) {
        EXPECT_NE(message->find(R"("Status":"","Duration":0)", row), std::string::npos) << *message;
      }
    }
  }
}

TEST_F(ServerTest, APageThatLeavesNeverHoldsUpTheOthers) {
  Page leaving(ctl_, addr_, "http://" + addr_);
  Page staying(ctl_, addr_, "http://" + addr_);
  // Both are registered before one vanishes, so the broadcast really has had the leaving page as a
  // receiver.
  waitRegistered(leaving);
  waitRegistered(staying);
  while (staying.Next(50ms)) {
  }
  leaving.Vanish();
  // Each publication completes (Run fails the test on a hang) and reaches the page that stayed.
  for (int i = 0; i < 3; ++i) {
    ctl_.Run(web_->wsMessages()->In(message("after " + std::to_string(i))));
    // Comparing the exact text in each round shows that no message is lost, repeated or out of
    // order for the page that stayed.
    EXPECT_EQ(staying.Next(), "after " + std::to_string(i));
  }
}

TEST_F(ServerTest, ShutdownClosesTheListenerAndTheOpenPages) {
  Page page(ctl_, addr_, "");
  waitRegistered(page);
  ctl_.Run(web_->Shutdown());
  EXPECT_TRUE(page.WaitEnded());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // `addr_` is a copy taken at construction, so the old port is still known after the shutdown.
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(util::SplitHostPort(addr_)->second)));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  ctl_.Run(web_->Shutdown());  // a second call returns at once
  // Publishing goes on without any page.
  ctl_.Run(web_->wsMessages()->In(message("nobody")));
}

TEST_F(ServerTest, AnAddressInUseIsLoggedAndTheClientRunsOn) {
  // `web_` holds this address already, so the second view can't bind it. The failure must show as
  // an empty ListenAddress and a log line, not as an exception from New.
  auto second = WebView::New(ctl_, addr_);
  EXPECT_EQ(second->ListenAddress(), "");
  const auto messages = log_.Messages();
  const std::string expected = "[view] [web] Failed to serve web interface on " + addr_ +
                               ": listen tcp " + addr_ + ": Address already in use";
  EXPECT_NE(std::ranges::find(messages, expected), messages.end()) << messages.back();
  // Counts tasks started through Go that ended in an exception.
  EXPECT_EQ(ctl_.failures, 0);
  // Shutting down a view that never listened must complete too.
  ctl_.Run(second->Shutdown());
  // The first one still serves.
  EXPECT_EQ(roundTrip(addr_, get("/")).status, 302u);
}

}  // namespace
}  // namespace kelvo::views::web
