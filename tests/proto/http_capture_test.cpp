#include "proto/http_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <string>
#include <vector>

#include "conn/errors.hpp"
#include "proto/ws_log.hpp"
#include "tests/support/memory_conn.hpp"
#include "util/no_throw.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::proto::HttpTxn;
using boost::system::error_code;

// What a listener saw: each publication with whether the response was there.
struct Publication {
  // The record may gain its response later, so the flag beside it fixes what was there on arrival.
  std::shared_ptr<HttpTxn> txn;
  bool withResponse;
};

// Feeds one connection's two directions, as the two copy loops would, each in its own task and
// in the given pieces, and collects what the capture publishes.
class CaptureRun {
 public:
  explicit CaptureRun(std::size_t budget = kelvo::proto::kDefaultCaptureBudget) {
    http_ = kelvo::proto::NewHttp(strand_, budget);
    conn_ = std::make_shared<kelvo::testing::MemoryConn>(strand_);
    capture_ = std::make_shared<kelvo::proto::HttpCapture>(
        http_->Txns, http_->Budget, std::make_shared<kelvo::util::Meter>(),
        std::make_shared<kelvo::util::Timer>(), std::any(std::string("context")), conn_);
  }

  const kelvo::proto::CaptureBudget& budget() const { return *http_->Budget; }

  // Requests are written in these pieces; responses read in those, then the stream ends with
  // `end` (none: it stays open).
  void Run(std::vector<std::string> requests, std::vector<std::string> responses,
           std::optional<error_code> end = kelvo::conn::Errc::eof) {
    // The listener starts first and the feeders begin with a pause, so it can register before
    // anything is published. Once fed has stopped the context it stays stopped, so every run needs
    // a new CaptureRun.
    asio::co_spawn(strand_, listen(), asio::detached);
    asio::co_spawn(strand_, writeAll(std::move(requests)), asio::detached);
    asio::co_spawn(strand_, readAll(std::move(responses), end), asio::detached);
    // Both directions fed (or a hang, which the limit ends): let the last publication settle.
    io_.run_for(5s);
  }

  std::vector<Publication> published;
  // The lines the capture logged through its connection.
  std::vector<std::string> Log() const {
    std::vector<std::string> texts;
    for (const auto& line : conn_->Log()) texts.push_back(line.text);
    return texts;
  }
  bool allWritten = false;

 private:
  asio::awaitable<void> listen() {
    auto listener = co_await http_->Txns->Reg();
    for (;;) {
      // The error comes back as a value instead of an exception, and it ends the loop quietly.
      auto [ec, txn] = co_await listener->async_receive(kelvo::util::kNoThrow);
      if (ec) co_return;
      published.push_back({txn, txn->Resp() != nullptr});
    }
  }

  // A real timer wait, not a single yield, so that work which takes several hops on the strand can
  // finish in between.
  asio::awaitable<void> pause() {
    asio::steady_timer t(strand_, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> writeAll(std::vector<std::string> pieces) {
    co_await pause();
    for (const auto& piece : pieces) {
      // The call is not awaited: the feeder hands the piece over and goes on after its pause,
      // whatever the capture does with it.
      capture_->Written(piece);
      co_await pause();
    }
    // Reached only when the call for every piece has returned.
    allWritten = true;
    co_await fed();
  }

  // After both directions: a moment for the listener, then the run ends.
  asio::awaitable<void> fed() {
    // The first feeder to finish only counts itself; the second waits and stops the context. The
    // counter needs no lock because both run on the same strand.
    if (++fed_ < 2) co_return;
    for (int i = 0; i < 20; ++i) co_await pause();
    io_.stop();
  }

  // The second pause gives the first request piece a head start on the first response piece.
  asio::awaitable<void> readAll(std::vector<std::string> pieces, std::optional<error_code> end) {
    co_await pause();
    co_await pause();
    for (const auto& piece : pieces) {
      capture_->Read(piece, {});
      co_await pause();
    }
    // The end of the stream arrives as an error without bytes; without a value the stream simply
    // stays open.
    if (end) capture_->Read({}, *end);
    co_await fed();
  }

  // Declared first and so destroyed last, after the members that hold executors on it.
  asio::io_context io_;
  asio::any_io_executor strand_ = asio::make_strand(io_);
  std::shared_ptr<kelvo::proto::Http> http_;
  std::shared_ptr<kelvo::testing::MemoryConn> conn_;
  std::shared_ptr<kelvo::proto::HttpCapture> capture_;
  int fed_ = 0;
};

// A complete request without a body, so another can follow directly in the same string.
std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: demo.localhost:8080\r\nUser-Agent: t\r\n\r\n";
}

// The length always matches the body, so a response appended to this one starts where the parser
// expects it.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request paths and, per publication, whether it was the transaction's first or second.
// (Records are shared and live: a listener that looks later may already see the response, so
// the order of publications tells first from second.)
std::vector<std::string> order(const std::vector<Publication>& published) {
  std::vector<std::string> out;
  std::map<const HttpTxn*, int> seen;
  for (const auto& p : published) {
    // The count is read before it is raised: a transaction seen for the first time gives " req",
    // and any later sighting gives " resp".
    out.push_back(p.txn->Req->Request.url.path + (seen[p.txn.get()]++ ? " resp" : " req"));
  }
  return out;
}

// The same three exchanges must give the same six publications however the bytes are cut or
// joined.
TEST(HttpCapture, PairsRequestsAndResponsesInOrderAndPublishesEachTwice) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    std::vector<std::string> responses;
  };
  const std::string r1 = get("/a"), r2 = get("/b"), r3 = get("/c");
  const std::string s1 = ok("one"), s2 = ok("two!"), s3 = ok("three");
  // The cuts fall inside tokens: 5 bytes of the first request end at "GET /", 30 bytes of the
  // second end inside its Host value, and 20 bytes of the third response end inside
  // "Content-Length".
  const std::vector<Case> cases = {
      {"keep-alive, one after another", {r1, r2, r3}, {s1, s2, s3}},
      {"pipelined in one write", {r1 + r2 + r3}, {s1 + s2 + s3}},
      {"split at every byte boundary that matters", {r1.substr(0, 5), r1.substr(5) + r2.substr(0, 30),
        r2.substr(30) + r3}, {s1.substr(0, 3), s1.substr(3) + s2, s3.substr(0, 20), s3.substr(20)}},
  };
  // Strict alternation holds for pipelined requests too: "/b" is published only after the answer
  // to "/a".
  const std::vector<std::string> expected = {"/a req", "/a resp", "/b req", "/b resp",
                                             "/c req", "/c resp"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRun run;
    run.Run(c.requests, c.responses);
    EXPECT_EQ(order(run.published), expected);
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(run.published.size(), 6u);
    EXPECT_EQ(run.published[1].txn->Resp()->BodyBytes, "one");
    EXPECT_EQ(run.published[3].txn->Resp()->BodyBytes, "two!");
    EXPECT_EQ(run.published[5].txn->Resp()->Response.status, "200 OK");
    const auto& req = run.published[0].txn->Req->Request;
    EXPECT_EQ(req.url.scheme, "http");
    EXPECT_EQ(req.url.host, "demo.localhost:8080");
    EXPECT_EQ(req.host, "demo.localhost:8080");
    // The Host header leaves the map; its value is found in the request's host and in the URL.
    EXPECT_FALSE(req.header.contains("Host"));
    EXPECT_EQ(req.header.at("User-Agent"), std::vector<std::string>{"t"});
    EXPECT_EQ(std::any_cast<std::string>(run.published[0].txn->ConnUserCtx), "context");
    EXPECT_GT(run.published[1].txn->Duration(), 0ns);
  }
}

TEST(HttpCapture, BodiesLoseTheirTransferFramingButKeepTheirCoding) {
  // Two chunks of 5 and 7 bytes join to the 12 bytes of "hello, world"; the chunk extension is
  // dropped.
  const std::string chunked =
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n";
  // The explicit length keeps the NUL bytes. Plain text follows the gzip header, so the body can
  // match only if nobody tries to decompress it.
  const std::string gzipped = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "raw";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                               std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped;
  CaptureRun run;
  run.Run({chunked}, {response});
  ASSERT_EQ(run.published.size(), 2u);
  const auto& req = *run.published[1].txn->Req;
  EXPECT_EQ(req.BodyBytes, "hello, world");
  EXPECT_EQ(req.Request.contentLength, -1);
  EXPECT_EQ(req.Request.transferEncoding, std::vector<std::string>{"chunked"});
  EXPECT_FALSE(req.Request.header.contains("Transfer-Encoding"));
  const auto& resp = *run.published[1].txn->Resp();
  EXPECT_EQ(resp.BodyBytes, gzipped);
  EXPECT_EQ(resp.Response.header.at("Content-Encoding"), std::vector<std::string>{"gzip"});
}

// The parser must know which request an answer belongs to. Read without that, the announced 1000
// bytes would swallow the next response as a body.
TEST(HttpCapture, HeadResponseHasNoBodyAndTheNextPairsWithTheNextRequest) {
  const std::string head = "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n";
  CaptureRun run;
  run.Run({head + get("/after")},
          {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + ok("next")});
  EXPECT_EQ(order(run.published),
            (std::vector<std::string>{"/h req", "/h resp", "/after req", "/after resp"}));
  ASSERT_EQ(run.published.size(), 4u);
  EXPECT_EQ(run.published[1].txn->Resp()->BodyBytes, "");
  EXPECT_EQ(run.published[1].txn->Resp()->Response.contentLength, 1000);
  EXPECT_EQ(run.published[3].txn->Resp()->BodyBytes, "next");
}

TEST(HttpCapture, ServiceClosingWithoutAnswerCompletesTheRowAsUnanswered) {
  CaptureRun run;
  run.Run({get("/lost")}, {});
  ASSERT_EQ(order(run.published), (std::vector<std::string>{"/lost req", "/lost resp"}));
  const auto resp = run.published[1].txn->Resp();
  ASSERT_NE(resp, nullptr);
  EXPECT_TRUE(resp->NoResponse);
  EXPECT_EQ(resp->Response.status, "no response: connection closed");
  EXPECT_GT(run.published[0].txn->Duration(), 0ns);
  EXPECT_EQ(run.Log(), std::vector<std::string>{"Error reading response from server: EOF"});
}

TEST(HttpCapture, InterimAnswersAreNotTheResponse) {
  // The client waits for "100 Continue" before it sends its body: the interim answer comes
  // before the request is complete and must reach the client at once.
  const std::string head =
      "PUT /file HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  CaptureRun run;
  // The interim answer is fed while the request body is outstanding. It must neither count as a
  // publication nor take the place of the 201.
  run.Run({head, "data"}, {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"});
  ASSERT_EQ(run.published.size(), 2u);
  EXPECT_EQ(run.published[1].txn->Resp()->Response.status, "201 Created");
  EXPECT_EQ(run.published[1].txn->Req->BodyBytes, "data");
  EXPECT_EQ(run.published[1].txn->Req->Request.contentLength, 4);
  EXPECT_TRUE(run.published[1].txn->Req->Request.transferEncoding.empty());
}

TEST(HttpCapture, WebSocketUpgradePassesTheFramesThrough) {
  struct Case {
    const char* name;
    const char* upgrade;
    bool upgradedLogged;
  };
  const std::vector<Case> cases = {
      {"exact value", "websocket", true},
      // Another spelling is no upgrade: the frames are read as HTTP and the capture ends.
      {"other case", "Websocket", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = std::string("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: ") +
                                c.upgrade + "\r\nConnection: Upgrade\r\n\r\n";
    const std::string frames("\x81\x05hello\x82\x03\x00\x01\x02", 12);
    CaptureRun run;
    run.Run({request, frames, frames},
            {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
             frames, frames});
    ASSERT_GE(run.published.size(), 2u);
    EXPECT_TRUE(run.allWritten) << "the traffic must not wait for a capture that ended";
    const auto log = run.Log();
    const bool logged = std::find(log.begin(), log.end(), "Upgrading to websocket") != log.end();
    EXPECT_EQ(logged, c.upgradedLogged);
    // Only the "101" is published again, for its messages.
    for (const auto& p : run.published) EXPECT_EQ(p.txn, run.published[0].txn);
    const auto messages = run.published[0].txn->WebSocket();
    ASSERT_EQ(messages != nullptr, c.upgradedLogged);
    if (!messages) continue;
    std::map<kelvo::proto::WsDirection, std::vector<std::string>> seen;
    for (const auto& [seq, m] : messages->Read().Messages) seen[m.Direction].push_back(m.Bytes);
    const std::vector<std::string> want = {"hello", std::string("\x00\x01\x02", 3), "hello",
                                           std::string("\x00\x01\x02", 3)};
    EXPECT_EQ(seen[kelvo::proto::WsDirection::kToService], want);
    EXPECT_EQ(seen[kelvo::proto::WsDirection::kFromService], want);
  }
}

// The service's first frames in the same read as the "101", a compressed one among them: none
// is lost, and the negotiated deflate is used.
TEST(HttpCapture, WebSocketFramesBesideTheSwitch) {
  const std::string request =
      "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  // "hi" compressed without its 00 00 ff ff tail, as a permessage-deflate sender sends it.
  const std::string compressed("\xc1\x04\xca\xc8\x04\x00", 6);
  const std::string plain("\x81\x03" "abc", 5);
  CaptureRun run;
  run.Run({request},
          {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n" +
           plain + compressed});
  ASSERT_GE(run.published.size(), 2u);
  const auto messages = run.published[1].txn->WebSocket();
  ASSERT_NE(messages, nullptr);
  const auto read = messages->Read();
  ASSERT_EQ(read.Messages.size(), 2u);
  EXPECT_EQ(read.Messages[0].Message.Bytes, "abc");
  EXPECT_EQ(read.Messages[1].Message.Bytes, "hi");
  EXPECT_TRUE(read.Messages[1].Message.Compressed);
  EXPECT_FALSE(read.FromServiceStopped);
}

TEST(HttpCapture, GarbageIsListedOnceAndEndsTheCaptureWhileBytesFlowOn) {
  const std::string garbage = "\x16\x03\x01 not http at all\r\n\r\n";
  CaptureRun run;
  run.Run({garbage, get("/late")}, {ok("x")});
  ASSERT_EQ(order(run.published),
            (std::vector<std::string>{"not http at req", "not http at resp"}));
  EXPECT_EQ(run.published[0].txn->Req->Malformed, "bad method");
  EXPECT_EQ(run.published[0].txn->Req->RawHead, garbage);
  EXPECT_EQ(run.published[1].txn->Resp()->Response.status, "200 OK");
  EXPECT_EQ(run.Log(), std::vector<std::string>{
                           "HTTP capture stopped: a request could not be read: bad method"});
  EXPECT_TRUE(run.allWritten);
}

TEST(HttpCapture, RefusedRequestsAreListedAndTheOnesAfterThemStillCaptured) {
  CaptureRun run;
  run.Run({"GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", "GET /b HTTP/1.1\r\nX-{{7*7}}: 1\r\n\r\n",
           get("/c")},
          {ok("1"), ok("2"), ok("3")});
  EXPECT_EQ(order(run.published), (std::vector<std::string>{"/a\x01 req", "/a\x01 resp", "/b req",
                                                            "/b resp", "/c req", "/c resp"}));
  EXPECT_TRUE(run.Log().empty());
}

TEST(HttpCapture, LargeBodiesKeepABoundedPrefix) {
  // 5 MiB lies above the body limit and divides evenly into 80 pieces of 64 KiB, so the bytes sent
  // match the announced length.
  const std::size_t size = 5 * 1024 * 1024;
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(size) + "\r\n\r\n"};
  for (std::size_t sent = 0; sent < size; sent += 64 * 1024) pieces.emplace_back(64 * 1024, 'b');
  CaptureRun run;
  run.Run({get("/big")}, pieces);
  ASSERT_EQ(run.published.size(), 2u);
  const auto& resp = *run.published[1].txn->Resp();
  EXPECT_EQ(resp.BodyBytes.size(), kelvo::proto::kBodyLimit);
  EXPECT_TRUE(resp.BodyTruncated);
  // The announced length stays whole although the stored body is cut, so the real size is still
  // known.
  EXPECT_EQ(resp.Response.contentLength, static_cast<std::int64_t>(size));
}

// Past the budget the capture drops what does not fit, never the traffic: every byte still
// passes (the run writes and reads everything), a response too large for what is left completes
// its row without its body, and a request that does not fit is dropped with its response.
TEST(HttpCapture, PastTheBudgetCapturesAreDroppedAndTheTrafficGoesOn) {
  const auto post = [](const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 4000\r\n\r\n" +
           std::string(4000, 'q');
  };
  const std::string big = ok(std::string(20000, 'r'));
  // Room for two requests of 4000 bytes (kept twice: the body and the bytes as they came) and
  // their bare responses, no more.
  CaptureRun run(20000);
  run.Run({post("/1"), post("/2"), post("/3"), post("/4")}, {big, big, big, big});
  EXPECT_TRUE(run.allWritten);
  EXPECT_EQ(order(run.published),
            (std::vector<std::string>{"/1 req", "/1 resp", "/2 req", "/2 resp"}));
  for (const std::size_t i : {1u, 3u}) {
    const auto resp = run.published[i].txn->Resp();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Response.status, "200 OK");
    EXPECT_EQ(resp->BodyBytes, "");
    EXPECT_TRUE(resp->BodyTruncated);
    EXPECT_EQ(resp->BodySize, 20000u);
  }
  EXPECT_EQ(run.published[0].txn->Req->BodyBytes, std::string(4000, 'q'));
  EXPECT_EQ(run.budget().Dropped(), 4);  // two bodies, two whole transactions
  EXPECT_LE(run.budget().Used(), 20000u);
}

}  // namespace
