#include "conn/http_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"
#include "tests/conn/test_certs.hpp"
#include "tests/conn/test_servers.hpp"

namespace kelvo::conn::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// What the in-test proxy does with its one client: it records the request head, sends `answer`
// in one write and, with a `target`, relays between the client and it.
struct ProxyScript {
  // Sent byte for byte, so it has to bring its own line ends and empty line; leaving them out
  // plays a proxy that hangs up early.
  std::string answer;
  std::string target;                    // empty: no relay
  std::shared_ptr<const TlsConfig> tls;  // set: an https proxy
};

// Serves one client and returns the request head, which tests compare through the future. The
// script is taken by value because the coroutine outlives the temporary it is built from; the
// acceptor is a reference and must stay alive until the end.
asio::awaitable<std::string> RunProxy(tcp::acceptor& acceptor, ProxyScript script) {
  auto client = co_await AcceptConn(acceptor, "proxy");
  // TLS has to be in place before the first Read, since the CONNECT itself travels inside it.
  if (script.tls) client->ServTls(script.tls);
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Reading single bytes stops exactly at the empty line, so nothing that belongs to the tunnel
    // is swallowed here and lost to Pipe.
    std::array<char, 1> byte{};
    const IoResult r = co_await client->Read(byte);
    // A client that leaves early, such as one that rejects the proxy's certificate, ends the loop
    // here. Returning the partial head instead of throwing lets the test's Wait finish normally.
    if (r.ec) co_return head;
    head += byte[0];
  }
  co_await WriteAll(*client, script.answer);
  if (!script.target.empty()) {
    // The answer is already out, so the client may be sending while this dial runs; its bytes wait
    // in the socket until the relay starts.
    auto upstream = co_await Dial(co_await asio::this_coro::executor, script.target, "up", nullptr);
    if (!upstream) throw std::runtime_error(upstream.error().Message());
    // `||` ends the relay as soon as one direction finishes and cancels the other. With `&&`, a
    // side that stays open could keep this coroutine, and the test waiting for it, from ending.
    co_await (Pipe(*client, **upstream) || Pipe(**upstream, *client));
    (*upstream)->Close();
  }
  client->Close();
  co_return head;
}

using ProxyResult = DialResult;

class HttpProxyTest : public ConnTest {
 protected:
  // Dials through the proxy and, when that worked, runs `exchange` on the connection.
  std::pair<ProxyResult, std::string> DialAndRun(
      std::string url, std::shared_ptr<const TlsConfig> tls,
      std::function<asio::awaitable<std::string>(Conn&)> exchange,
      std::shared_ptr<asio::ssl::context> proxyRoots = nullptr) {
    auto body = [&]() -> asio::awaitable<std::pair<ProxyResult, std::string>> {
      ProxyResult result = co_await DialHttpProxy(co_await asio::this_coro::executor, url,
                                                  targetAddress_, "ctl", tls, proxyRoots,
                                                  answerTimeout_);
      std::string answer;
      if (result) {
        answer = co_await exchange(**result);
        (*result)->Close();
      }
      co_return std::pair{std::move(result), std::move(answer)};
    };
    return loop_.Run(body());
  }

  std::string ProxyUrl(const char* scheme, const char* userinfo = "") const {
    return std::string(scheme) + "://" + userinfo + Loopback::AddressOf(proxy_);
  }

  // The exact head the proxy must receive, header order included. An empty `authorization` leaves
  // its header out altogether instead of sending it without a value.
  static std::string Request(const std::string& address, const std::string& authorization) {
    std::string request = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address +
                          "\r\nUser-Agent: Mozilla/5.0 (compatible; tovik)\r\n";
    if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
    return request + "\r\n";
  }

  // Read when the dial starts, so a test that wants a shorter limit sets it before DialAndRun.
  Clock::duration answerTimeout_ = kProxyAnswerTimeout;
  tcp::acceptor proxy_ = loop_.Listen();
  // Has to stay above targetAddress_, whose initializer reads the port from it: members are
  // initialized in declaration order.
  tcp::acceptor target_ = loop_.Listen();
  // The tunnel server's address goes to the proxy exactly as given, by name.
  const std::string targetAddress_ =
      "localhost:" + std::to_string(target_.local_endpoint().port());
};

TEST_F(HttpProxyTest, ConnectRequestCarriesCredentialsOnlyWhenGiven) {
  const struct {
    const char* userinfo;
    std::string authorization;
  } cases[] = {
      {"", ""},
      {"user:p%40ss@", "Basic dXNlcjpwQHNz"},  // user:p@ss, decoded
      {"us%20er:a%3Ab@", "Basic dXMgZXI6YTpi"},
      {"user@", "Basic dXNlcg=="},                 // the user alone, no colon
  };
  for (const auto& c : cases) {
    auto target = loop_.Spawn(EchoServer(target_));
    auto proxy = loop_.Spawn(RunProxy(
        proxy_, {"HTTP/1.1 200 Connection established\r\n\r\n", targetAddress_, nullptr}));
    const auto [result, answer] = DialAndRun(ProxyUrl("http", c.userinfo), nullptr,
                                             [](Conn& conn) -> asio::awaitable<std::string> {
                                               co_await WriteAll(conn, "echo");
                                               co_return co_await ReadExactly(conn, 4);
                                             });
    EXPECT_TRUE(result) << result.error().Message();
    EXPECT_EQ(answer, "echo") << c.userinfo;
    EXPECT_EQ(Loopback::Wait(proxy), Request(targetAddress_, c.authorization)) << c.userinfo;
    Loopback::Wait(target);
  }
}

TEST_F(HttpProxyTest, Non200ClosesTheProxyConnection) {
  CaptureLog();
  auto proxy = loop_.Spawn(RunProxy(
      proxy_, {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
               "Content-Length: 0\r\n\r\n",
               "", nullptr}));
  const auto [result, answer] = DialAndRun(ProxyUrl("http"), ClientTls("127.0.0.1"), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "Non-200 response from proxy server: 407 Proxy Authentication Required");
  Loopback::Wait(proxy);  // it saw the client go
  const auto lines = LogMessages();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           return line.starts_with('[') && line.ends_with("] Closing");
                         }),
            lines.end());
}

TEST_F(HttpProxyTest, Http10AnswerThenTlsToTheTunnelServer) {
  auto target = loop_.Spawn(PingPongServer(target_));
  auto proxy = loop_.Spawn(
      RunProxy(proxy_, {"HTTP/1.0 200 Connection established\r\n\r\n", targetAddress_, nullptr}));
  const auto [result, answer] = DialAndRun(ProxyUrl("http"), ClientTls("127.0.0.1"), PingPong);
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(answer, "pong");
  Loopback::Wait(proxy);
  Loopback::Wait(target);
}

// What follows the empty line in the same segment is the tunnel's first data.
TEST_F(HttpProxyTest, BytesRightAfterTheHeadAreKept) {
  auto proxy = loop_.Spawn(RunProxy(proxy_, {"HTTP/1.0 200 OK\r\n\r\nfirst bytes", "", nullptr}));
  const auto [result, answer] =
      DialAndRun(ProxyUrl("http"), nullptr, [](Conn& conn) { return ReadExactly(conn, 11); });
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(answer, "first bytes");
  Loopback::Wait(proxy);
}

TEST_F(HttpProxyTest, HttpsProxyCarriesTlsInsideTls) {
  auto target = loop_.Spawn(PingPongServer(target_));
  auto proxy = loop_.Spawn(RunProxy(
      proxy_, {"HTTP/1.1 200 Connection established\r\n\r\n", targetAddress_, ServerTls()}));
  const auto [result, answer] =
      DialAndRun(ProxyUrl("https"), ClientTls("127.0.0.1"), PingPong, ClientContext());
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(answer, "pong");
  EXPECT_EQ(Loopback::Wait(proxy), Request(targetAddress_, ""));
  Loopback::Wait(target);
}

// The inner TLS reads and writes at once through the outer one, each waiting on the one socket.
TEST_F(HttpProxyTest, HttpsProxyCarriesAFullDuplexTransferInsideTls) {
  auto serve = [&]() -> asio::awaitable<std::size_t> {
    auto conn = co_await AcceptTls(target_);
    const std::size_t checked = co_await Duplex(*conn, 's', 'c');
    conn->Close();
    co_return checked;
  };
  auto target = loop_.Spawn(serve());
  auto proxy = loop_.Spawn(RunProxy(
      proxy_, {"HTTP/1.1 200 Connection established\r\n\r\n", targetAddress_, ServerTls()}));
  const auto [result, answer] = DialAndRun(
      ProxyUrl("https"), ClientTls("127.0.0.1"),
      [](Conn& conn) -> asio::awaitable<std::string> {
        co_return std::to_string(co_await Duplex(conn, 'c', 's'));
      },
      ClientContext());
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(answer, std::to_string(kDuplexBytes));
  EXPECT_EQ(Loopback::Wait(target), kDuplexBytes);
  Loopback::Wait(proxy);
}

// Without roots of its own, an https proxy is checked against the host's store, which does not
// know the test CA.
TEST_F(HttpProxyTest, HttpsProxyIsCheckedAgainstTheHostRoots) {
  auto proxy = loop_.Spawn(RunProxy(proxy_, {"HTTP/1.1 200 OK\r\n\r\n", "", ServerTls()}));
  const auto [result, answer] = DialAndRun(ProxyUrl("https"), ClientTls("127.0.0.1"), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "tls: failed to verify certificate: unable to get local issuer certificate");
  Loopback::Wait(proxy);
}

TEST_F(HttpProxyTest, ProxyHangingUpMidHeadIsUnexpectedEof) {
  for (const char* answer : {"", "HTTP/1.1 200 Connection established\r\n"}) {
    auto proxy = loop_.Spawn(RunProxy(proxy_, {answer, "", nullptr}));
    const auto [result, ignored] = DialAndRun(ProxyUrl("http"), nullptr, nullptr);
    ASSERT_FALSE(result) << answer;
    EXPECT_EQ(result.error().Message(), "unexpected EOF") << answer;
    Loopback::Wait(proxy);
  }
}

// Accepts one connection and reads what comes without a word back, until the client goes away.
asio::awaitable<void> SilentProxy(tcp::acceptor& acceptor) {
  auto client = co_await AcceptConn(acceptor, "proxy");
  std::array<char, 4096> buffer{};
  // Reading on is how the client's close is noticed, and the future completes only after that.
  while (!(co_await client->Read(buffer)).ec) {
  }
  client->Close();
}

// Over plain TCP the CONNECT goes unanswered; an https proxy does not even finish its handshake.
TEST_F(HttpProxyTest, ProxyThatDoesNotAnswerFailsTheDialInTime) {
  answerTimeout_ = std::chrono::milliseconds(200);
  for (const char* scheme : {"http", "https"}) {
    auto proxy = loop_.Spawn(SilentProxy(proxy_));
    const auto started = Clock::now();
    const auto [result, ignored] =
        DialAndRun(ProxyUrl(scheme), ClientTls("127.0.0.1"), nullptr, ClientContext());
    const auto took = Clock::now() - started;
    ASSERT_FALSE(result) << scheme;
    EXPECT_EQ(result.error().Message(),
              "proxy " + Loopback::AddressOf(proxy_) + " did not answer CONNECT: i/o timeout")
        << scheme;
    EXPECT_GE(took, answerTimeout_) << scheme;
    EXPECT_LT(took, std::chrono::seconds(3)) << scheme;
    Loopback::Wait(proxy);  // the client closed the connection
  }
}

asio::awaitable<std::string> PingPongLater(Conn& conn) {
  co_await Pause(std::chrono::milliseconds(300));
  co_return co_await PingPong(conn);
}

// The limit is the answer's: the tunnel behind it has none.
TEST_F(HttpProxyTest, AnsweredTunnelOutlivesTheAnswerLimit) {
  answerTimeout_ = std::chrono::milliseconds(100);
  auto target = loop_.Spawn(PingPongServer(target_));
  auto proxy = loop_.Spawn(
      RunProxy(proxy_, {"HTTP/1.1 200 Connection established\r\n\r\n", targetAddress_, nullptr}));
  const auto [result, answer] =
      DialAndRun(ProxyUrl("http"), ClientTls("127.0.0.1"), PingPongLater);
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(answer, "pong");
  Loopback::Wait(proxy);
  Loopback::Wait(target);
}

TEST_F(HttpProxyTest, UrlErrorsComeBeforeAnythingIsDialled) {
  CaptureLog();
  const struct {
    std::string url;
    const char* error;
  } cases[] = {
      {ProxyUrl("socks5"), "Proxy URL scheme must be http or https, got: socks5"},
      {"http://[::1", "parse http://[::1: missing ']' in host"},
  };
  for (const auto& c : cases) {
    const auto [result, ignored] = DialAndRun(c.url, nullptr, nullptr);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().Message(), c.error);
  }
  EXPECT_TRUE(LogMessages().empty()) << "nothing was dialled";
}

TEST(ProxyAddressTest, AUrlWithoutAPortUsesTheSchemesOwn) {
  const struct {
    const char* url;
    const char* address;
  } cases[] = {
      {"http://127.0.0.1", "127.0.0.1:80"},
      {"https://127.0.0.1", "127.0.0.1:443"},
      {"http://user:pw@proxy.test", "proxy.test:80"},
      {"http://127.0.0.1:", "127.0.0.1:80"},  // an empty port is no port
      {"http://[::1]", "[::1]:80"},
      {"https://[::1]", "[::1]:443"},
      {"http://127.0.0.1:3128", "127.0.0.1:3128"},
      {"https://[::1]:8443", "[::1]:8443"},
  };
  for (const auto& c : cases) {
    const auto url = util::ParseUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(ProxyAddress(*url), c.address) << c.url;
  }
}

}  // namespace
}  // namespace kelvo::conn::testing
