#include "proto/dump_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/url.hpp"

namespace {

using kelvo::proto::DumpRequestOut;
using kelvo::proto::HttpRequest;

// A request as the capture records it: the target parsed into the URL, whose scheme is "http"
// and whose host is the request's host; the Content-Length header stays in the map, the
// Transfer-Encoding header does not.
class Captured {
 public:
  // Every request starts with a host and a User-Agent, so a case that needs another agent, or
  // none, has to call Without first.
  Captured(std::string method, std::string target, std::string host = "example.com") {
    auto& r = req_.Request;
    r.method = std::move(method);
    r.target = std::move(target);
    // A bad target is recorded with ADD_FAILURE because gtest's fatal assertions cannot be used in
    // a constructor.
    if (auto url = kelvo::util::ParseRequestUri(r.target))
      r.url = std::move(*url);
    else
      ADD_FAILURE() << url.error().Message();
    r.url.scheme = "http";
    Host(std::move(host));
    Header("User-Agent", "probe/1.0");
  }

  // Appends and never replaces: two calls with the same name give two values, which the dump
  // writes as two lines.
  Captured& Header(const std::string& name, std::string value) {
    req_.Request.header[name].push_back(std::move(value));
    return *this;
  }
  // Drops all values stored under the name, so that a following Header call supplies the first
  // one.
  Captured& Without(const std::string& name) {
    req_.Request.header.erase(name);
    return *this;
  }
  // The URL gets its copy before the string is moved into the request; in the other order it would
  // copy a moved-from string.
  Captured& Host(std::string host) {
    req_.Request.url.host = host;
    req_.Request.host = std::move(host);
    return *this;
  }
  // Only the request's own host goes; the URL keeps its host.
  Captured& RequestHost(std::string host) {
    req_.Request.host = std::move(host);
    return *this;
  }
  // The version text and the minor number change together so that they do not contradict each
  // other.
  Captured& Http10() {
    req_.Request.proto = "HTTP/1.0";
    req_.Request.protoMinor = 0;
    return *this;
  }
  // The size is read twice before the bytes are moved away. The header is appended, so a second
  // call would leave two Content-Length values.
  Captured& Body(std::string bytes) {
    Header("Content-Length", std::to_string(bytes.size()));
    req_.Request.contentLength = static_cast<std::int64_t>(bytes.size());
    req_.BodyBytes = std::move(bytes);
    return *this;
  }
  // The bytes are the decoded body, without chunk sizes. Length -1 and the transferEncoding list
  // carry the framing, and no header is added to the map.
  Captured& Chunked(std::string bytes) {
    req_.Request.contentLength = -1;
    req_.Request.transferEncoding = {"chunked"};
    req_.BodyBytes = std::move(bytes);
    return *this;
  }
  // Holds fields that arrived after the last chunk. Names announced in advance go through
  // Header("Trailer", ...) instead.
  Captured& Trailer(std::string name, std::string value) {
    req_.Request.trailer[std::move(name)].push_back(std::move(value));
    return *this;
  }
  // Bytes whose length the request line and headers did not tell.
  Captured& UnknownLength(std::string bytes) {
    // Unlike Chunked, this leaves transferEncoding empty, so the dump has to choose the framing
    // itself.
    req_.Request.contentLength = -1;
    req_.BodyBytes = std::move(bytes);
    return *this;
  }
  // Changes the number alone. After Body("01234").ContentLength(10) the header still says 5 and
  // five bytes are held, yet the dumped head says 10: the field decides, not the header.
  Captured& ContentLength(std::int64_t length) {
    req_.Request.contentLength = length;
    return *this;
  }
  // Only raises the flag; the bytes kept so far stay in BodyBytes.
  Captured& Truncated() {
    req_.BodyTruncated = true;
    return *this;
  }
  // As a caller would build the request by hand: a decoded path and no request line.
  Captured& HandBuilt(std::string path, std::string query = "") {
    // With the target empty, the dump has to build the request line from the URL's path and query.
    // Scheme and host stay as the constructor set them.
    req_.Request.target.clear();
    req_.Request.url.path = std::move(path);
    req_.Request.url.rawQuery = std::move(query);
    return *this;
  }

  // Implicit on purpose: a chain ends in a Captured reference, and this lets it initialise the
  // HttpRequest member of a table row. The copy outlives the temporary builder.
  operator HttpRequest() const { return req_; }

 private:
  HttpRequest req_;
};

// What every request of these cases starts with after its request line.
const std::string kHostAndAgent = "Host: example.com\r\nUser-Agent: probe/1.0\r\n";

// One row of a wire table: a request and the full text it must produce. With body false the dump
// stops after the blank line; rows that leave it out ask for the body.
struct WireCase {
  std::string name;
  HttpRequest request;
  std::string want;
  bool body = true;
};

// Runs a table through the dump. The fatal check guards the dereference below it; when it fails,
// it leaves this helper and the rest of the table is skipped.
void expectWire(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    const auto first = DumpRequestOut(c.request, c.body);
    ASSERT_TRUE(first) << c.name << ": " << first.error().Message();
    EXPECT_EQ(*first, c.want) << c.name;
    // The request is left as it was, so a second call writes the same bytes.
    EXPECT_EQ(DumpRequestOut(c.request, c.body), first) << c.name;
  }
}

// Host and User-Agent lead, the request's other headers follow sorted by name, and the added
// "Accept-Encoding: gzip" comes last. It is left out for HEAD, for a Range request and when the
// request has its own Accept-Encoding, which then keeps its sorted place.
TEST(DumpRequestOut, HeaderLayout) {
  // CR and LF each turn into one blank, so "a\r\nX-Injected: 1" gets two blanks and "a\nb" one. A
  // host is treated differently: one with a line break is sent empty, while "[fe80::1%en0]:8080"
  // loses only its zone.
  expectWire({
      {"other headers sorted, gzip asked for",
       Captured("GET", "/index.html")
           .Header("X-Zeta", "z")
           .Header("Accept", "text/html")
           .Header("Cookie", "a=1"),
       "GET /index.html HTTP/1.1\r\n" + kHostAndAgent +
           "Accept: text/html\r\nCookie: a=1\r\nX-Zeta: z\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HTTP/1.0 written as HTTP/1.1",
       Captured("GET", "/").Http10().Header("Accept", "*/*"),
       "GET / HTTP/1.1\r\n" + kHostAndAgent + "Accept: */*\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"line breaks inside values become blanks",
       Captured("GET", "/").Header("X-Note", "a\r\nX-Injected: 1").Header("X-Two", "a\nb"),
       "GET / HTTP/1.1\r\n" + kHostAndAgent +
           "X-Note: a  X-Injected: 1\r\nX-Two: a b\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"HTTP/1.0 with keep-alive stays open",
       Captured("GET", "/").Http10().Header("Connection", "Keep-Alive"),
       "GET / HTTP/1.1\r\n" + kHostAndAgent +
           "Connection: Keep-Alive\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"own Connection header written as given, in its place",
       Captured("GET", "/").Header("Connection", "close").Header("Accept", "*/*"),
       "GET / HTTP/1.1\r\n" + kHostAndAgent +
           "Accept: */*\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"own Accept-Encoding kept, no second one",
       Captured("GET", "/").Header("Accept-Encoding", "br"),
       "GET / HTTP/1.1\r\n" + kHostAndAgent + "Accept-Encoding: br\r\n\r\n"},
      {"Range asks for no gzip", Captured("GET", "/").Header("Range", "bytes=0-99"),
       "GET / HTTP/1.1\r\n" + kHostAndAgent + "Range: bytes=0-99\r\n\r\n"},
      {"HEAD asks for no gzip", Captured("HEAD", "/"),
       "HEAD / HTTP/1.1\r\n" + kHostAndAgent + "\r\n"},
      {"no User-Agent gets ours", Captured("GET", "/").Without("User-Agent"),
       "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Kelvo-http-client/1.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"empty User-Agent sends none",
       Captured("GET", "/").Without("User-Agent").Header("User-Agent", ""),
       "GET / HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"one line per value, in order",
       Captured("GET", "/")
           .Header("X-Forwarded-For", "10.0.0.2")
           .Header("X-Forwarded-For", "10.0.0.1"),
       "GET / HTTP/1.1\r\n" + kHostAndAgent +
           "X-Forwarded-For: 10.0.0.2\r\nX-Forwarded-For: 10.0.0.1\r\nAccept-Encoding: "
           "gzip\r\n\r\n"},
      {"values trimmed, inner tab kept",
       Captured("GET", "/")
           .Without("User-Agent")
           .Header("User-Agent", " probe/2 ")
           .Header("X-Note", "  a\tb \t"),
       "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: probe/2\r\n"
       "X-Note: a\tb\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"host taken from the URL", Captured("GET", "/").Host("example.com:8080").RequestHost(""),
       "GET / HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: probe/1.0\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"host that cannot stand in the header sent empty",
       Captured("GET", "/").Host("example.com\r\nX-Injected: 1"),
       "GET / HTTP/1.1\r\nHost: \r\nUser-Agent: probe/1.0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"IPv6 zone dropped", Captured("GET", "/").Host("[fe80::1%en0]:8080"),
       "GET / HTTP/1.1\r\nHost: [fe80::1]:8080\r\nUser-Agent: probe/1.0\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
  });
}

// The framing follows from contentLength and transferEncoding. A known length gives
// Content-Length, and a chunked or unknown one gives chunks. A request with nothing to send says
// "Content-Length: 0" for POST but nothing for DELETE or for a GET of unknown length.
TEST(DumpRequestOut, BodyFraming) {
  // The framing header comes directly after these shared lines, ahead of the sorted headers.
  const std::string post = "POST /submit HTTP/1.1\r\n" + kHostAndAgent;
  const std::string get = "GET / HTTP/1.1\r\n" + kHostAndAgent;
  // Chunk sizes are hexadecimal: the 11 bytes of "hello world" give "b". The three announced
  // trailer names "x-checksum", "content-md5" and "X-Checksum" become two once they are put in
  // canonical form, and they are sent only with a chunked body. The last row holds 5 bytes of 10
  // and still passes, because no body is asked for.
  expectWire({
      {"known length, bytes after the blank line",
       Captured("POST", "/submit").Header("Content-Type", "text/plain").Body("hello"),
       post +
           "Content-Length: 5\r\nContent-Type: text/plain\r\nAccept-Encoding: gzip\r\n\r\nhello"},
      {"empty POST says length 0", Captured("POST", "/submit"),
       post + "Content-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"empty DELETE says nothing", Captured("DELETE", "/item/1"),
       "DELETE /item/1 HTTP/1.1\r\n" + kHostAndAgent + "Accept-Encoding: gzip\r\n\r\n"},
      {"chunked written in chunks with the zero chunk",
       Captured("POST", "/submit").Chunked("hello world"),
       post + "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\nb\r\nhello "
              "world\r\n0\r\n\r\n"},
      {"empty chunked body is the zero chunk alone", Captured("POST", "/submit").Chunked(""),
       post + "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n0\r\n\r\n"},
      {"announced trailers named once, canonical and sorted",
       Captured("POST", "/submit")
           .Chunked("abc")
           .Header("Trailer", "x-checksum, content-md5")
           .Header("Trailer", "X-Checksum"),
       post + "Transfer-Encoding: chunked\r\nTrailer: Content-Md5,X-Checksum\r\n"
              "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"trailers that came after the last chunk follow it again",
       Captured("POST", "/submit")
           .Chunked("abc")
           .Header("Trailer", "X-Checksum")
           .Trailer("X-Checksum", "900150983cd24fb0"),
       post + "Transfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
              "Accept-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\nX-Checksum: 900150983cd24fb0\r\n\r\n"},
      {"trailers of an unchunked body not announced",
       Captured("POST", "/submit").Body("abc").Header("Trailer", "X-Checksum"),
       post + "Content-Length: 3\r\nAccept-Encoding: gzip\r\n\r\nabc"},
      {"unknown length goes chunked", Captured("POST", "/submit").UnknownLength("abc"),
       post + "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"unknown length of nothing on a GET sends no body", Captured("GET", "/").UnknownLength(""),
       get + "Accept-Encoding: gzip\r\n\r\n"},
      {"without body: ends after the blank line", Captured("POST", "/submit").Body("0123456789"),
       post + "Content-Length: 10\r\nAccept-Encoding: gzip\r\n\r\n", false},
      {"without body: chunked framing kept", Captured("POST", "/submit").Chunked("abc"),
       post + "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n", false},
      {"without body: a body kept in part is no obstacle",
       Captured("POST", "/submit").Body("01234").ContentLength(10).Truncated(),
       post + "Content-Length: 10\r\nAccept-Encoding: gzip\r\n\r\n", false},
  });
}

TEST(DumpRequestOut, RequestTarget) {
  const auto line = [](const std::string& requestLine) {
    return requestLine + "\r\n" + kHostAndAgent + "Accept-Encoding: gzip\r\n\r\n";
  };
  expectWire({
      {"query kept", Captured("GET", "/search?q=kelvo&page=2"),
       line("GET /search?q=kelvo&page=2 HTTP/1.1")},
      {"bare '?' kept", Captured("GET", "/search?"), line("GET /search? HTTP/1.1")},
      {"absolute form sends path and query only",
       Captured("GET", "http://other.example:8080/p/q?x=1"), line("GET /p/q?x=1 HTTP/1.1")},
      {"no path is the root", Captured("GET", "http://example.com"), line("GET / HTTP/1.1")},
      {"escapes kept as written", Captured("GET", "/a%2Fb/(c)%20d"),
       line("GET /a%2Fb/(c)%20d HTTP/1.1")},
      {"double slash is a path", Captured("GET", "//double/slash"),
       line("GET //double/slash HTTP/1.1")},
      {"a '#' is no fragment on a request line", Captured("GET", "/frag#x?y#z"),
       line("GET /frag#x?y#z HTTP/1.1")},
      // Kept as written: the service got these bytes and gets them again.
      {"raw UTF-8 kept as written", Captured("GET", "/caf\xC3\xA9"),
       line("GET /caf\xC3\xA9 HTTP/1.1")},
      {"raw UTF-8 path and query",
       Captured("GET", "/\xC3\xBCn\xC3\xAF/\xE6\x97\xA5\xE6\x9C\xAC?q=\xC3\xA9"),
       line("GET /\xC3\xBCn\xC3\xAF/\xE6\x97\xA5\xE6\x9C\xAC?q=\xC3\xA9 HTTP/1.1")},
      {"hand-built path escaped", Captured("GET", "/").HandBuilt("/a b(c)?", "x=1"),
       line("GET /a%20b%28c%29%3F?x=1 HTTP/1.1")},
      {"asterisk form", Captured("OPTIONS", "*"), line("OPTIONS * HTTP/1.1")},
      {"CONNECT names its host",
       Captured("CONNECT", "example.com:443", "example.com:443").Without("User-Agent"),
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
       "User-Agent: Kelvo-http-client/1.1\r\nAccept-Encoding: gzip\r\n\r\n"},
  });
}

// The dump must return an error, not partial text, for a request that could not be sent. The exact
// message is checked, including the quoted name or value.
TEST(DumpRequestOut, RefusedAsTheClientWould) {
  struct RefusedCase {
    std::string name;
    HttpRequest request;
    std::string want;
  };
  // The NUL value needs its explicit length of 3, since a plain literal would end at "a". The last
  // row has a length mismatch too, 5 bytes against 10, but reports the partial capture, so that
  // check comes first. A refused trailer name is quoted in canonical form.
  const std::vector<RefusedCase> cases = {
      {"no host at all", Captured("GET", "/").Host(""), "http: no Host in request URL"},
      {"header name not a token", Captured("GET", "/").Header("Bad Name", "x"),
       R"(net/http: invalid header field name "Bad Name")"},
      {"empty header name", Captured("GET", "/").Header("", "x"),
       R"(net/http: invalid header field name "")"},
      {"NUL in the user agent",
       Captured("GET", "/").Without("User-Agent").Header("User-Agent", std::string("a\0b", 3)),
       R"(net/http: invalid header field value for "User-Agent")"},
      {"method not a token", Captured("GE T", "/"), R"(net/http: invalid method "GE T")"},
      {"control byte in the query", Captured("GET", "/").HandBuilt("/p", "a=\x01"),
       "net/http: can't write control character in Request.URL"},
      {"body shorter than its length", Captured("POST", "/").Body("short").ContentLength(10),
       "http: ContentLength=10 with Body length 5"},
      {"framing header announced as trailer",
       Captured("POST", "/").Chunked("abc").Header("Trailer", "content-length"),
       R"(invalid Trailer key "Content-Length")"},
      {"body kept only in part", Captured("POST", "/").Body("01234").ContentLength(10).Truncated(),
       "request body captured only in part (5 bytes kept)"},
  };
  for (const auto& c : cases) {
    // The body is asked for throughout, because the truncation refusal applies only when it is to
    // be written.
    const auto got = DumpRequestOut(c.request, true);
    // The streamed text is evaluated only when the assertion fails, which is when got holds a
    // value to dereference.
    ASSERT_FALSE(got) << c.name << ": " << *got;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

}  // namespace
