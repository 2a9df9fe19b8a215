// The records the page reads, byte for byte: bodies and their checks, whole transactions before
// and after their response, the rows of the live feed, the wire form of responses, and the
// store behind page loads, opened rows and replays.
#include <gtest/gtest.h>

#include <cctype>

#include "client/views/web/dump_response.hpp"
#include "client/views/web/make_body.hpp"
#include "client/views/web/serialized.hpp"
#include "client/views/web/web_http_view.hpp"
#include "client/views/web/web_view.hpp"
#include "proto/tcp.hpp"
#include "proto/ws_log.hpp"
#include "tests/client/views/web/web_test_support.hpp"
#include "tests/support/gzip.hpp"
#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace kelvo::views::web {
namespace {

using testing::FakeController;
using testing::MakeRequest;
using testing::MakeResponse;
using testing::MakeTxn;

// Each call has a writer of its own, so the result is one complete object. Compared as a whole
// string, it pins the order of the fields and the form of the escapes as well as the values.
std::string bodyJson(const SerializedBody& body) {
  util::JsonWriter w;
  WriteJson(w, body);
  return w.take();
}

// One row of the table below: a content type and a body go in, the whole expected JSON comes out.
// The name only labels a failed comparison.
struct BodyCase {
  const char* name;
  std::string contentType;  // "" for no Content-Type header
  std::string body;
  std::string json;
};

// Runs makeBody on each row and compares the complete record, so a case also shows what must stay
// empty: Form is null unless the type is a form, and a body without fault has Error "" with
// ErrorOffset -1. Text is the Base64 of the body, whatever the check said, so a broken body is
// still shown whole.
TEST(MakeBody, ChecksByContentTypeAndPlacesTheFailure) {
  const BodyCase cases[] = {
      {"no content type: no check", "", "{broken",
       R"({"RawContentType":"","ContentType":"","Text":"e2Jyb2tlbg==","Length":7,"Error":"","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""})"},
      {"json with a charset is checked as json", "application/json; charset=utf-8", R"({"a":1})",
       R"({"RawContentType":"application/json; charset=utf-8","ContentType":"application/json","Text":"eyJhIjoxfQ==","Length":7,"Error":"","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""})"},
      {"the type is compared exactly", "Application/JSON", R"({"a":1,})",
       R"({"RawContentType":"Application/JSON","ContentType":"Application/JSON","Text":"eyJhIjoxLH0=","Length":8,"Error":"","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""})"},
      {"empty json body", "application/json", "",
       R"({"RawContentType":"application/json","ContentType":"application/json","Text":"","Length":0,"Error":"unexpected end of JSON input","ErrorOffset":0,"Form":null,"Decoded":"","Decoding":""})"},
      {"json: offset counts the byte at fault", " application/json ;x=y", R"({"a":1,})",
       R"({"RawContentType":" application/json ;x=y","ContentType":"application/json","Text":"eyJhIjoxLH0=","Length":8,"Error":"invalid character '}' looking for beginning of object key string","ErrorOffset":8,"Form":null,"Decoded":"","Decoding":""})"},
      {"json cut short", "application/json", R"({"a":)",
       R"({"RawContentType":"application/json","ContentType":"application/json","Text":"eyJhIjo=","Length":5,"Error":"unexpected end of JSON input","ErrorOffset":5,"Form":null,"Decoded":"","Decoding":""})"},
      {"json: two values", "application/json", "1 2",
       R"({"RawContentType":"application/json","ContentType":"application/json","Text":"MSAy","Length":3,"Error":"invalid character '2' after top-level value","ErrorOffset":3,"Form":null,"Decoded":"","Decoding":""})"},
      {"xml: a failure on line 3 points at its start", "application/xml", "<a>\n<b>\n</c>\n</a>",
       R"({"RawContentType":"application/xml","ContentType":"application/xml","Text":"PGE+CjxiPgo8L2M+CjwvYT4=","Length":17,"Error":"XML syntax error on line 3: mismatched tag","ErrorOffset":8,"Form":null,"Decoded":"","Decoding":""})"},
      {"xml cut short inside its element", "text/xml", "<a>\n<b></b>\n",
       R"({"RawContentType":"text/xml","ContentType":"text/xml","Text":"PGE+CjxiPjwvYj4K","Length":12,"Error":"XML syntax error on line 3: unexpected EOF","ErrorOffset":12,"Form":null,"Decoded":"","Decoding":""})"},
      {"xml: nothing after the element is read", "text/xml", "<a/>junk<",
       R"({"RawContentType":"text/xml","ContentType":"text/xml","Text":"PGEvPmp1bms8","Length":9,"Error":"","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""})"},
      {"xml: an unknown entity", "application/xml", "<a>&nope;</a>",
       R"({"RawContentType":"application/xml","ContentType":"application/xml","Text":"PGE+Jm5vcGU7PC9hPg==","Length":13,"Error":"XML syntax error on line 1: undefined entity","ErrorOffset":0,"Form":null,"Decoded":"","Decoding":""})"},
      {"xml: no element at all names no line", "application/xml", "",
       R"({"RawContentType":"application/xml","ContentType":"application/xml","Text":"","Length":0,"Error":"EOF","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""})"},
      {"form: a repeated field keeps its values in order", "application/x-www-form-urlencoded",
       "a=1&b=2&a=3",
       R"({"RawContentType":"application/x-www-form-urlencoded","ContentType":"application/x-www-form-urlencoded","Text":"YT0xJmI9MiZhPTM=","Length":11,"Error":"","ErrorOffset":-1,"Form":{"a":["1","3"],"b":["2"]},"Decoded":"","Decoding":""})"},
      {"form: the fields around a bad escape stay", "application/x-www-form-urlencoded",
       "a=1&b=%zz&c=3",
       R"({"RawContentType":"application/x-www-form-urlencoded","ContentType":"application/x-www-form-urlencoded","Text":"YT0xJmI9JXp6JmM9Mw==","Length":13,"Error":"invalid URL escape \"%zz\"","ErrorOffset":-1,"Form":{"a":["1"],"c":["3"]},"Decoded":"","Decoding":""})"},
      {"form: a semicolon is no separator", "application/x-www-form-urlencoded", "a=1;b=2&c=3",
       R"({"RawContentType":"application/x-www-form-urlencoded","ContentType":"application/x-www-form-urlencoded","Text":"YT0xO2I9MiZjPTM=","Length":11,"Error":"invalid semicolon separator in query","ErrorOffset":-1,"Form":{"c":["3"]},"Decoded":"","Decoding":""})"},
      {"form: an empty body is an empty form", "application/x-www-form-urlencoded", "",
       R"({"RawContentType":"application/x-www-form-urlencoded","ContentType":"application/x-www-form-urlencoded","Text":"","Length":0,"Error":"","ErrorOffset":-1,"Form":{},"Decoded":"","Decoding":""})"},
      {"texts are escaped for a page", "text/<b>&\xe2\x80\xa8\xff", "",
       R"({"RawContentType":"text/\u003cb\u003e\u0026\u2028\ufffd","ContentType":"text/\u003cb\u003e\u0026\u2028\ufffd","Text":"","Length":0,"Error":"","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""})"},
  };
  for (const auto& c : cases) {
    proto::HttpHeader header;
    // The second value must have no effect: the check goes by the first Content-Type. For an empty
    // contentType the header is left out altogether instead of being set to "".
    if (!c.contentType.empty()) header["Content-Type"] = {c.contentType, "text/ignored"};
    EXPECT_EQ(bodyJson(makeBody(header, c.body)), c.json) << c.name;
  }
}

// The kept 5 bytes are JSON cut short, which the table above reports as "unexpected end of JSON
// input" at offset 5. With the cut flag set that error would blame the sender for what the capture
// left out, so the note on the partial capture takes its place and the offset is -1.
TEST(MakeBody, ABodyKeptOnlyInPartSaysSoInsteadOfFailingItsCheck) {
  const proto::HttpHeader header{{"Content-Type", {"application/json"}}};
  // Length is the body's real size, Text what was kept of it.
  EXPECT_EQ(bodyJson(makeBody(header, R"({"a":)", true, 300000)),
            R"({"RawContentType":"application/json","ContentType":"application/json","Text":"eyJhIjo=","Length":300000,"Error":"Body captured only in part: the first 5 of 300000 bytes are shown","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""})");
}

// The protocol decides the middle field: an HTTP protocol writes an object with an empty Txns, a
// TCP one an empty object, and a null pointer becomes null instead of being followed.
TEST(TunnelJson, TheWrapperShowsItsPublicFields) {
  // The same address and local address are used for each protocol, so the three expected texts
  // differ in the Protocol field alone.
  auto json = [](std::shared_ptr<proto::Protocol> protocol) {
    util::JsonWriter w;
    WriteJson(w, mvc::Tunnel{"tcp://t.example:9000", std::move(protocol), "127.0.0.1:9000"});
    return w.take();
  };
  // Declared before the protocol that gets a strand from it, so it is destroyed after that
  // protocol.
  FakeController ctl;
  // Kept for the whole case: its broadcast's task starts after it is made.
  const auto http = proto::NewHttp(ctl.NewStrand());
  EXPECT_EQ(json(http),
            R"({"PublicUrl":"tcp://t.example:9000","Protocol":{"Txns":{}},"LocalAddr":"127.0.0.1:9000"})");
  EXPECT_EQ(json(std::make_shared<proto::Tcp>()),
            R"({"PublicUrl":"tcp://t.example:9000","Protocol":{},"LocalAddr":"127.0.0.1:9000"})");
  EXPECT_EQ(json(nullptr),
            R"({"PublicUrl":"tcp://t.example:9000","Protocol":null,"LocalAddr":"127.0.0.1:9000"})");
}

// A response with the method it answers: the method is part of the input because the same response
// is written without its body when it answers a HEAD.
struct DumpCase {
  const char* name;
  std::string method;
  std::shared_ptr<proto::HttpResponse> response;
  std::string wire;
};

// Like the helpers below it changes the response it is given and returns the same pointer, so the
// calls can be nested around MakeResponse inside the table.
std::shared_ptr<proto::HttpResponse> withProto(std::shared_ptr<proto::HttpResponse> r, int major,
                                               int minor) {
  r->Response.protoMajor = major;
  r->Response.protoMinor = minor;
  return r;
}

// A length of -1 stands for "not known in advance". Together with the transfer encoding it gives a
// chunked body; without the encoding, as in untilClose, the body runs to the end of the
// connection.
std::shared_ptr<proto::HttpResponse> chunked(std::shared_ptr<proto::HttpResponse> r) {
  r->Response.contentLength = -1;
  r->Response.transferEncoding = {"chunked"};
  return r;
}

// Appends to the values of the name, so a repeated trailer would keep both. The cases wrap it
// around chunked, since the expected place for a trailer is after the last chunk.
std::shared_ptr<proto::HttpResponse> withTrailer(std::shared_ptr<proto::HttpResponse> r,
                                                 std::string name, std::string value) {
  r->Response.trailer[std::move(name)].push_back(std::move(value));
  return r;
}

// Leaves transferEncoding as it was, which is the whole difference from chunked: nothing on the
// wire marks the body's end, so the dump has to announce "Connection: close".
std::shared_ptr<proto::HttpResponse> untilClose(std::shared_ptr<proto::HttpResponse> r) {
  r->Response.contentLength = -1;
  return r;
}

// Each row compares the full dump, so the header order, the framing lines that are added and the
// blank line before the body are all fixed.
TEST(DumpResponse, WritesTheWireFormOfEachKindOfResponse) {
  // The announced trailers show the merging: "x-sum, X-Done" and "X-Sum" are three names on two
  // lines, and become X-Done,X-Sum once put in canonical case, sorted and freed of repeats. Only
  // X-Done has a value, so only it follows the last chunk. In the redirect case CR and LF each
  // turn into one blank, hence the two blanks after /a, and the value cannot start a header line
  // of its own.
  const DumpCase cases[] = {
      {"length, headers sorted, one line per value", "GET",
       MakeResponse(404, "Not Found",
                    {{"X-B", "2"}, {"Content-Type", "text/plain"}, {"X-B", " 3 "},
                     {"Content-Length", "4"}},
                    "gone"),
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain\r\nX-B: 2\r\n"
       "X-B: 3\r\n\r\ngone"},
      {"chunked body written in one chunk", "GET", chunked(MakeResponse(200, "OK", {}, "hello")),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"trailers after the last chunk, not in the header", "GET",
       withTrailer(chunked(MakeResponse(200, "OK", {}, "hi")), "X-Done", "yes"),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Done: yes\r\n\r\n"},
      {"announced trailers keep their Trailer line, names canonical, sorted, once", "GET",
       withTrailer(chunked(MakeResponse(
                       200, "OK", {{"Trailer", "x-sum, X-Done"}, {"Trailer", "X-Sum"}}, "hi")),
                   "X-Done", "yes"),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Done,X-Sum\r\n\r\n"
       "2\r\nhi\r\n0\r\nX-Done: yes\r\n\r\n"},
      {"empty body announced after the headers", "GET", MakeResponse(200, "OK", {{"A", "1"}}),
       "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 0\r\n\r\n"},
      {"no content, no length", "DELETE", MakeResponse(204, "No Content", {}),
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"a HEAD answer keeps its length and has no body", "HEAD",
       MakeResponse(200, "OK", {{"Content-Length", "5"}}, "hello"),
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"a body that runs to the end of the connection", "GET",
       untilClose(MakeResponse(200, "OK", {}, "all")),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall"},
      {"HTTP/1.0 without keep-alive ends its connection", "GET",
       withProto(MakeResponse(200, "OK", {}, "x"), 1, 0),
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"line breaks in values become blanks", "GET",
       MakeResponse(302, "Found", {{"Location", "/a\r\nSet-Cookie: x"}}),
       "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: x\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpResponse(*c.response, c.method), c.wire) << c.name;

  // Nothing came back: there are no bytes to show.
  auto none = std::make_shared<proto::HttpResponse>();
  // The status text is set as well, to show that the flag alone decides: not even a status line is
  // written for it.
  none->NoResponse = true;
  none->Response.status = "no response: connection closed";
  EXPECT_EQ(DumpResponse(*none, "GET"), "");
}

// A view on an inspector of its own, its records made by calling Take as the update task does.
class RecordsTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests can run side by side. The tunnel in context_
  // holds the same http_ the view was made on, which is why records show its Protocol as
  // {"Txns":{}}.
  RecordsTest()
      : web_(WebView::New(ctl_, "127.0.0.1:0")),
        http_(proto::NewHttp(ctl_.NewStrand())),
        view_(WebHttpView::New(ctl_, web_, http_)),
        context_{mvc::Tunnel{"http://demo.example", http_, "127.0.0.1:8000"}, "203.0.113.9:5555"} {}
  // Both shutdowns are run to their end while ctl_ still exists, the view before the web view it
  // was built on; the members are destroyed only after that.
  ~RecordsTest() override {
    ctl_.Run(view_->Shutdown());
    ctl_.Run(web_->Shutdown());
  }

  // The page's payload, read back out of the rendered page.
  std::string payload() {
    WebRequest request;
    request.method = "GET";
    request.path = "/http/in";
    const WebResponse page = ctl_.Run(view_->ServePage(request));
    EXPECT_EQ(page.status, 200u) << page.body;
    const std::string start = "JSON.parse(";
    const auto from = page.body.find(start);
    const auto to = page.body.find(");</script>", from);
    EXPECT_NE(from, std::string::npos);
    // The start lies just behind the opening parenthesis and the end at the closing one, so
    // exactly the quoted literal is parsed and its text taken.
    auto literal = util::ParseJson(page.body.substr(from + start.size(), to - from - start.size()));
    EXPECT_TRUE(literal.has_value());
    // An unparsable literal has already failed the check above; the empty string lets the calling
    // test go on to its own comparison without reading an empty result.
    return literal ? literal->text : std::string();
  }

  // By default a plain form post without browser headers, which the route accepts. Method, query,
  // type and headers can be varied one at a time, so that a test can tell which of them changes
  // the answer.
  WebResponse replay(const std::string& method, const std::string& query, const std::string& body,
                     const std::string& contentType = "application/x-www-form-urlencoded",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    WebRequest request;
    request.method = method;
    request.path = "/http/in/replay";
    request.rawQuery = query;
    request.header["Content-Type"] = {contentType};
    request.header["Host"] = {"127.0.0.1:4040"};
    // Set after the defaults, so a test's header of the same name replaces them.
    for (const auto& [name, value] : headers) request.header[name] = {value};
    request.body = body;
    return ctl_.Run(view_->ServeReplay(request));
  }

  // The view leaves the id in UserCtx when it first records a transaction. Call this only after a
  // Take that returned a row: on an empty UserCtx the cast throws std::bad_any_cast.
  static std::string idOf(const std::shared_ptr<proto::HttpTxn>& txn) {
    return std::any_cast<std::string>(txn->UserCtx);
  }

  // "/http/in/txn?id=...", as the page asks for an opened row.
  WebResponse record(const std::string& id) {
    WebRequest request;
    request.method = "GET";
    request.path = "/http/in/txn";
    // The id is put in as given, without escaping, so a caller can pass an already escaped one
    // such as "%00".
    request.rawQuery = "id=" + id;
    return view_->ServeTxn(request);
  }

  // The order of the members matters: the constructor builds each from those above it, and
  // destruction goes the other way, so ctl_ has to come first to outlive everything that runs on
  // it.
  FakeController ctl_;
  std::shared_ptr<WebView> web_;
  std::shared_ptr<proto::Http> http_;
  std::shared_ptr<WebHttpView> view_;
  mvc::ConnectionContext context_;
};

// Takes the same transaction twice, before and after its response, and compares three outputs each
// time: the pushed row, the record of the opened row and the page's payload. The id and the
// request part must be the same both times.
TEST_F(RecordsTest, ATransactionIsPushedAtItsRequestAndAgainWhenItsResponseIsRecorded) {
  // The request as the dump writes it. "Accept-Encoding: gzip" is not among the headers given to
  // MakeRequest below, yet it is expected in the raw text, while the record's Header object does
  // not list it. The dump keeps the target's escapes and the raw header bytes; only the JSON
  // fields decode or escape them.
  const std::string raw =
      "GET /search/caf%C3%A9%20bar?q=a%26b&q=2&empty= HTTP/1.1\r\nHost: demo.example\r\n"
      "User-Agent: test/1.0\r\nAccept: */*\r\nX-Note: <tag> & \xe2\x80\xa8\r\n"
      "Accept-Encoding: gzip\r\n\r\n";
  auto txn = MakeTxn(MakeRequest("GET", "/search/caf%C3%A9%20bar?q=a%26b&q=2&empty=",
                                 {{"Host", "demo.example"},
                                  {"User-Agent", "test/1.0"},
                                  {"Accept", "*/*"},
                                  {"X-Note", "<tag> & \xe2\x80\xa8"}}),
                     context_);

  const auto first = view_->Take(txn);
  const std::string id = idOf(txn);
  // Sixteen lower-case hex digits: such an id can stand in a query or in a JSON string without any
  // escaping.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string head = R"({"Id":")" + id +
                           R"(","Duration":0,"Start":1700000000,"ConnCtx":{"Tunnel":{"PublicUrl":"http://demo.example","Protocol":{"Txns":{}},"LocalAddr":"127.0.0.1:8000"},"ClientAddr":"203.0.113.9:5555"},"Req":{"Raw":")" +
                           util::Base64Encode(raw) +
                           R"(","MethodPath":"GET /search/café bar","Params":{"empty":[""],"q":["a\u0026b","2"]},"Header":{"Accept":["*/*"],"User-Agent":["test/1.0"],"X-Note":["\u003ctag\u003e \u0026 \u2028"]},"Body":{"RawContentType":"","ContentType":"","Text":"","Length":0,"Error":"","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""},"Binary":false,"Malformed":"","Wire":"","WireTruncated":false},)";
  // Pushed and listed before its response came: a row without status, and a record with
  // Duration 0 and an empty response.
  const std::string rowHead =
      R"({"Id":")" + id +
      R"(","Method":"GET","Path":"/search/café bar","Target":"/search/caf%C3%A9%20bar?q=a%26b\u0026q=2\u0026empty=","Query":"q=a%26b\u0026q=2\u0026empty=","Host":"demo.example",)";
  // The row has Target and Query still escaped while Path is decoded. "Complete":false together
  // with the empty Status marks it as waiting for its response.
  EXPECT_EQ(first,
            rowHead +
                R"("Status":"","Duration":0,"StartMs":1700000000750,"ReqSize":0,"RespSize":0,"ContentType":"","TunnelUrl":"http://demo.example","ClientAddr":"203.0.113.9:5555","Complete":false,"Cut":false,"Malformed":"","NoResponse":false,"ReplayOf":""})");
  // A response that has not come is written with its fields at their empty values: Header is null
  // and ErrorOffset 0, where a checked body without fault has -1.
  const std::string waiting =
      head +
      R"("Resp":{"Raw":"","Status":"","Header":null,"Body":{"RawContentType":"","ContentType":"","Text":"","Length":0,"Error":"","ErrorOffset":0,"Form":null,"Decoded":"","Decoding":""},"Binary":false,"Malformed":"","NoResponse":false},"StartMs":1700000000750,"Proto":"HTTP/1.1","Timings":{"Send":0,"Wait":0,"Receive":0},"ReplayOf":""})";
  EXPECT_EQ(record(id).body, waiting);
  EXPECT_EQ(record(id).Header("Content-Type"), "application/json");
  // The payload must hold the very text the opened row returned. Tunnels is empty because the
  // controller's state has been given none yet, although the record itself names one.
  EXPECT_EQ(payload(), R"({"Txns":[)" + waiting + R"(],"UiState":{"Tunnels":[]}})");

  // The duration and the response are both set before the second Take, since the row that Take
  // returns has to show them.
  txn->SetDuration(std::chrono::nanoseconds(1234567));
  txn->SetResp(MakeResponse(200, "OK",
                            {{"Content-Type", "application/json"}, {"Content-Length", "11"}},
                            R"({"ok":true})"));
  // The same head followed by the finished response. Its headers come out sorted, Content-Length
  // first, although they were given the other way round, and the raw text is the response's wire
  // form in Base64.
  const std::string complete =
      head + R"("Resp":{"Raw":")" +
      util::Base64Encode(
          "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: application/json\r\n\r\n"
          R"({"ok":true})") +
      R"(","Status":"200 OK","Header":{"Content-Length":["11"],"Content-Type":["application/json"]},"Body":{"RawContentType":"application/json","ContentType":"application/json","Text":"eyJvayI6dHJ1ZX0=","Length":11,"Error":"","ErrorOffset":-1,"Form":null,"Decoded":"","Decoding":""},"Binary":false,"Malformed":"","NoResponse":false},"StartMs":1700000000750,"Proto":"HTTP/1.1","Timings":{"Send":0,"Wait":0,"Receive":0},"ReplayOf":""})";
  // The head was written with Duration 0. The 12 characters replaced are exactly "Duration":0 with
  // its quotes, and the first match is the record's own field, right after its Id.
  const std::string withDuration =
      std::string(complete).replace(complete.find(R"("Duration":0)"), 12, R"("Duration":1234567)");
  // The pushed row repeats everything from the first one and fills in status, duration, size and
  // type. RespSize 11 is the length of {"ok":true}.
  EXPECT_EQ(view_->Take(txn),
            rowHead +
                R"("Status":"200 OK","Duration":1234567,"StartMs":1700000000750,"ReqSize":0,"RespSize":11,"ContentType":"application/json","TunnelUrl":"http://demo.example","ClientAddr":"203.0.113.9:5555","Complete":true,"Cut":false,"Malformed":"","NoResponse":false,"ReplayOf":""})");
  EXPECT_EQ(record(id).body, withDuration);
  // Set only now, so the next page shows that the tunnels are taken from the controller's state
  // when a page is served. The list still has one record: the second Take replaced the first.
  ctl_.state().SetTunnels({context_.Tunnel});
  EXPECT_EQ(payload(), R"({"Txns":[)" + withDuration +
                           R"(],"UiState":{"Tunnels":[{"PublicUrl":"http://demo.example","Protocol":{"Txns":{}},"LocalAddr":"127.0.0.1:8000"}]}})");
}

// The wire text given here differs from the request's parsed form in case and spacing, so finding
// it in the record shows that it was kept and not written anew. The phases are then filled in two
// steps, as they would become known.
TEST_F(RecordsTest, TheRequestAsItCameAndThePhasesAreRecorded) {
  using std::chrono::microseconds;
  auto request = MakeRequest("GET", "/x", {{"Host", "demo.example"}});
  request->Wire = "get /x HTTP/1.1\r\nhost:demo.example\r\n\r\n";  // no replay form
  request->WireTruncated = true;  // the record says that more came than it keeps
  auto txn = MakeTxn(request, context_);
  proto::HttpTimings timings;
  // Only the differences between instants reach the record, in milliseconds. RequestEnd is 1500
  // microseconds after RequestStart, which gives "Send":1.5.
  const proto::HttpTimings::Instant origin{std::chrono::hours(1)};
  timings.RequestStart = origin;
  timings.RequestEnd = origin + microseconds(1500);
  txn->SetTimings(timings);

  // Taken while the response instants are still unset: Wait and Receive must then be 0 and not a
  // difference with an instant that does not exist.
  view_->Take(txn);
  const std::string id = idOf(txn);
  const std::string first = record(id).body;
  EXPECT_NE(first.find(R"("Wire":")" + util::Base64Encode(request->Wire) + R"(","WireTruncated":true})"),
            std::string::npos)
      << first;
  EXPECT_TRUE(first.ends_with(R"("Timings":{"Send":1.5,"Wait":0,"Receive":0},"ReplayOf":""})")) << first;

  // 200250 microseconds after the request's end gives "Wait":200.25, and 3 more give
  // "Receive":0.003, so fractions of a millisecond are not rounded away. The timings are handed
  // over again because the first SetTimings was made with the earlier values.
  timings.ResponseStart = timings.RequestEnd + microseconds(200250);
  timings.ResponseEnd = timings.ResponseStart + microseconds(3);
  txn->SetTimings(timings);
  txn->SetResp(MakeResponse(200, "OK", {}));
  view_->Take(txn);
  const std::string complete = record(id).body;
  EXPECT_TRUE(complete.ends_with(R"("Timings":{"Send":1.5,"Wait":200.25,"Receive":0.003},"ReplayOf":""})"))
      << complete;
}

// The bytes ff fe are not valid UTF-8 anywhere in a text, which sets Binary. Base64 still carries
// them unchanged: "//4=" is those two bytes, and Length counts them and not the four characters.
TEST_F(RecordsTest, ARequestThatIsNotUtf8IsBinary) {
  auto txn = MakeTxn(MakeRequest("POST", "/upload", {{"Host", "demo.example"}}, "\xff\xfe"),
                     context_);
  view_->Take(txn);
  const std::string page = payload();
  EXPECT_NE(page.find(R"("Binary":true,"Malformed":"")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("Text":"//4=","Length":2)"), std::string::npos) << page;
}

// A response may already be there at the first Take. That call must assign the id and return the
// finished row at once; the second Take then finds the same id and returns the same text.
TEST_F(RecordsTest, AFirstPublicationThatAlreadyHasItsResponseIsStoredOnceAndPushedTwice) {
  auto txn = MakeTxn(MakeRequest("GET", "/", {{"Host", "demo.example"}}), context_);
  txn->SetResp(MakeResponse(200, "OK", {}));
  const auto first = view_->Take(txn);
  ASSERT_TRUE(first);
  const std::string id = idOf(txn);
  const auto second = view_->Take(txn);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(second->find(R"("Id":")" + id), std::string::npos) << *second;
  EXPECT_NE(second->find(R"("Status":"200 OK")"), std::string::npos) << *second;
  // Two calls and one entry: the second Take updates the record it finds and adds none.
  EXPECT_EQ(view_->store().size(), 1u);
}

// An empty id, a well-formed one that was never stored and an escaped zero byte are all answered
// alike, with 404 and a text the page can show.
TEST_F(RecordsTest, ARowTheStoreLetGoIsNoLongerKept) {
  for (const char* id : {"", "0123456789abcdef", "%00"}) {
    const WebResponse answer = record(id);
    EXPECT_EQ(answer.status, 404u) << id;
    EXPECT_EQ(answer.body, "no longer kept\n") << id;
  }
  // This request names no id, yet the answer is 403 and not 404: where the request comes from is
  // checked before anything is looked up. The list of rows and the search keep the same rule.
  WebRequest crossSite;
  crossSite.method = "GET";
  crossSite.header["Sec-Fetch-Site"] = {"cross-site"};
  EXPECT_EQ(view_->ServeTxn(crossSite).status, 403u);
  EXPECT_EQ(view_->ServeRows(crossSite).status, 403u);
  EXPECT_EQ(view_->ServeSearch(crossSite).status, 403u);
}

// A switched row counts its messages; the page asks for them from the number after its last.
TEST_F(RecordsTest, AWebSocketRowsMessagesAreFetchedFromANumberOn) {
  // The row is taken once as a plain request, then gets its 101 response and its message log, and
  // the second Take returns the count. The log shares the budget of the HTTP protocol it belongs
  // to.
  auto txn = MakeTxn(MakeRequest("GET", "/chat", {{"Host", "demo.example"}}), context_);
  view_->Take(txn);
  txn->SetResp(MakeResponse(101, "Switching Protocols", {{"Upgrade", "websocket"}}));
  auto log = std::make_shared<proto::WsLog>(http_->Budget);
  // Messages 0 and 2 go to the service and message 1 comes from it, so the direction shows in the
  // answer. Each body, "m0" to "m2", is 2 bytes long, matching Size.
  std::vector<proto::WsMessage> messages(3);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i].Bytes = "m" + std::to_string(i);
    messages[i].Size = 2;
    messages[i].Direction = i % 2 ? proto::WsDirection::kFromService : proto::WsDirection::kToService;
  }
  // The last message becomes a close frame with a code, so the answer below shows both forms:
  // CloseCode 1000 here and null for the message before it.
  messages[2].Opcode = proto::WsOpcode::kClose;
  messages[2].CloseCode = 1000;
  // The log takes the messages over; the vector is not used again after the move.
  log->Add(std::move(messages));
  txn->SetWebSocket(log);
  const auto row = view_->Take(txn);
  ASSERT_TRUE(row);
  // The count is the last field of the row, behind ReplayOf, and is there only for a row that has
  // a message log.
  EXPECT_NE(row->find(R"("NoResponse":false,"ReplayOf":"","WsMessages":3})"), std::string::npos) << *row;

  const auto ask = [&](const std::string& query) {
    WebRequest request;
    request.method = "GET";
    request.rawQuery = query;
    return view_->ServeWebSocket(request);
  };
  const std::string id = idOf(txn);
  // from is the first number wanted: with 1 the answer starts at Seq 1 and leaves out Seq 0.
  // "bTE=" and "bTI=" are m1 and m2. Next is 3, one past the last message, and is what a page
  // sends as its next from.
  const WebResponse later = ask("id=" + id + "&from=1");
  EXPECT_EQ(later.status, 200u);
  EXPECT_EQ(later.body,
            R"({"Messages":[{"Seq":1,"ToService":false,"TimeMs":0,"Opcode":1,"Size":2,"Data":"bTE=",)"
            R"("Truncated":false,"Compressed":false,"CloseCode":null,"CloseReason":""},)"
            R"({"Seq":2,"ToService":true,"TimeMs":0,"Opcode":8,"Size":2,"Data":"bTI=",)"
            R"("Truncated":false,"Compressed":false,"CloseCode":1000,"CloseReason":""}],)"
            R"("Next":3,"Dropped":0,"Refused":0,"ToServiceStopped":"","FromServiceStopped":"",)"
            R"("MaxMessages":500,"MaxBytes":1048576})");
  // Without from the messages start at 0. Asking from Next itself is no error: it gives an empty
  // list and the same Next, so a page can keep asking until more comes.
  EXPECT_NE(ask("id=" + id).body.find(R"("Seq":0)"), std::string::npos);
  EXPECT_NE(ask("id=" + id + "&from=3").body.find(R"({"Messages":[],"Next":3)"), std::string::npos);
  // The whole value must be a number that is not negative: "1x" is refused and not read as 1.
  EXPECT_EQ(ask("id=" + id + "&from=-1").status, 400u);
  EXPECT_EQ(ask("id=" + id + "&from=1x").status, 400u);
  EXPECT_EQ(ask("id=0123456789abcdef").status, 404u);

  // Any other row has neither.
  auto plain = MakeTxn(MakeRequest("GET", "/", {{"Host", "demo.example"}}), context_);
  // Stored and answered, but never given a message log: its row has no WsMessages field, and
  // asking for its messages gives the same 404 as an unknown id.
  view_->Take(plain);
  plain->SetResp(MakeResponse(200, "OK", {}));
  EXPECT_EQ(view_->Take(plain)->find("WsMessages"), std::string::npos);
  EXPECT_EQ(ask("id=" + idOf(plain)).status, 404u);
  // The id is a real one here, so the 403 can come only from the site header.
  WebRequest crossSite;
  crossSite.method = "GET";
  crossSite.rawQuery = "id=" + id;
  crossSite.header["Sec-Fetch-Site"] = {"cross-site"};
  EXPECT_EQ(view_->ServeWebSocket(crossSite).status, 403u);
}

// Five transactions are stored, ids[0] to ids[4] in the order they came. The rows list them oldest
// first, while the search returns newest first.
TEST_F(RecordsTest, RowsAndSearchReadTheWholeStore) {
  std::vector<std::string> ids;
  // Two bodies have the word in different cases and one does not have it, so a search for "needle"
  // must find the first and the third.
  const std::pair<std::string, std::string> bodies[] = {
      {"/one", "plain Needle in a body"}, {"/two", "nothing"}, {"/three", "a NEEDLE again"}};
  for (const auto& [path, body] : bodies) {
    auto txn = MakeTxn(MakeRequest("POST", path, {{"Host", "demo.example"}}, body), context_);
    view_->Take(txn);
    ids.push_back(idOf(txn));
  }
  auto txn = MakeTxn(MakeRequest("GET", "/four", {{"Host", "demo.example"}}), context_);
  view_->Take(txn);
  // The word is in the value of a response header here, so the second Take must make the response
  // searchable too.
  txn->SetResp(MakeResponse(200, "OK", {{"X-Found", "the needle"}}, "body"));
  view_->Take(txn);
  ids.push_back(idOf(txn));
  // A word inside a compressed body is found in its decoded text, not in the coded bytes.
  auto coded = MakeTxn(MakeRequest("GET", "/five", {{"Host", "demo.example"}}), context_);
  view_->Take(coded);
  coded->SetResp(MakeResponse(200, "OK", {{"Content-Encoding", "gzip"}},
                              kelvo::testing::Gzip("zipped haystack")));
  view_->Take(coded);
  ids.push_back(idOf(coded));

  WebRequest rows;
  rows.method = "GET";
  const WebResponse all = view_->ServeRows(rows);
  EXPECT_EQ(all.status, 200u);
  // Each search starts where the previous id was found, so an id is met only if its row comes
  // after the one before it. That checks the order as well as the presence.
  std::size_t at = 0;
  for (const auto& id : ids) {  // oldest first
    at = all.body.find(R"({"Id":")" + id, at);
    EXPECT_NE(at, std::string::npos) << id << " in " << all.body;
  }
  EXPECT_TRUE(all.body.ends_with(R"(],"Dropped":0,"Evicted":0,"MaxKept":1000})")) << all.body;

  struct Case {
    const char* query;
    std::vector<std::string> ids;  // newest first
  };
  // Matching ignores case both ways: "needle" finds Needle and NEEDLE, and HAYSTACK finds the
  // small letters. The query is decoded first, so %2Fth is "/th" and matches /three but not /two.
  // Header names, header values, hosts and paths are searched as well as bodies, and an empty
  // query matches every row.
  const Case cases[] = {
      {"q=needle", {ids[3], ids[2], ids[0]}},
      {"q=x-found", {ids[3]}},
      {"q=%2Fth", {ids[2]}},
      {"q=HAYSTACK", {ids[4]}},
      {"q=DEMO.example", {ids[4], ids[3], ids[2], ids[1], ids[0]}},  // the request's host
      {"q=absent", {}},
      {"", {ids[4], ids[3], ids[2], ids[1], ids[0]}},
  };
  for (const auto& c : cases) {
    WebRequest search;
    search.method = "GET";
    search.rawQuery = c.query;
    std::string expected = R"({"Ids":[)";
    // The comma goes before each id but the first, so no match gives {"Ids":[]}.
    for (std::size_t i = 0; i < c.ids.size(); ++i) expected += (i ? ",\"" : "\"") + c.ids[i] + "\"";
    expected += "]}";
    EXPECT_EQ(view_->ServeSearch(search).body, expected) << c.query;
  }
}

// A blank in a header name makes the request impossible to write. Take then returns no row and
// leaves UserCtx empty, so the transaction does not count as recorded and the next Take starts
// over, failing in the same way.
TEST_F(RecordsTest, ARequestThatCannotBeWrittenIsLoggedAndNotRecorded) {
  testing::CapturedLog log;
  auto txn = MakeTxn(MakeRequest("GET", "/", {{"Bad Name", "x"}, {"Host", "demo.example"}}),
                     context_);
  EXPECT_EQ(view_->Take(txn), std::nullopt);
  EXPECT_FALSE(txn->UserCtx.has_value());
  // Its next publication is taken as its request again.
  EXPECT_EQ(view_->Take(txn), std::nullopt);
  // One line for each of the two calls: the failure is reported again and not remembered from the
  // first time.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>(
                2, "[view] [web] [http] Failed to dump request: net/http: invalid header field "
                   "name \"Bad Name\""));
  EXPECT_EQ(payload(), R"({"Txns":[],"UiState":{"Tunnels":[]}})");
}

// The header name is the one that could not be written in the test above, but a request marked
// Malformed is not dumped: its RawHead is shown as it came, and so it does get a row and a record.
TEST_F(RecordsTest, ARefusedRequestIsShownAsItCameAndAnUnansweredOneSaysSo) {
  const std::string head = "GET /a\x01 HTTP/1.1\r\nHost: demo.example\r\nBad Name: x\r\n\r\n";
  auto request = MakeRequest("GET", "/a", {{"Bad Name", "x"}, {"Host", "demo.example"}});
  request->Request.target = "/a\x01";
  request->Malformed = "bad target";
  request->RawHead = head;
  auto txn = MakeTxn(request, context_);
  const auto first = view_->Take(txn);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("Malformed":"bad target","NoResponse":false,"ReplayOf":"")"), std::string::npos)
      << *first;
  const std::string id = idOf(txn);
  // Binary stays false: the control byte 01 in the target is valid UTF-8.
  const std::string made = record(id).body;
  EXPECT_NE(made.find(R"("Raw":")" + util::Base64Encode(head) + R"(")"), std::string::npos) << made;
  EXPECT_NE(made.find(R"("Binary":false,"Malformed":"bad target",)"), std::string::npos) << made;

  // A response object that says no response came. Setting it finishes the transaction, and its
  // status text is what the row shows in place of a code.
  auto none = std::make_shared<proto::HttpResponse>();
  none->NoResponse = true;
  none->Response.status = "no response: connection closed";
  txn->SetResp(none);
  const auto second = view_->Take(txn);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find(R"("Status":"no response: connection closed")"), std::string::npos)
      << *second;
  // The two marks are independent: the row keeps the reason the request was refused and adds that
  // it was never answered.
  EXPECT_NE(second->find(R"("Malformed":"bad target","NoResponse":true,"ReplayOf":"")"), std::string::npos)
      << *second;
  const std::string answered = record(id).body;
  // Raw is empty since nothing came, as in the dump of such a response, but Header is {} and not
  // null as it is while a response is still awaited.
  EXPECT_NE(answered.find(
                R"("Resp":{"Raw":"","Status":"no response: connection closed","Header":{},)"),
            std::string::npos)
      << answered;
  // The Malformed at this place belongs to the response and is empty; the request's own reason
  // stands earlier in the record.
  EXPECT_NE(answered.find(R"("Malformed":"","NoResponse":true},)"), std::string::npos) << answered;
}

// The page lists fewer transactions than the store keeps. Of /n/0 to /n/24 it shows 24 down to 6,
// which is 19, while /n/0 must still be found by its id for a replay.
TEST_F(RecordsTest, After25RequestsAPageListsThe19NewestAndTheFirstStillReplays) {
  std::vector<std::shared_ptr<proto::HttpTxn>> txns;
  for (int i = 0; i < 25; ++i) {
    txns.push_back(MakeTxn(MakeRequest("POST", "/n/" + std::to_string(i),
                                       {{"Host", "demo.example"}, {"User-Agent", "t"}},
                                       "body " + std::to_string(i)),
                           context_));
    view_->Take(txns.back());
  }
  const std::string page = payload();
  std::vector<std::string> listed;
  for (auto at = page.find(R"("MethodPath":")"); at != std::string::npos;
       at = page.find(R"("MethodPath":")", at + 1)) {
    // 14 is the length of "MethodPath":" with its three quotes and the colon, so from is the first
    // character of the value. The value ends at the next quote, which works because these paths
    // contain none.
    const auto from = at + 14;
    listed.push_back(page.substr(from, page.find('"', from) - from));
  }
  std::vector<std::string> newest;
  for (int i = 24; i >= 6; --i) newest.push_back("POST /n/" + std::to_string(i));
  EXPECT_EQ(listed, newest);

  // The oldest transaction is not on the page, so this replay can succeed only from the store.
  // Content-Length 6 is the length of "body 0"; it and Accept-Encoding were not among the headers
  // the request was made with.
  EXPECT_EQ(replay("POST", "", "txnid=" + idOf(txns[0])).body, "OK");
  const auto replays = ctl_.replays();
  ASSERT_EQ(replays.size(), 1u);
  EXPECT_EQ(replays[0].tunnel.PublicUrl, "http://demo.example");
  EXPECT_EQ(replays[0].tunnel.LocalAddr, "127.0.0.1:8000");
  EXPECT_EQ(replays[0].payload,
            "POST /n/0 HTTP/1.1\r\nHost: demo.example\r\nUser-Agent: t\r\nContent-Length: 6\r\n"
            "Accept-Encoding: gzip\r\n\r\nbody 0");
}

// Two transactions with different paths, so a replay shows by its path which of two ids was used.
TEST_F(RecordsTest, ReplayNamesItsTransactionByFormField) {
  auto a = MakeTxn(MakeRequest("GET", "/a", {{"Host", "demo.example"}}), context_);
  auto b = MakeTxn(MakeRequest("GET", "/b", {{"Host", "demo.example"}}), context_);
  view_->Take(a);
  view_->Take(b);
  struct Case {
    const char* name;
    std::string method, query, body, contentType;
    unsigned status;
    std::string answer;
    std::string replayed;  // the path replayed, "" for none
  };
  // For a POST a txnid in the form body wins over one in the query, and parameters after the form
  // type do not matter. For a GET the body is not read, so the query's id is used. A body that is
  // not a form gives no txnid at all and is answered like a missing one.
  const Case cases[] = {
      {"no txnid", "POST", "", "", "application/x-www-form-urlencoded", 400, "Bad Request\n", ""},
      {"unknown txnid", "POST", "", "txnid=0123456789abcdef", "application/x-www-form-urlencoded",
       400, "Bad Request\n", ""},
      {"body field", "POST", "", "txnid=" + idOf(a), "application/x-www-form-urlencoded", 200,
       "OK", "/a"},
      {"body before query", "POST", "txnid=" + idOf(b), "txnid=" + idOf(a),
       "application/x-www-form-urlencoded; charset=UTF-8", 200, "OK", "/a"},
      {"query of a GET", "GET", "txnid=" + idOf(b), "txnid=" + idOf(a),
       "application/x-www-form-urlencoded", 200, "OK", "/b"},
      {"a body of another type is no form", "POST", "", "txnid=" + idOf(a), "text/plain", 400,
       "Bad Request\n", ""},
  };
  for (const auto& c : cases) {
    // The controller keeps the replays of all cases, so each case is judged by how many it adds to
    // the count before it.
    const auto before = ctl_.replays().size();
    const WebResponse answer = replay(c.method, c.query, c.body, c.contentType);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    const auto replays = ctl_.replays();
    if (c.replayed.empty()) {
      EXPECT_EQ(replays.size(), before) << c.name;
    } else {
      // ASSERT and not EXPECT: the lines below read the last replay, which must be the one this
      // case made.
      ASSERT_EQ(replays.size(), before + 1) << c.name;
      EXPECT_TRUE(replays.back().payload.starts_with("GET " + c.replayed + " HTTP/1.1\r\n"))
          << c.name;
      EXPECT_EQ(replays.back().replayOf, idOf(c.replayed == "/a" ? a : b)) << c.name;
    }
  }
}

// The id of the replayed transaction travels in the connection context, as its third member, and
// from there reaches both the row and the record. The original's own ReplayOf stays empty, so the
// link goes one way only.
TEST_F(RecordsTest, AReplaysRowAndRecordNameTheTransactionItReplays) {
  auto original = MakeTxn(MakeRequest("GET", "/a", {{"Host", "demo.example"}}), context_);
  view_->Take(original);
  mvc::ConnectionContext replayContext{context_.Tunnel, "127.0.0.1", idOf(original)};
  auto again = MakeTxn(MakeRequest("GET", "/a", {{"Host", "demo.example"}}), replayContext);
  const auto row = view_->Take(again);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->ends_with(R"("ReplayOf":")" + idOf(original) + R"("})")) << *row;
  const std::string replayed = record(idOf(again)).body;
  EXPECT_TRUE(replayed.ends_with(R"("ReplayOf":")" + idOf(original) + R"("})")) << replayed;
  EXPECT_TRUE(record(idOf(original)).body.ends_with(R"("ReplayOf":""})"));
}

// Every byte but unreserved ones escaped, as a browser's form encoding does.
std::string formEncode(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // isalnum is defined only for values of an unsigned char, and a byte such as ff may be
    // negative as a plain char. The shift below needs the unsigned value too.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      // The high four bits give the first digit and the low four the second: '+' is 2b and becomes
      // %2B. Base64 uses '+', which a form would otherwise read as a blank, and '=', which
      // separates a name from its value.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// Each case sends edited bytes along with the id of one stored transaction. Accepted bytes must
// reach the controller exactly as typed, with nothing sorted, added or rewritten unless fixLength
// asks for it; refused ones must give a reason and reach no tunnel.
TEST_F(RecordsTest, AnEditedRequestGoesToTheTunnelOfItsTransactionAsTheFormsBytes) {
  auto txn = MakeTxn(MakeRequest("GET", "/original", {{"Host", "demo.example"}}), context_);
  view_->Take(txn);
  const std::string id = idOf(txn);
  // The body alone is 1 MiB, so with its head the request is over the limit. Its Content-Length is
  // correct, which leaves the size as the only reason to refuse it.
  const std::string big =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x');
  // The length is given because the literal contains a zero byte: without it the string would end
  // after two bytes.
  const std::string binary = std::string("\xff\xfe\x00\x01\x80\r\n", 7);
  struct Case {
    const char* name;
    std::string edited;
    bool fixLength;
    unsigned status;
    std::string answer;
    std::string replayed;  // "" for none; "=" for the edited bytes unchanged
  };
  // With fixLength, "content-length: 2" before the body "four" becomes 4 where it stands, in its
  // own spelling; a body without a length gets a Content-Length line at the end of the head; a
  // chunked body and a request without a body stay as they are. Without fixLength, a length of 2
  // leaves "ur" over, which cannot be told from the start of a second request and is refused as
  // such.
  const Case cases[] = {
      {"method, target, headers and body changed",
       "PUT /edited/%7e?x=1 HTTP/1.1\r\nHost: other.example\r\nX-B: 2\r\nX-A: 1\r\n"
       "Content-Length: 5\r\n\r\nhello",
       false, 200, "OK", "="},
      {"HTTP/1.0 stays 1.0", "GET /old HTTP/1.0\r\nHost: demo.example\r\n\r\n", false, 200, "OK",
       "="},
      {"names keep their case and order, repeats stay apart",
       "GET / HTTP/1.1\r\nhost: h\r\nx-lower: a\r\nX-UPPER: b\r\nAccept: 1\r\nAccept: 2\r\n\r\n",
       false, 200, "OK", "="},
      {"no Accept-Encoding or User-Agent added", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, 200,
       "OK", "="},
      {"an absolute-form target", "GET http://h/x?y HTTP/1.1\r\nHost: h\r\n\r\n", false, 200,
       "OK", "="},
      {"binary body bytes", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n" + binary,
       false, 200, "OK", "="},
      {"a chunked body as written",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true, 200, "OK", "="},
      {"the length fixed in place",
       "POST /f HTTP/1.1\r\nHost: h\r\ncontent-length: 2\r\nX-After: 1\r\n\r\nfour", true, 200,
       "OK", "POST /f HTTP/1.1\r\nHost: h\r\ncontent-length: 4\r\nX-After: 1\r\n\r\nfour"},
      {"the length added where none was",
       "POST /f HTTP/1.1\r\nHost: h\r\n\r\n" + binary, true, 200, "OK",
       "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n" + binary},
      {"no length added to a request without a body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true,
       200, "OK", "="},
      {"a body longer than its length, unfixed",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nfour", false, 400,
       "Bad Request: the edited bytes hold more than one request (or a body longer than its "
       "Content-Length)\n",
       ""},
      {"bare line feeds in the head", "GET /lf HTTP/1.1\nHost: demo.example\n\n", false, 400,
       "Bad Request: the edited request's head has a line that does not end in CRLF\n", ""},
      {"not HTTP", "hello there", false, 400,
       "Bad Request: the edited bytes are not one whole HTTP/1.x request\n", ""},
      {"a body shorter than its Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nshort", false, 400,
       "Bad Request: the edited bytes are not one whole HTTP/1.x request\n", ""},
      {"a header name that is no token", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n",
       false, 400, "Bad Request: the edited bytes are not one whole HTTP/1.x request\n", ""},
      {"two requests", "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
       false, 400,
       "Bad Request: the edited bytes hold more than one request (or a body longer than its "
       "Content-Length)\n",
       ""},
      {"empty", "", false, 400, "Bad Request: the edited request is empty\n", ""},
      {"over 1 MiB", big, false, 400,
       "Bad Request: the edited request is over 1 MiB (" + std::to_string(big.size()) + " bytes)\n",
       ""},
  };
  for (const auto& c : cases) {
    const auto before = ctl_.replays().size();
    // The bytes are put in Base64 so that line breaks, zero bytes and bad UTF-8 survive the form,
    // and then form-encoded like any other field. fixLength is sent only when it is on.
    const WebResponse answer =
        replay("POST", "", "txnid=" + id + "&requestBase64=" + formEncode(util::Base64Encode(c.edited)) +
                               (c.fixLength ? "&fixLength=1" : ""));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    const auto replays = ctl_.replays();
    if (c.replayed.empty()) {
      EXPECT_EQ(replays.size(), before) << c.name;
      // A refused edit has nothing further to compare, and the last replay would be that of an
      // earlier case.
      continue;
    }
    ASSERT_EQ(replays.size(), before + 1) << c.name;
    EXPECT_EQ(replays.back().payload, c.replayed == "=" ? c.edited : c.replayed) << c.name;
    // The edited Host names no other destination: the transaction's tunnel is used.
    EXPECT_EQ(replays.back().tunnel.LocalAddr, "127.0.0.1:8000") << c.name;
    // One case edits the Host to other.example, and the replay must still go out on the tunnel of
    // the stored transaction.
    EXPECT_EQ(replays.back().tunnel.PublicUrl, "http://demo.example") << c.name;
    EXPECT_EQ(replays.back().replayOf, id) << c.name;  // an edit is still a replay of it
  }
  // A valid edit, so in the next call the unknown transaction is the only thing wrong.
  const std::string plain = formEncode(util::Base64Encode("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // An edit needs a transaction to take its tunnel from.
  EXPECT_EQ(replay("POST", "", "txnid=0123456789abcdef&requestBase64=" + plain).body,
            "Bad Request\n");
  // The position in the message counts from 0: byte 3 is the '*' after "not".
  EXPECT_EQ(replay("POST", "", "txnid=" + id + "&requestBase64=" + formEncode("not*base64")).body,
            "Bad Request: the edited request is not Base64: illegal base64 data at input byte 3\n");
}

// Another site's page can make a browser send this GET or form post, so the route goes by the
// headers a browser adds. A replay from such a page must be refused before it reaches the tunnel.
TEST_F(RecordsTest, ReplayRefusesAnotherSitesPage) {
  auto txn = MakeTxn(MakeRequest("GET", "/a", {{"Host", "demo.example"}}), context_);
  view_->Take(txn);
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // An Origin must match the Host header with its port, so 8080 does not pass for 4040.
  // Sec-Fetch-Site passes as same-origin or none and is refused as cross-site or same-site, which
  // covers an image request that has no Origin. With neither header the request is accepted, since
  // tools outside a browser send none.
  const Case cases[] = {
      {"a tool that names no site", "POST", {}, 200},
      {"the inspector's own page", "POST",
       {{"Origin", "http://127.0.0.1:4040"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed into the address bar", "GET", {{"Sec-Fetch-Site", "none"}}, 200},
      {"another site's form", "POST", {{"Origin", "http://evil.example"}}, 403},
      {"another port of the same host", "POST", {{"Origin", "http://127.0.0.1:8080"}}, 403},
      {"another site's image, no Origin", "GET", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a sibling site", "GET", {{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    const auto before = ctl_.replays().size();
    // The id is in the query and in the body, so GET and POST both find their transaction and only
    // the headers decide the answer.
    const WebResponse answer = replay(c.method, "txnid=" + idOf(txn), "txnid=" + idOf(txn),
                                      "application/x-www-form-urlencoded", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(ctl_.replays().size(), before + (c.status == 200 ? 1 : 0)) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "Forbidden: cross-site request\n") << c.name;
    }
  }
}

// Three of ten body bytes were kept. The record shows them with the real length, but sending them
// on would pass off a shortened request as the original.
TEST_F(RecordsTest, ARequestWhoseBodyWasCutIsShownButNotReplayed) {
  auto request = MakeRequest("POST", "/big", {{"Host", "demo.example"}, {"User-Agent", "t"}},
                             "abc");
  // The announced length, the header and BodySize all say 10 while the body holds 3 bytes;
  // BodyTruncated tells the view that this is a cut made by the capture.
  request->Request.contentLength = 10;
  request->Request.header["Content-Length"] = {"10"};
  request->BodyTruncated = true;
  request->BodySize = 10;
  auto txn = MakeTxn(request, context_);
  view_->Take(txn);
  // The raw text keeps "Content-Length: 10" in front of the three bytes: the dump does not adjust
  // the length to what was kept.
  const std::string page = payload();
  EXPECT_NE(page.find(R"("Raw":")" +
                      util::Base64Encode("POST /big HTTP/1.1\r\nHost: demo.example\r\nUser-Agent: "
                                         "t\r\nContent-Length: 10\r\nAccept-Encoding: gzip\r\n\r\n"
                                         "abc") +
                      "\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Body captured only in part: the first 3 of 10 bytes are shown"),
            std::string::npos);
  EXPECT_NE(page.find(R"("Length":10)"), std::string::npos);
  EXPECT_EQ(replay("POST", "", "txnid=" + idOf(txn)).status, 400u);
  // Edited, the kept part is no more the request than unedited: refused, with the reason.
  const WebResponse edited = replay(
      "POST", "", "txnid=" + idOf(txn) + "&fixLength=1&requestBase64=" +
                      formEncode(util::Base64Encode(
                          "POST /big HTTP/1.1\r\nHost: demo.example\r\nContent-Length: 10\r\n\r\nabc")));
  // fixLength=1 could make the edited bytes consistent, so the refusal has to come from the stored
  // request being cut and not from the edit's length.
  EXPECT_EQ(edited.status, 400u);
  EXPECT_EQ(edited.body, "Bad Request: the request's body was captured only in part, so it "
                         "cannot be sent again\n");
  // Neither attempt, unedited or edited, may have reached the controller.
  EXPECT_TRUE(ctl_.replays().empty());
}

TEST_F(RecordsTest, APageCannotBeBrokenOutOfByWhatItShows) {
  // A path that tries to end the page's script, and the separators that end a script line.
  auto txn = MakeTxn(MakeRequest("GET", "/%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E%E2%80%A8",
                                 {{"Host", "demo.example"}}),
                     context_);
  view_->Take(txn);
  WebRequest request;
  request.method = "GET";
  request.path = "/http/in";
  const WebResponse page = ctl_.Run(view_->ServePage(request));
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  const auto script = page.body.find("window.data = JSON.parse(\"");
  ASSERT_NE(script, std::string::npos);
  const auto end = page.body.find("</script>", script);
  // Everything from the assignment up to the first closing tag. If the path could end the script
  // early, this piece would stop in the middle of the data and the escaped path looked for below
  // would be missing.
  const std::string literal = page.body.substr(script, end - script);
  // No '<' at all may stand in the literal, since a closing tag ends a script even inside a
  // string. The line separator e2 80 a8 must be escaped for the same piece of script to stay on
  // one line.
  EXPECT_EQ(literal.find('<'), std::string::npos);
  EXPECT_EQ(literal.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_NE(literal.find(R"(\\u003c/script\\u003e\\u003cscript\\u003ealert(1))"), std::string::npos)
      << literal;
  EXPECT_NE(payload().find("GET /\\u003c/script\\u003e"), std::string::npos);
}

// With failing set, an error comes out of the controller while a page is served and again while a
// transaction is replayed. Both must be turned into a 500 answer and a log line of their own
// instead of leaving the call as an exception.
TEST_F(RecordsTest, AFailingRouteAnswers500WithTheCrashReport) {
  auto txn = MakeTxn(MakeRequest("GET", "/", {{"Host", "demo.example"}}), context_);
  // Recorded while the controller still works, so the replay below finds its transaction and fails
  // later, in the controller.
  view_->Take(txn);
  testing::CapturedLog log;
  ctl_.failing = true;
  WebRequest page;
  page.method = "GET";
  const WebResponse pageAnswer = ctl_.Run(view_->ServePage(page));
  const WebResponse replayAnswer = replay("POST", "", "txnid=" + idOf(txn));
  // Put back before the checks, so that the shutdowns in the fixture's destructor run on a working
  // controller even if a check fails.
  ctl_.failing = false;
  for (const auto* answer : {&pageAnswer, &replayAnswer}) {
    EXPECT_EQ(answer->status, 500u);
    EXPECT_TRUE(answer->body.starts_with("panic: controller broke\n\n")) << answer->body;
    EXPECT_NE(answer->body.find("kelvo crashed"), std::string::npos);
  }
  const std::string text = log.Text();
  // The log must name the level and the place of the call, and the two lines below must tell the
  // page's failure from the replay's.
  EXPECT_NE(text.find("[EROR] (kelvo::log::PrefixLogger::Error:"), std::string::npos) << text;
  EXPECT_NE(text.find("[view] [web] [http] HTTP web view failed: panic: controller broke\n"),
            std::string::npos);
  EXPECT_NE(text.find("[view] [web] [http] Replay failed: panic: controller broke\n"),
            std::string::npos);
}

// The view expects its own kind of connection context behind ConnUserCtx. Anything else is a
// mistake in the program and not a bad request, so it throws std::logic_error, where a request
// that cannot be written is only logged. A bare std::bad_any_cast would not satisfy this check, as
// it is no logic_error.
TEST_F(RecordsTest, ATransactionOfAnotherConnectionKindIsAFailure) {
  auto txn = MakeTxn(MakeRequest("GET", "/", {{"Host", "demo.example"}}), context_);
  txn->ConnUserCtx = std::string("not a connection context");
  EXPECT_THROW(view_->Take(txn), std::logic_error);
}

}  // namespace
}  // namespace kelvo::views::web
