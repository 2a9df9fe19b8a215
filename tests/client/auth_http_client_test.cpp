#include "client/auth_http_client.hpp"

#include <zlib.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gzip.hpp"

#include "tests/conn/loopback.hpp"
#include "tests/conn/test_certs.hpp"

namespace kelvo::client {
namespace {

namespace asio = boost::asio;
using conn::testing::Loopback;
using conn::testing::Pause;
using conn::testing::WriteAll;
using namespace std::chrono_literals;

// What the account server of one case does once a client has connected.
struct Script {
  bool tls = true;           // false: accept, then stay silent (no handshake)
  bool readRequest = true;  // false: handshake, then stay silent
  std::vector<std::string> answer;  // written piece by piece, a pause between pieces
  bool stall = false;               // after the answer: stay silent instead of closing
};

// An HTTPS server on 127.0.0.1 that serves one connection by its script and keeps the request.
class AccountServer {
 public:
  explicit AccountServer(Script script) : acceptor_(loop_.Listen()), strand_(loop_.NewStrand()) {
    done_ = asio::co_spawn(strand_, serve(std::move(script)), asio::use_future);
  }
  // The acceptor and the connection belong to the serving strand: they are closed there.
  ~AccountServer() {
    Loopback::RunOn(strand_, closeAll());
    Loopback::Wait(done_);
  }
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  std::string Url() const { return "https://" + Loopback::AddressOf(acceptor_) + "/auth?_upt=x"; }
  std::string Address() const { return Loopback::AddressOf(acceptor_); }
  std::string Request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  asio::awaitable<void> serve(Script script) {
    try {
      conn_ = co_await conn::testing::AcceptConn(acceptor_);
      if (!script.tls) co_return co_await waitForClose();
      conn_->ServTls(conn::testing::ServerTls());
      if (!script.readRequest) co_return co_await waitForClose();
      co_await readRequest();
      for (std::size_t i = 0; i < script.answer.size(); ++i) {
        if (i > 0) co_await Pause(20ms);
        co_await WriteAll(*conn_, script.answer[i]);
      }
      if (script.stall) co_return co_await waitForClose();
      conn_->Close();
    } catch (const std::exception&) {
      // The client went away early: that is its part of the case.
    }
  }

  asio::awaitable<void> readRequest() {
    std::string data;
    std::array<char, 4096> buffer{};
    std::size_t want = std::string::npos;
    while (data.size() < want) {
      const conn::IoResult r = co_await conn_->Read(buffer);
      conn::testing::ThrowIf(r.ec);
      data.append(buffer.data(), r.n);
      const std::size_t head = data.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        const std::size_t at = data.find("Content-Length: ");
        want = head + 4 + (at == std::string::npos ? 0 : std::stoul(data.substr(at + 16)));
      }
    }
    std::lock_guard lock(mutex_);
    request_ = data;
  }

  asio::awaitable<void> waitForClose() {
    std::array<char, 64> buffer{};
    while (!(co_await conn_->Read(buffer)).ec) {
    }
  }

  asio::awaitable<void> closeAll() {
    acceptor_.close();
    if (conn_) conn_->Close();
    co_return;
  }

  Loopback loop_;
  asio::ip::tcp::acceptor acceptor_;
  asio::any_io_executor strand_;
  std::shared_ptr<conn::LoggedConn> conn_;
  std::future<void> done_;
  std::mutex mutex_;
  std::string request_;
};

const AuthLimits kShortLimits{.connect = 2000ms, .handshake = 200ms, .exchange = 600ms};

std::expected<AuthHttpClient::Response, util::Error> post(AccountServer& server,
                                                          AuthLimits limits = kShortLimits) {
  const AuthHttpClient client("", limits, conn::testing::ClientContext());
  return client.Post(server.Url(), {{"User-Agent", "Kelvo Client"}, {"Content-Type", "x/y"}},
                     R"({"a":1})");
}

TEST(AuthHttpClient, SendsOnePostWithThePlatformsHeaders) {
  AccountServer server({.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  const auto response = post(server);
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(server.Request(), "POST /auth?_upt=x HTTP/1.1\r\n"
                              "Host: " + server.Address() + "\r\n"
                              "User-Agent: Kelvo Client\r\n"
                              "Content-Length: 7\r\n"
                              "Content-Type: x/y\r\n"
                              "Accept-Encoding: gzip\r\n"
                              "\r\n"
                              R"({"a":1})");
}

TEST(AuthHttpClient, ReadsEveryFramingOfTheAnswer) {
  const std::string zipped = testing::Gzip("unpacked body");
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"a length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello"},
      {"the head and the body in pieces",
       {"HTTP/1.1 500 Server Error\r\nContent-Le", "ngth: 5\r\n\r\nhe", "llo"}, 500, "hello"},
      {"chunks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n", "2\r\nlo\r\n0\r\n\r\n"},
       200, "hello"},
      {"up to the end of the stream", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"}, 200,
       "hello"},
      {"gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                std::to_string(zipped.size()) + "\r\n\r\n" + zipped},
       200, "unpacked body"},
      {"an interim answer first",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200,
       "ok"},
  };
  for (const Case& c : cases) {
    AccountServer server({.answer = c.answer});
    const auto response = post(server);
    ASSERT_TRUE(response) << c.name << ": " << response.error().Message();
    EXPECT_EQ(response->Status, c.status) << c.name;
    EXPECT_EQ(response->Body, c.body) << c.name;
  }
}

TEST(AuthHttpClient, FailuresAndTimeOutsNameTheirStep) {
  struct Case {
    const char* name;
    Script script;
    std::string why;  // after "Post \"https://127.0.0.1:PORT/auth\": "
    std::chrono::milliseconds atLeast;
  };
  const std::string awaiting =
      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  const Case cases[] = {
      {"closed before the answer", {.answer = {}}, "EOF", 0ms},
      {"cut inside the body", {.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}},
       "unexpected EOF", 0ms},
      {"not HTTP", {.answer = {"SSH-2.0-OpenSSH\r\n\r\n"}}, "malformed HTTP response: bad version",
       0ms},
      {"gzip that is not", {.answer = {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                                       "Content-Length: 3\r\n\r\nabc"}},
       "gzip: invalid header", 0ms},
      {"no TLS handshake", {.tls = false, .readRequest = true, .answer = {}, .stall = false}, "net/http: TLS handshake timeout", 200ms},
      {"silent after the handshake", {.tls = true, .readRequest = false, .answer = {}, .stall = false}, awaiting, 600ms},
      {"silent after the request", {.answer = {}, .stall = true}, awaiting, 600ms},
      {"silent inside the body",
       {.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, .stall = true},
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       600ms},
  };
  for (const Case& c : cases) {
    AccountServer server(c.script);
    const auto started = std::chrono::steady_clock::now();
    const auto response = post(server);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().Message(),
              "Post \"https://" + server.Address() + "/auth\": " + c.why)
        << c.name;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.atLeast + 1500ms) << c.name;
  }
}

TEST(AuthHttpClient, ARefusedCertificateNamesTheReason) {
  AccountServer server({.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  // The host's roots do not know the test CA.
  const AuthHttpClient client("", kShortLimits);
  const auto response = client.Post(server.Url(), {}, "{}");
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().Message().find("tls: failed to verify certificate: "),
            std::string::npos)
      << response.error().Message();
}

std::string redirectTo(unsigned status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\n\r\n";
}

// 307 and 308 repeat the POST with its body at the new place; 301, 302 and 303 turn it into a
// GET that leaves the body and its type behind.
TEST(AuthHttpClient, RedirectsAreFollowedAsThePlatformClientDoes) {
  const struct {
    unsigned status;
    std::string request;  // what the second server receives, after its Host line
  } cases[] = {
      {307, "User-Agent: Kelvo Client\r\nContent-Length: 7\r\nContent-Type: x/y\r\n"
            "Accept-Encoding: gzip\r\n\r\n{\"a\":1}"},
      {308, "User-Agent: Kelvo Client\r\nContent-Length: 7\r\nContent-Type: x/y\r\n"
            "Accept-Encoding: gzip\r\n\r\n{\"a\":1}"},
      {301, "User-Agent: Kelvo Client\r\nAccept-Encoding: gzip\r\n\r\n"},
      {302, "User-Agent: Kelvo Client\r\nAccept-Encoding: gzip\r\n\r\n"},
      {303, "User-Agent: Kelvo Client\r\nAccept-Encoding: gzip\r\n\r\n"},
  };
  for (const auto& c : cases) {
    AccountServer moved({.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"}});
    AccountServer first({.answer = {redirectTo(c.status, "https://" + moved.Address() + "/v2/auth?_upt=y")}});
    const auto response = post(first);
    ASSERT_TRUE(response) << c.status << ": " << response.error().Message();
    EXPECT_EQ(response->Body, "final") << c.status;
    const std::string method = c.status >= 307 ? "POST" : "GET";
    EXPECT_EQ(moved.Request(), method + " /v2/auth?_upt=y HTTP/1.1\r\nHost: " + moved.Address() +
                                   "\r\n" + c.request)
        << c.status;
  }
}

TEST(AuthHttpClient, RedirectsEndAtTheLimitAndNeverLeaveHttps) {
  // A chain of servers, each sending the client on to the next; the last one answers.
  const auto chain = [](int redirects) {
    std::vector<std::unique_ptr<AccountServer>> servers;
    servers.push_back(std::make_unique<AccountServer>(
        Script{.answer = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}));
    for (int i = 0; i < redirects; ++i) {
      const std::string next = servers.back()->Url();
      servers.push_back(std::make_unique<AccountServer>(Script{.answer = {redirectTo(302, next)}}));
    }
    return servers;
  };
  {
    auto servers = chain(kMaxRedirects);
    const auto response = post(*servers.back());
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->Body, "ok");
  }
  {
    auto servers = chain(kMaxRedirects + 1);
    const auto response = post(*servers.back());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(),
              "Get \"https://" + servers[1]->Address() + "/auth\": stopped after 10 redirects");
  }
  {
    AccountServer first({.answer = {redirectTo(307, "http://127.0.0.1:1/auth?_upt=x")}});
    const auto response = post(first);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(),
              "Post \"https://" + first.Address() + "/auth\": 307 redirect to "
              "\"http://127.0.0.1:1/auth\" refused: the login goes over https only");
  }
}

TEST(AuthHttpClient, RedirectTargetsResolveAgainstTheCurrentUrl) {
  const std::string base = "https://a.test:8443/api/auth?_upt=x";
  const struct {
    const char* location;
    const char* target;
  } cases[] = {
      {"https://b.test/auth?_upt=y", "https://b.test/auth?_upt=y"},
      {"//b.test/auth", "https://b.test/auth"},
      {"/v2/auth?q=1", "https://a.test:8443/v2/auth?q=1"},
      {"login", "https://a.test:8443/api/login"},
      {"?other=1", "https://a.test:8443/api/auth?other=1"},
      {"/v2/auth#part", "https://a.test:8443/v2/auth"},
      {"http://b.test/auth", "http://b.test/auth"},
  };
  for (const auto& c : cases) {
    const auto target = RedirectTarget(base, c.location);
    ASSERT_TRUE(target) << c.location;
    EXPECT_EQ(*target, c.target) << c.location;
  }
}

}  // namespace
}  // namespace kelvo::client
