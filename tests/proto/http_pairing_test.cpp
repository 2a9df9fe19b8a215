/*
 * Feeds HTTP/1.x byte streams to HttpPairing without sockets or real time, and checks which
 * transactions, log lines and timings come out. Machine is the harness: it passes request and
 * response bytes to the pairing and, after each such call, drains the pending actions into an
 * Outcome that the tests compare with expected lists. Whole plays a complete conversation in one
 * go, while ExpectSameAtEverySplit replays it through RunCapture with the streams cut at each
 * position and read in different orders. The timing tests go through Play, which sets the clock
 * before each step, so durations follow exactly from the numbers in the table. Ends are part of
 * the input: whether ResponseEnd or End comes first decides how an unanswered request is
 * described.
 */
#include "proto/http_pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cctype>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "conn/errors.hpp"
#include "fuzz/fuzz_input.hpp"
#include "proto/dump_request.hpp"
#include "tests/support/capture_driver.hpp"

namespace {

using kelvo::proto::HttpPairing;
using kelvo::proto::HttpTxn;
using Kind = HttpPairing::Action::Kind;
using kelvo::fuzz::Interleave;
using kelvo::fuzz::RunCapture;

// Used as the last size in a list of cuts. It is larger than any stream here, so {i, kRest} means
// one piece of i bytes and then everything that is left.
constexpr std::size_t kRest = std::numeric_limits<std::size_t>::max();

// The target is pasted in unchanged, so "*", absolute-form and percent-encoded targets reach the
// parser as the test wrote them. There is no body, so the blank line ends the request and another
// one can be appended directly for pipelining.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: demo.localhost:8080\r\nUser-Agent: t\r\n\r\n";
}

// Content-Length is computed from the body, so the answer ends by itself without the stream
// closing, and several can be concatenated. ok("") gives Content-Length: 0 and is complete with
// its head.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What a machine fed in one go did: publications ("req /a", "resp /a") and log lines.
struct Outcome {
  // Holds completed requests and responses without times, so tests that do not set the clock can
  // compare it exactly.
  std::vector<std::string> publications;
  // Every action on a transaction in order, the response head's with the Duration it set:
  // "req /a", "head /a 30ms", "resp /a".
  std::vector<std::string> actions;
  // Each entry is the action's unexpanded format text, with the detail after a space when there is
  // one. That is why expected lines contain a literal "%v".
  std::vector<std::string> log;
  std::vector<std::shared_ptr<HttpTxn>> txns;  // in order of first publication
};

// Each feeding call ends in take(), so outcome() is up to date as soon as the call returns and
// tests can check it between two calls. The calls return the machine itself so that they can be
// chained.
class Machine {
 public:
  // The string is a marker for the connection's user context.
  // TransactionsCarryTheirRequestAndResponse looks for it again in ConnUserCtx.
  Machine() : pairing_(std::any(std::string("context"))) {}

  // The calls that follow happen `ms` milliseconds after a fixed origin.
  Machine& At(int ms) {
    // Both clocks get the same offset, one hour plus ms, so a wall-clock start and a steady
    // duration can be computed from the same step numbers. The hour keeps both away from the zero
    // time point.
    const auto offset = std::chrono::hours(1) + std::chrono::milliseconds(ms);
    pairing_.At({std::chrono::system_clock::time_point(offset),
                 std::chrono::steady_clock::time_point(offset)});
    return *this;
  }
  Machine& Request(std::string_view bytes) {
    pairing_.Request(bytes);
    return take();
  }
  Machine& Response(std::string_view bytes) {
    pairing_.Response(bytes);
    return take();
  }
  Machine& ResponseEnd() {
    // This harness ends the response stream with a plain EOF. UnansweredRequestsSayWhy drives
    // HttpPairing directly because it needs other error codes.
    pairing_.ResponseEnd(kelvo::conn::Errc::eof);
    return take();
  }
  Machine& End() {
    pairing_.End();
    return take();
  }
  // Returns a reference to the live record, which grows with later calls. Whole copies it on
  // return, so its result outlives the machine.
  const Outcome& outcome() const { return outcome_; }
  bool Stopped() const { return pairing_.Stopped(); }

 private:
  // Actions pile up in the pairing until they are cleared. Each batch must therefore be recorded
  // and then cleared here, or the next call would record the same publications again.
  Machine& take() {
    for (const auto& action : pairing_.Actions()) {
      switch (action.kind) {
        case Kind::kRequestComplete:
          outcome_.publications.push_back("req " + action.txn->Req->Request.target);
          outcome_.actions.push_back(outcome_.publications.back());
          // Pushed when the request completes and not again for the response, so index i is the
          // i-th published request. The pointer is shared, so a response set later is visible
          // through it.
          outcome_.txns.push_back(action.txn);
          break;
        // Duration() is read at the moment of this action, which shows that it is already set by
        // then. The entry goes to actions alone, so comparisons of publications do not depend on
        // time. Fractions of a millisecond are cut off.
        case Kind::kResponseHead:
          outcome_.actions.push_back(
              "head " + action.txn->Req->Request.target + " " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 action.txn->Duration())
                                 .count()) +
              "ms");
          break;
        case Kind::kResponseComplete:
          outcome_.publications.push_back("resp " + action.txn->Req->Request.target);
          outcome_.actions.push_back(outcome_.publications.back());
          break;
        case Kind::kLog:
          // The detail is appended, not substituted: format "Error reading response from server:
          // %v" with detail "EOF" is recorded as "Error reading response from server: %v EOF".
          outcome_.log.push_back(std::string(action.format) +
                                 (action.hasDetail ? " " + action.detail : ""));
          break;
        // Other kinds of action leave no trace in the outcome, so these tests say nothing about
        // them.
        default:
          break;
      }
    }
    pairing_.ClearActions();
    return *this;
  }

  HttpPairing pairing_;
  Outcome outcome_;
};

// Requests then responses, each whole, then both streams end.
Outcome Whole(const std::string& requests, const std::string& responses) {
  Machine m;
  // ResponseEnd comes before End on purpose: an open exchange then fails with the EOF of the
  // response stream. With End alone, the log would speak of a closed network connection, as
  // ARequestCutByTheEndOfTheConnectionIsStillPublished shows.
  m.Request(requests).Response(responses).ResponseEnd().End();
  return m.outcome();
}

// Every way of cutting each stream in two, the pieces interleaved, and each stream whole in
// both orders, publishes the same transactions (the driver also checks the order of every
// action on the way).
void ExpectSameAtEverySplit(const std::string& requests, const std::string& responses) {
  using kelvo::fuzz::Pieces;
  // The uncut run, requests first, is the yardstick for the other runs. It is compared with them
  // and not with a written list, so the caller has to check the expected publications separately.
  const auto reference =
      RunCapture(Pieces(requests, {}), Pieces(responses, {}), Interleave::kRequestsFirst);
  const auto early =
      RunCapture(Pieces(requests, {}), Pieces(responses, {}), Interleave::kResponsesFirst);
  ASSERT_EQ(early.transactions, reference.transactions) << "responses read before requests";
  // Starts at 1 because a cut at 0 would leave an empty first piece. A stream of n bytes gives n -
  // 1 cuts, and an empty one, such as the responses of "service closes without an answer", gives
  // none. Each cut replays the whole conversation, so long streams make this test slow
  // quadratically.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto split =
        RunCapture(Pieces(requests, {i, kRest}), Pieces(responses, {}), Interleave::kAlternate);
    // A failed ASSERT leaves this helper but not the calling test, so the first bad cut is
    // reported once and the next recorded stream still runs.
    ASSERT_EQ(split.transactions, reference.transactions) << "requests cut at " << i;
  }
  for (std::size_t j = 1; j < responses.size(); ++j) {
    const auto split =
        RunCapture(Pieces(requests, {}), Pieces(responses, {j, kRest}), Interleave::kAlternate);
    ASSERT_EQ(split.transactions, reference.transactions) << "responses cut at " << j;
  }
  // Byte by byte, both directions taking turns.
  const auto bytes =
      RunCapture(Pieces(requests, {1}), Pieces(responses, {1}), Interleave::kAlternate);
  ASSERT_EQ(bytes.transactions, reference.transactions) << "one byte at a time";
}

// One conversation with both directions written out in full, and the publications expected from
// it. The name appears in failure messages through SCOPED_TRACE.
struct Recorded {
  const char* name;
  std::string requests;
  std::string responses;
  std::vector<std::string> publications;
};

// Built on first use and then shared. TrailersStayApartFromTheHeader picks an entry by its index,
// so new streams belong at the end or that index has to move too.
const std::vector<Recorded>& recordedStreams() {
  // Some entries depend on framing rules. The answer to HEAD announces 1000 bytes but has no body,
  // so the next bytes already answer /after. In the garbage entry the line splits at spaces, so
  // its second word, "not", becomes the target. Literals such as "\x01" "b" are split because a
  // hex escape would otherwise swallow the b as another digit.
  static const std::vector<Recorded> streams = {
      {"keep-alive", get("/a") + get("/b"), ok("one") + ok("two!"),
       {"req /a", "resp /a", "req /b", "resp /b"}},
      {"pipelined, answered later", get("/a") + get("/b") + get("/c"),
       ok("1") + ok("22") + ok("333"),
       {"req /a", "resp /a", "req /b", "resp /b", "req /c", "resp /c"}},
      {"close-delimited HTTP/1.0 body", "GET /old HTTP/1.0\r\nHost: h\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it until the end",
       {"req /old", "resp /old"}},
      {"100 Continue before the body",
       "PUT /file HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\ndata",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       {"req /file", "resp /file"}},
      {"HEAD then GET", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n" + get("/after"),
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + ok("next"),
       {"req /h", "resp /h", "req /after", "resp /after"}},
      {"websocket upgrade, frames not read",
       "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
           std::string("\x81\x05hello", 7) + get("/not-a-request"),
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
           std::string("\x81\x02hi", 4),
       {"req /ws", "resp /ws"}},
      {"chunked with trailers both ways",
       "POST /up HTTP/1.1\r\nHost: h\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTrailer: X-Done\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-Done: yes\r\n\r\n",
       {"req /up", "resp /up"}},
      {"early answer to an upload the service will not read",
       "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n0123456789",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       {"req /big", "resp /big"}},
      {"targets kept as written", get("//double/slash") + get("/frag#x") + get("*"),
       ok("") + ok("") + ok(""),
       {"req //double/slash", "resp //double/slash", "req /frag#x", "resp /frag#x", "req *",
        "resp *"}},
      // Never left waiting: the row is completed as unanswered.
      {"service closes without an answer", get("/lost"), "", {"req /lost", "resp /lost"}},
      {"pipelined requests the service never answers", get("/a") + get("/b"), "",
       {"req /a", "resp /a", "req /b", "resp /b"}},
      // Listed as it came: one row, after which nothing can be told apart.
      {"garbage after a request", get("/a") + "\x16\x03\x01 not http\r\n\r\n", ok("x"),
       {"req /a", "resp /a", "req not", "resp not"}},
      // Heads the strict parser refuses but a lenient service takes: listed, and capture goes
      // on after them because their framing is known.
      {"control byte in the target", "GET /a\x01" "b HTTP/1.1\r\nHost: h\r\n\r\n" + get("/next"),
       ok("1") + ok("2"), {"req /a\x01" "b", "resp /a\x01" "b", "req /next", "resp /next"}},
      {"space in a header name, with a body",
       "POST /s HTTP/1.1\r\nHost: h\r\nBad Name: v\r\nContent-Length: 3\r\n\r\nabc" +
           get("/after"),
       ok("1") + ok("2"), {"req /s", "resp /s", "req /after", "resp /after"}},
      {"template in a header name, chunked",
       "POST /t HTTP/1.1\r\nHost: h\r\nX-{{7*7}}: 49\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n" +
           get("/after"),
       ok("1") + ok("2"), {"req /t", "resp /t", "req /after", "resp /after"}},
      {"control byte in a header value", "GET /v HTTP/1.1\r\nHost: h\r\nX-A: a\x07" "b\r\n\r\n" +
           get("/after"),
       ok("1") + ok("2"), {"req /v", "resp /v", "req /after", "resp /after"}},
      {"bare line feeds", "GET /lf HTTP/1.1\nHost: h\nX-A: 1\n\n" + get("/after"),
       ok("1") + ok("2"), {"req /lf", "resp /lf", "req /after", "resp /after"}},
      {"reason phrase with control bytes", get("/r") + get("/after"),
       "HTTP/1.1 200 O\x01K\x1b[2J\r\nContent-Length: 2\r\n\r\nhi" + ok("2"),
       {"req /r", "resp /r", "req /after", "resp /after"}},
      {"header name with a space in a response", get("/h") + get("/after"),
       "HTTP/1.1 200 OK\r\nX Y: z\r\nContent-Length: 2\r\n\r\nhi" + ok("2"),
       {"req /h", "resp /h", "req /after", "resp /after"}},
      {"status line and header ended by bare line feeds", get("/lf") + get("/after"),
       "HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: 4\n\npage" + ok("2"),
       {"req /lf", "resp /lf", "req /after", "resp /after"}},
      // A refused head whose length cannot be told: the last row of the connection.
      {"refused head without framing",
       "POST /x\x01 HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n" + get("/hidden"),
       ok("bad") + ok("2"), {"req /x\x01", "resp /x\x01"}},
  };
  return streams;
}

// Two separate checks per stream: Whole must give exactly the written publications, and the cut
// and reordered runs must agree with each other.
TEST(HttpPairing, RecordedStreamsPairTheSameAtEverySplitAndInEveryOrder) {
  for (const auto& stream : recordedStreams()) {
    SCOPED_TRACE(stream.name);
    EXPECT_EQ(Whole(stream.requests, stream.responses).publications, stream.publications);
    ExpectSameAtEverySplit(stream.requests, stream.responses);
  }
}

TEST(HttpPairing, TransactionsCarryTheirRequestAndResponse) {
  const Outcome out = Whole(get("/a?x=1") + get("/b"), ok("one") + ok("two!"));
  ASSERT_EQ(out.txns.size(), 2u);
  const auto& req = out.txns[0]->Req->Request;
  EXPECT_EQ(req.url.scheme, "http");
  // The target "/a?x=1" has no authority of its own, so the URL's host is taken from the Host
  // header, port included.
  EXPECT_EQ(req.url.host, "demo.localhost:8080");
  EXPECT_EQ(req.url.path, "/a");
  EXPECT_EQ(req.url.rawQuery, "x=1");
  EXPECT_EQ(req.host, "demo.localhost:8080");
  // Host is moved into the request's host field and does not remain among the headers. Code that
  // looks it up in the header map will not find it.
  EXPECT_FALSE(req.header.contains("Host"));
  EXPECT_EQ(req.header.at("User-Agent"), std::vector<std::string>{"t"});
  EXPECT_EQ(std::any_cast<std::string>(out.txns[0]->ConnUserCtx), "context");
  EXPECT_EQ(out.txns[0]->Resp()->BodyBytes, "one");
  EXPECT_EQ(out.txns[1]->Resp()->BodyBytes, "two!");
  // The status is the code and the reason phrase, without the protocol version.
  EXPECT_EQ(out.txns[1]->Resp()->Response.status, "200 OK");
}

// The target has to survive byte for byte while the path is derived from it: "/a%20b" stays so as
// target but gives the path "/a b". A leading "//" must not be taken for an authority, and "#x"
// stays part of the path.
TEST(HttpPairing, RequestTargetsAreKeptAsWritten) {
  struct Case {
    std::string target;
    std::string path;  // decoded
    std::string host;
  };
  // get() sends Host: demo.localhost:8080 with each of these. The absolute-form case therefore
  // shows that the authority in the target wins over the header.
  const std::vector<Case> cases = {
      {"//double/slash", "//double/slash", "demo.localhost:8080"},
      {"/frag#x", "/frag#x", "demo.localhost:8080"},
      {"/a%20b", "/a b", "demo.localhost:8080"},
      {"*", "*", "demo.localhost:8080"},
      // The authority of an absolute-form target is the request's host.
      {"http://other.example:81/p?q", "/p", "other.example:81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Outcome out = Whole(get(c.target), ok(""));
    ASSERT_EQ(out.txns.size(), 1u);
    const auto& req = out.txns[0]->Req->Request;
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.url.path, c.path);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.url.host, c.host);
  }
}

TEST(HttpPairing, TrailersStayApartFromTheHeader) {
  // Index 6 is the stream "chunked with trailers both ways", counted from 0.
  const auto& stream = recordedStreams()[6];
  const Outcome out = Whole(stream.requests, stream.responses);
  ASSERT_EQ(out.txns.size(), 1u);
  const auto& req = *out.txns[0]->Req;
  EXPECT_EQ(req.BodyBytes, "hello");
  EXPECT_EQ(req.Request.trailer.at("X-Sum"), std::vector<std::string>{"5"});
  EXPECT_FALSE(req.Request.header.contains("X-Sum"));
  // The Trailer header announcing the name stays in the header. The announced field itself, X-Sum,
  // is found in the trailer alone.
  EXPECT_EQ(req.Request.header.at("Trailer"), std::vector<std::string>{"X-Sum"});
  const auto& resp = *out.txns[0]->Resp();
  EXPECT_EQ(resp.BodyBytes, "ok");
  EXPECT_EQ(resp.Response.trailer.at("X-Done"), std::vector<std::string>{"yes"});
  EXPECT_FALSE(resp.Response.header.contains("X-Done"));
}

TEST(HttpPairing, BodiesLoseTheirFramingAndKeepTheirCodingAndRealSize) {
  // The explicit length 10 is needed because the bytes include zeros, at which a plain C string
  // would end. The body is compared as sent, still coded.
  const std::string gzipped = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "raw";
  // The chunks are 5 bytes "hello" and 7 bytes ", world". The extension ";ext=1" after the second
  // size has to be skipped, which leaves the 12 bytes "hello, world".
  const Outcome coded = Whole(
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
          std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped);
  ASSERT_EQ(coded.txns.size(), 1u);
  EXPECT_EQ(coded.txns[0]->Req->BodyBytes, "hello, world");
  // A chunked request declares no length up front, so -1 stands for unknown even though the whole
  // body has been read.
  EXPECT_EQ(coded.txns[0]->Req->Request.contentLength, -1);
  EXPECT_FALSE(coded.txns[0]->Req->Request.header.contains("Transfer-Encoding"));
  EXPECT_EQ(coded.txns[0]->Resp()->BodyBytes, gzipped);

  // A body larger than what is kept: the prefix, and the size of all of it.
  const std::size_t size = 3 * kelvo::proto::kBodyLimit + 17;
  Machine m;
  m.Request(get("/big")).Response("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                  "\r\n\r\n");
  // The last piece is shortened to what is left, so exactly size bytes follow the head. The
  // response then completes by its Content-Length, without the stream being ended.
  for (std::size_t sent = 0; sent < size; sent += 1000) {
    m.Response(std::string(std::min<std::size_t>(1000, size - sent), 'b'));
  }
  ASSERT_EQ(m.outcome().publications, (std::vector<std::string>{"req /big", "resp /big"}));
  const auto& resp = *m.outcome().txns[0]->Resp();
  EXPECT_TRUE(resp.BodyTruncated);
  // The kept bytes stop at kBodyLimit while BodySize goes on counting to 3 * kBodyLimit + 17, so a
  // view can show a prefix next to the true size.
  EXPECT_EQ(resp.BodyBytes.size(), kelvo::proto::kBodyLimit);
  EXPECT_EQ(resp.BodySize, size);
}

// Whatever goes wrong, a published request gets a response object, so readers do not have to
// handle an exchange that stays open. Its status is either what the service sent or a sentence
// that says why there is no usable answer.
TEST(HttpPairing, FailuresAreLoggedAndEndTheCapture) {
  struct Case {
    const char* name;
    std::string requests, responses;
    std::vector<std::string> publications;
    std::vector<std::string> log;
    std::string status;  // of the first transaction's response
  };
  // A body cut short, 3 of 10 bytes, keeps its "200 OK" and logs nothing, unlike a cut head. In
  // the last case the length -1 leaves the end of /x unknown, so the GET /b behind it is not
  // listed, although two answers were sent.
  const std::vector<Case> cases = {
      {"no answer at all", get("/lost"), "", {"req /lost", "resp /lost"},
       {"Error reading response from server: %v EOF"}, "no response: connection closed"},
      {"an answer cut in its header", get("/cut"), "HTTP/1.1 200 OK\r\nContent-Le",
       {"req /cut", "resp /cut"}, {"Error reading response from server: %v unexpected EOF"},
       "unreadable response: unexpected EOF"},
      {"an answer that is no HTTP", get("/x"), "SSH-2.0-OpenSSH\r\n\r\n", {"req /x", "resp /x"},
       {"Error reading response from server: %v bad version"}, "unreadable response: bad version"},
      {"a body cut short keeps what came", get("/short"),
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", {"req /short", "resp /short"}, {},
       "200 OK"},
      {"an upgrade", "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n\r\n", {"req /ws", "resp /ws"},
       {"Upgrading to websocket"}, "101 Switching Protocols"},
      {"a request whose end cannot be told",
       "POST /x HTTP/1.1\r\nHost: h\r\nBad Name: 1\r\nContent-Length: -1\r\n\r\n" + get("/b"),
       ok("") + ok(""), {"req /x", "resp /x"},
       {"HTTP capture stopped: a request could not be read: %v bad Content-Length"}, "200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Whole(c.requests, c.responses);
    EXPECT_EQ(out.publications, c.publications);
    EXPECT_EQ(out.log, c.log);
    // The checks below index the first transaction and dereference its response, so these two stop
    // the test instead of crashing it.
    ASSERT_FALSE(out.txns.empty());
    ASSERT_NE(out.txns[0]->Resp(), nullptr);
    EXPECT_EQ(out.txns[0]->Resp()->Response.status, c.status);
    EXPECT_EQ(out.txns[0]->Resp()->NoResponse,
              std::isdigit(static_cast<unsigned char>(c.status.front())) == 0);
  }
}

TEST(HttpPairing, ARequestCutByTheEndOfTheConnectionIsStillPublished) {
  Machine m;
  m.Request("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
  // 5 of the 10 announced body bytes have come, so the request is not complete and nothing is
  // published yet.
  EXPECT_TRUE(m.outcome().publications.empty());
  // End is called without ResponseEnd, so it has to settle both directions: the half request is
  // published with the bytes it has, then completed as unanswered. Each direction logs its own
  // reason, the request first.
  m.End();
  EXPECT_EQ(m.outcome().publications, (std::vector<std::string>{"req /up", "resp /up"}));
  EXPECT_EQ(m.outcome().txns[0]->Req->BodyBytes, "01234");
  EXPECT_EQ(m.outcome().log,
            (std::vector<std::string>{"Failed to extract request body: %v unexpected EOF",
                                      "Error reading response from server: %v use of closed "
                                      "network connection"}));
  EXPECT_TRUE(m.Stopped());
}

TEST(HttpPairing, RefusedHeadsAreShownAsTheyCame) {
  struct Case {
    const char* name;
    std::string request;
    std::string malformed;  // the strict parser's reason
    std::string method, target, path;
    // {"Host", ""} marks a case with no header to look up, since Host is not kept in the header
    // map.
    std::pair<std::string, std::string> field;  // a header as it came
    std::string body;
  };
  const std::vector<Case> cases = {
      {"control byte in the target", "GET /a\x01" "b?q=1 HTTP/1.1\r\nHost: h\r\n\r\n", "bad target",
       "GET", "/a\x01" "b?q=1", "/a\x01" "b", {"Host", ""}, ""},
      {"space in a header name",
       "POST /s HTTP/1.1\r\nHost: h\r\nBad Name: v\r\nContent-Length: 3\r\n\r\nabc",
       "bad field", "POST", "/s", "/s", {"Bad Name", "v"}, "abc"},
      {"template in a header name", "GET /t HTTP/1.1\r\nHost: h\r\nx-{{7*7}}: 49\r\n\r\n",
       "bad field", "GET", "/t", "/t", {"x-{{7*7}}", "49"}, ""},
      {"control byte in a value", "GET /v HTTP/1.1\r\nHost: h\r\nX-A: a\x07" "b\r\n\r\n",
       "bad value",
       "GET", "/v", "/v", {"X-A", "a\x07" "b"}, ""},
      {"chunked", "PUT /c HTTP/1.1\r\nHost: h\r\nA B: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n", "bad field", "PUT", "/c", "/c", {"A B", "1"}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Whole(c.request, ok("fine"));
    ASSERT_EQ(out.txns.size(), 1u);
    const auto& req = *out.txns[0]->Req;
    EXPECT_EQ(req.Malformed, c.malformed);
    EXPECT_EQ(req.Request.method, c.method);
    EXPECT_EQ(req.Request.target, c.target);
    EXPECT_EQ(req.Request.url.path, c.path);
    EXPECT_EQ(req.Request.host, "h");
    EXPECT_EQ(req.Request.url.host, "h");
    if (c.field.first != "Host") {
      ASSERT_TRUE(req.Request.header.contains(c.field.first));
      EXPECT_EQ(req.Request.header.at(c.field.first), std::vector<std::string>{c.field.second});
    }
    EXPECT_EQ(req.BodyBytes, c.body);
    // RawHead runs up to and including the blank line, hence the + 4 for "\r\n\r\n".
    EXPECT_EQ(req.RawHead, c.request.substr(0, c.request.find("\r\n\r\n") + 4));
    // The replay sends what the service got.
    const auto raw = kelvo::proto::DumpRequestOut(req, true);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(*raw, c.request);
    EXPECT_EQ(out.txns[0]->Resp()->Response.status, "200 OK");
  }

  // A reason phrase and a header name the strict parser refuses in a response.
  const Outcome odd =
      Whole(get("/r"), "HTTP/1.1 200 O\x01K\r\nX Y: z\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_EQ(odd.txns.size(), 1u);
  const auto& resp = *odd.txns[0]->Resp();
  EXPECT_EQ(resp.Response.status, "200 O\x01K");
  EXPECT_EQ(resp.Response.statusCode, 200);
  EXPECT_EQ(resp.Malformed, "bad reason");
  EXPECT_EQ(resp.Response.header.at("X Y"), std::vector<std::string>{"z"});
  EXPECT_EQ(resp.BodyBytes, "hi");
  // A refused head is still an answer from the service, unlike the unreadable ones in
  // FailuresAreLoggedAndEndTheCapture.
  EXPECT_FALSE(resp.NoResponse);
}

TEST(HttpPairing, UnansweredRequestsSayWhy) {
  struct Case {
    const char* name;
    boost::system::error_code end;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"closed", kelvo::conn::Errc::eof, "no response: connection closed"},
      {"reset", boost::asio::error::connection_reset, "no response: connection reset"},
      {"idle limit", kelvo::conn::Errc::http_timeout, "no response: time out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A request reported after the response stream ended is unanswered the same way.
    HttpPairing pairing(std::any{});
    pairing.Request(get("/a"));
    // At this point /a is waiting for its answer and /b has not been reported. The error given
    // here must be remembered, because /b gets the same status and the End that follows must not
    // replace it.
    pairing.ResponseEnd(c.end);
    pairing.Request(get("/b"));
    pairing.End();
    std::vector<std::shared_ptr<HttpTxn>> completed;
    // Nothing has cleared the actions since construction, so this one pass sees those of all four
    // calls.
    for (const auto& action : pairing.Actions()) {
      if (action.kind == Kind::kResponseComplete) completed.push_back(action.txn);
    }
    ASSERT_EQ(completed.size(), 2u);
    for (const auto& txn : completed) {
      EXPECT_TRUE(txn->Resp()->NoResponse);
      EXPECT_EQ(txn->Resp()->Response.status, c.status);
    }
    EXPECT_TRUE(pairing.Stopped());
  }
}

TEST(HttpPairing, ResponsesReadBeforeTheirRequestAreHeldNotDropped) {
  // The service's answers arrive (and the connection closes) before the writes of the
  // requests were reported: nothing may be lost.
  Machine m;
  // The second answer has no Content-Length, so it ends with the stream. Both its bytes and that
  // end have to be held until the requests turn up, or /b would get a wrong body or none.
  m.Response(ok("one") + "HTTP/1.0 200 OK\r\n\r\nuntil the end").ResponseEnd();
  EXPECT_TRUE(m.outcome().publications.empty());
  m.Request(get("/a")).Request("GET /b HTTP/1.0\r\nHost: h\r\n\r\n").End();
  EXPECT_EQ(m.outcome().publications,
            (std::vector<std::string>{"req /a", "resp /a", "req /b", "resp /b"}));
  EXPECT_EQ(m.outcome().txns[1]->Resp()->BodyBytes, "until the end");
}

TEST(HttpPairing, APipelinedRequestWaitsForTheAnswersBeforeIt) {
  Machine m;
  m.Request(get("/a") + get("/b"));
  // /b has been read completely but is not published while /a is open. Publications thus come in
  // strict pairs, and the answer to /a releases /b.
  EXPECT_EQ(m.outcome().publications, std::vector<std::string>{"req /a"});
  m.Response(ok("1"));
  EXPECT_EQ(m.outcome().publications,
            (std::vector<std::string>{"req /a", "resp /a", "req /b"}));
}

TEST(HttpPairing, TooManyEarlyBytesStopWithOneWarning) {
  Machine m;
  const std::string chunk(1024 * 1024, 'x');
  // With <= the loop goes on until the bytes sent exceed kHeldLimit: a limit of exactly 3 chunks
  // would take 4. No request is known yet, so the bytes are held and not judged as HTTP.
  for (std::size_t sent = 0; sent <= HttpPairing::kHeldLimit; sent += chunk.size()) {
    m.Response(chunk);
  }
  EXPECT_TRUE(m.Stopped());
  ASSERT_EQ(m.outcome().log.size(), 1u);
  EXPECT_TRUE(m.outcome().log[0].starts_with("HTTP capture stopped: %v bytes of responses"))
      << m.outcome().log[0];
  // Once stopped, the machine ignores even well-formed traffic. Pairing after lost bytes could
  // attach an answer to the wrong request.
  m.Request(get("/late")).Response(ok("late")).End();
  EXPECT_TRUE(m.outcome().publications.empty());
}

// A request whose 4-byte body is still to come, and one that waits for "100 Continue".
const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n";
const std::string continued =
    "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";

// One call of the machine at a given time: 'q' request bytes, 'r' response bytes, 'e' the end of
// the response stream, 'x' the end of the connection.
struct Step {
  // Milliseconds for Machine::At. Steps are listed in rising order, as time would pass.
  int at;
  char what;
  // Ignored for 'e' and 'x', which carry no data.
  std::string bytes;
};

void Play(Machine& m, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    // The time has to be set before the call, since what the call completes is stamped with it.
    // Play adds no end of its own, so an exchange stays open unless the steps finish it.
    m.At(step.at);
    switch (step.what) {
      case 'q': m.Request(step.bytes); break;
      case 'r': m.Response(step.bytes); break;
      case 'e': m.ResponseEnd(); break;
      default: m.End(); break;
    }
  }
}

TEST(HttpPairing, PhasesAreTimedFromTheTimesTheMachineIsGiven) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t txn;  // which transaction, in order of publication
    // Send runs from the request's first byte to its last, wait from there to the first byte of
    // the final answer, receive from there to its end. Duration runs from the request's end to the
    // complete response head, so it can be longer than the wait.
    int send, wait, receive, duration;  // milliseconds
  };
  // In the first case send is 30 - 10 = 20, wait 100 - 30 = 70 and receive 150 - 100 = 50. In the
  // second the answer starts at 40 but its head ends at 60, so the wait is 30 and the duration 50.
  // For the early answer, begun at 20 while the request ends at 30, the difference would be
  // negative and is given as 0.
  const std::vector<Case> cases = {
      {"head and body apart both ways",
       {{10, 'q', post}, {30, 'q', "abcd"}, {100, 'r', "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
        {150, 'r', "xyz"}},
       0, 20, 70, 50, 70},
      {"the first byte of the answer, not its whole head, ends the wait",
       {{10, 'q', get("/a")}, {40, 'r', "HTTP/1.1 2"}, {60, 'r', "00 OK\r\nContent-Length: 0\r\n\r\n"}},
       0, 0, 30, 20, 50},
      {"the wait is for the final answer, not an interim one",
       {{10, 'q', continued}, {40, 'r', "HTTP/1.1 100 Continue\r\n\r\n"}, {50, 'q', "hi"},
        {90, 'r', ok("")}},
       0, 40, 40, 0, 40},
      {"a body running to the end of the stream ends with it",
       {{0, 'q', get("/a")}, {20, 'r', "HTTP/1.1 200 OK\r\n\r\nsome"}, {30, 'r', "more"},
        {75, 'e', ""}},
       0, 0, 20, 55, 20},
      {"a pipelined request waits from its own end",
       {{10, 'q', get("/a") + get("/b")}, {50, 'r', ok("1")}, {80, 'r', ok("2")}},
       1, 0, 70, 0, 70},
      {"an answer that came before the request ended overlaps it: no wait",
       {{10, 'q', post}, {20, 'r', ok("early")}, {30, 'q', "abcd"}},
       0, 20, 0, 0, 0},
      {"no answer: no wait and no receiving",
       {{5, 'q', get("/a")}, {70, 'x', ""}},
       0, 0, 0, 0, 65},
  };
  for (const auto& c : cases) {
    Machine m;
    Play(m, c.steps);
    // Guards the index below, because a pipelined request is published only after the exchange
    // before it has completed.
    ASSERT_GT(m.outcome().txns.size(), c.txn) << c.name;
    const auto& txn = *m.outcome().txns[c.txn];
    ASSERT_TRUE(txn.Resp()) << c.name;
    const auto timings = txn.Timings();
    EXPECT_EQ(timings.Send(), milliseconds(c.send)) << c.name;
    EXPECT_EQ(timings.Wait(), milliseconds(c.wait)) << c.name;
    EXPECT_EQ(timings.Receive(), milliseconds(c.receive)) << c.name;
    EXPECT_EQ(txn.Duration(), milliseconds(c.duration)) << c.name;
  }
}

// The response head's action comes once per exchange, when the final head has been read (or
// no answer can come), with the Duration already set: from the request's end to that moment.
TEST(HttpPairing, TheResponseHeadActionCarriesTheDuration) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> actions;
  };
  // With the head in two pieces, the blank line arrives at 50 and the request ended at 10, which
  // gives 40ms, not the 20ms to the first piece. The pipelined /b counts from its own end at 10 to
  // 80, so 70ms, although it was published at 50.
  const std::vector<Case> cases = {
      {"head and body at once",
       {{10, 'q', get("/a")}, {40, 'r', ok("x")}},
       {"req /a", "head /a 30ms", "resp /a"}},
      {"the head in two pieces: its end counts",
       {{10, 'q', get("/a")}, {30, 'r', "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"},
        {50, 'r', "\r\nabc"}},
       {"req /a", "head /a 40ms", "resp /a"}},
      {"the head before the body",
       {{10, 'q', get("/a")}, {40, 'r', "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"},
        {90, 'r', "abc"}},
       {"req /a", "head /a 30ms", "resp /a"}},
      {"an interim answer is no head of its own",
       {{10, 'q', continued}, {40, 'r', "HTTP/1.1 100 Continue\r\n\r\n"}, {50, 'q', "hi"},
        {90, 'r', ok("")}},
       {"req /c", "head /c 40ms", "resp /c"}},
      {"pipelined: each head in its turn",
       {{10, 'q', get("/a") + get("/b")}, {50, 'r', ok("1")}, {80, 'r', ok("2")}},
       {"req /a", "head /a 40ms", "resp /a", "req /b", "head /b 70ms", "resp /b"}},
      {"an answer before the request's end: the head waits for the request, no time passed",
       {{10, 'q', post}, {20, 'r', ok("early")}, {30, 'q', "abcd"}},
       {"req /p", "head /p 0ms", "resp /p"}},
      {"no answer: the head fails at the end",
       {{5, 'q', get("/a")}, {70, 'x', ""}},
       {"req /a", "head /a 65ms", "resp /a"}},
  };
  for (const auto& c : cases) {
    Machine m;
    Play(m, c.steps);
    // The whole sequence is compared, so a second head action, or one placed after the response's
    // completion, fails the case.
    EXPECT_EQ(m.outcome().actions, c.actions) << c.name;
  }
}

TEST(HttpPairing, StartIsTheTimeTheRequestWasComplete) {
  Machine m;
  // The request line arrives at 10 and the blank line at 25. Start must be 25, so it does not mark
  // when the request began.
  m.At(10).Request("GET / HTTP/1.1\r\n").At(25).Request("Host: h\r\n\r\n");
  ASSERT_EQ(m.outcome().txns.size(), 1u);
  EXPECT_EQ(m.outcome().txns[0]->Start.time_since_epoch(),
            std::chrono::hours(1) + std::chrono::milliseconds(25));
}

TEST(HttpPairing, TheRequestIsKeptExactlyAsItCame) {
  using kelvo::proto::kBodyLimit;
  // Lower-case names, a double space and unsorted headers would be lost if the request were
  // rebuilt from its parsed fields. An exact match therefore shows that the received bytes
  // themselves were kept, chunk sizes and trailer included.
  const std::string chunked =
      "POST /c HTTP/1.1\r\nhost:  h\r\ntransfer-encoding: chunked\r\nx-b: 1\r\nX-A: 2\r\n\r\n"
      "3\r\nabc\r\n0\r\nTrailer: t\r\n\r\n";
  const std::string refused = "POST /s HTTP/1.1\r\nHost: h\r\nBad Name: v\r\nContent-Length: 3\r\n\r\nabc";
  // The body is 10 bytes over the limit, so the expected wire form lacks exactly its last 10
  // bytes.
  const std::string head = "PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                           std::to_string(kBodyLimit + 10) + "\r\n\r\n";
  const std::string big = head + std::string(kBodyLimit + 10, 'b');
  struct Case {
    const char* name;
    std::string requests;
    // The two long-body cases expect the same result from different arrivals: one piece, or the
    // head with one body byte, then 1000 bytes, then the rest.
    std::vector<std::size_t> pieces;  // how the requests are cut; {} whole
    std::vector<std::string> wires;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"names, spacing and chunk framing as written", chunked, {}, {chunked}, false},
      {"pipelined requests each keep their own bytes", get("/a") + chunked, {}, {get("/a"), chunked},
       false},
      {"a head the strict reading refuses", refused, {}, {refused}, false},
      {"a long body, held", big, {}, {head + std::string(kBodyLimit, 'b')}, true},
      {"a long body, taken in place",
       big, {head.size() + 1, 1000, kRest}, {head + std::string(kBodyLimit, 'b')}, true},
  };
  for (const auto& c : cases) {
    Machine m;
    for (const auto& piece : kelvo::fuzz::Pieces(c.requests, c.pieces)) m.Request(piece);
    // No response is ever fed, so End completes each request as unanswered. That also releases the
    // pipelined second one for publication.
    m.End();
    ASSERT_EQ(m.outcome().txns.size(), c.wires.size()) << c.name;
    for (std::size_t i = 0; i < c.wires.size(); ++i) {
      const auto& request = *m.outcome().txns[i]->Req;
      // The limit counts body bytes and not the head: the head is whole and is followed by the
      // first kBodyLimit bytes of the body.
      EXPECT_EQ(request.Wire, c.wires[i]) << c.name << " #" << i;
      // In a truncated case the flag is expected on the last request alone. Earlier ones in the
      // same stream must stay unmarked.
      EXPECT_EQ(request.WireTruncated, c.truncated && i + 1 == c.wires.size()) << c.name;
    }
  }
}

}  // namespace
