// The account service: the URL signature on its own, then POST /auth over real TLS on
// 127.0.0.1 with a client that trusts the build's local root.
#include "devserver/account_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devserver/context_pool.hpp"
#include "devserver/signature.hpp"
#include "kelvo/build_settings.hpp"
#include "tests/log/test_support.hpp"
#include "util/host_port.hpp"

namespace kelvo::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::system_clock;

// Checks the request signature as a pure function with fixed times, then runs the account service
// on a pool thread and talks to it as an HTTPS client from the test thread. A test first changes
// config_ if it needs to, then calls Start, then sends requests through Send or Login, which block
// until the reply is in. The service listens on a port chosen by the system, which the client
// learns from the service after it has started. Replies are mostly compared as exact JSON text, so
// key order and escaping count too.
Clock::time_point At(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

// Digits worked out with md5sum: md5("kelvo-salt12&1700000000&/auth") is
// 8306bb6f3d28 7138ec05 f441c2deaa49, md5("salt-for-tst&4102444800&/auth") is
// cb2c338c7b52 228f784f e935c9463da6 (split at digits 12 and 20).
TEST(SignatureTest, DigitsTwelveToTwentyOfTheMd5) {
  EXPECT_EQ(SignatureDigits("kelvo-salt12", "1700000000", "/auth"), "7138ec05");
  EXPECT_EQ(SignatureDigits("salt-for-tst", "4102444800", "/auth"), "228f784f");
}

TEST(SignatureTest, AcceptsUntilTheExpiryHasPassed) {
  // The parameter is the eight digits with the expiry directly behind them: "7138ec05" and
  // "1700000000". The time given here is 300 seconds before that expiry.
  EXPECT_EQ(CheckSignature("kelvo-salt12", "/auth", "7138ec051700000000", At(1699999700)),
            std::nullopt);
  EXPECT_EQ(CheckSignature("kelvo-salt12", "/auth", "7138ec051700000000", At(1700000000)),
            std::nullopt)
      << "the expiry second itself still counts";
  // The expiry 4102444800 is larger than a signed 32-bit integer can hold (2147483647), so this
  // also fails if the seconds are narrowed on the way.
  EXPECT_EQ(CheckSignature("salt-for-tst", "/auth", "228f784f4102444800", At(1700000000)),
            std::nullopt);
}

TEST(SignatureTest, Refusals) {
  struct Case {
    const char* name;
    const char* salt;
    const char* path;
    const char* upt;
    std::int64_t now;
    const char* error;  // a part of the message
  };
  // Only the first row is about time: it is one second past its expiry. The others run at time 0,
  // so an expiry that has passed cannot be what refuses them. The rows with a malformed expiry
  // carry digits made for another text and still expect "not a number", so the expiry has to be
  // parsed before the digits are compared.
  const Case cases[] = {
      {"expired", "kelvo-salt12", "/auth", "7138ec051700000000", 1700000001, "has expired"},
      {"wrong digit", "kelvo-salt12", "/auth", "7138ec061700000000", 0, "does not match"},
      {"upper-case digits", "kelvo-salt12", "/auth", "7138EC051700000000", 0, "does not match"},
      {"other salt", "kelvo-salt13", "/auth", "7138ec051700000000", 0, "does not match"},
      {"other path", "kelvo-salt12", "/other", "7138ec051700000000", 0, "does not match"},
      {"expiry changed", "kelvo-salt12", "/auth", "7138ec051700000001", 0, "does not match"},
      {"empty", "kelvo-salt12", "/auth", "", 0, "too short"},
      {"no expiry", "kelvo-salt12", "/auth", "7138ec05", 0, "too short"},
      {"signed expiry", "kelvo-salt12", "/auth", "7138ec05+1700000000", 0, "not a number"},
      {"negative expiry", "kelvo-salt12", "/auth", "7138ec05-1", 0, "not a number"},
      {"blank in expiry", "kelvo-salt12", "/auth", "7138ec05 1700000000", 0, "not a number"},
      {"letters after expiry", "kelvo-salt12", "/auth", "7138ec051700000000x", 0, "not a number"},
      {"expiry overflows", "kelvo-salt12", "/auth", "7138ec05999999999999999999999", 0,
       "not a number"},
  };
  for (const Case& c : cases) {
    const auto error = CheckSignature(c.salt, c.path, c.upt, At(c.now));
    // Stops at a row that was accepted by mistake, since the next check reads the message of an
    // error that would not be there.
    ASSERT_TRUE(error) << c.name;
    EXPECT_NE(error->Message().find(c.error), std::string::npos)
        << c.name << ": " << error->Message();
  }
}

// The parts of a response that the tests compare, copied out so that they outlive the response
// object in Send.
struct Reply {
  http::status status;
  std::string contentType;
  std::string body;
};

class AccountApiTest : public log::testing::LogTest {
 protected:
  // The thread starts inside the constructor and uses pool_ at once, so pool_ must stay declared
  // before runner_.
  AccountApiTest() : runner_([this] { pool_.Run(); }) {
    // Port 0 lets the system choose a free port, so tests can run side by side; exchange asks the
    // service for the real one.
    config_.authListen = "127.0.0.1:0";
    // Both tokens stay empty, which makes this the trial account that Login(Body("")) reaches.
    // Tunnel numbers run through all accounts in the order listed: web 1, sec 2, db 3, then site 4
    // and dns 5 of the next account. Inserting a tunnel shifts the numbers in the expected
    // replies.
    Account& trial = config_.accounts.emplace_back();
    trial.userId = 1;
    trial.tunnels = {{"web", "http", "demo", 0, "127.0.0.1:8000"},
                     {"sec", "tls", "", 0, "127.0.0.1:8443"},
                     {"db", "tcp", "", 6000, "127.0.0.1:5432"}};
    Account& paid = config_.accounts.emplace_back();
    paid.authtoken = "paid";
    paid.userId = 2;
    paid.userLevel = 3;
    paid.userExpire = 1893456000;
    paid.serverType = "vip";
    paid.tunnels = {{"site", "https", "shop", 0, "127.0.0.1:9443"},
                    {"dns", "udp", "", 5300, "127.0.0.1:53"}};
  }
  // Members are destroyed in reverse order, so api_ would go before runner_ joins by itself.
  // Stopping the pool and joining here makes sure that no handler still runs on the pool thread
  // when the service is destroyed.
  ~AccountApiTest() override {
    pool_.Stop();
    runner_.join();
  }

  // Called by the test body and not by the constructor, so that a test can change config_ first.
  void Start() {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    const std::string dir(settings::kLocalCaDir);
    context->use_certificate_chain_file(dir + "/server-chain.crt");
    context->use_private_key_file(dir + "/server.key", asio::ssl::context::pem);
    auto tls = std::make_shared<const conn::TlsConfig>(conn::TlsConfig{context, "", nullptr});
    // The address given here is announced as ServerAddr when config_.serverAddr is not set, as the
    // trial login shows; a configured address takes its place.
    api_ = std::make_unique<AccountApi>(pool_, config_, faults_, "127.0.0.1:4443", tls);
    const auto error = api_->Start();
    // A fatal assertion leaves just this function, not the test that called it. The message is
    // evaluated on failure alone, so the empty optional is not read when all went well.
    ASSERT_EQ(error, std::nullopt) << error->Message();
  }

  // A signature valid for five minutes, as the client makes it.
  static std::string Upt(std::string_view salt = settings::kSignSalt) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        Clock::now().time_since_epoch());
    const std::string expiry = std::to_string(now.count() + 300);
    // The signature covers the path without its query. At second 1700000000 the expiry is
    // "1700000300", and the result is eight hex digits followed by those ten.
    return SignatureDigits(salt, expiry, "/auth") + expiry;
  }

  // Pastes the tokens into the JSON without escaping, so they must not contain quotes or
  // backslashes. Tests that need a malformed body write it out themselves.
  static std::string Body(std::string_view authtoken, std::string_view token = settings::kAppToken) {
    return R"({"Authtoken":")" + std::string(authtoken) + R"(","Clienttoken":"","Token":")" +
           std::string(token) + R"("})";
  }

  Reply Send(http::verb method, std::string target, std::string body) {
    HttpRequest request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json; charset=utf-8");
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    // The exchange runs on the pool's thread while the test thread blocks on the future. Called
    // from the pool's own thread, the wait would hold up the work it waits for.
    auto future = asio::co_spawn(asio::make_strand(pool_.Next()), exchange(std::move(request)),
                                 asio::use_future);
    // A reply that never comes is a hang, not a slow machine.
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      // Ends the whole program, so the destructor's join, which a stuck pool thread would block,
      // is not reached.
      std::abort();
    }
    // An exception thrown in the exchange, such as a failed handshake, is thrown again here and
    // fails the test.
    const HttpResponse response = future.get();
    return {response.result(), std::string(response[http::field::content_type]), response.body()};
  }

  // Signs with the build's salt, so a test that configures another salt has to build its target
  // and call Send directly.
  Reply Login(std::string body) { return Send(http::verb::post, "/auth?_upt=" + Upt(), std::move(body)); }

  Config config_;
  Faults faults_;

 private:
  // Takes the request by value so that the coroutine frame owns it: the write goes on after the
  // caller's temporary is gone.
  asio::awaitable<HttpResponse> exchange(HttpRequest request) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(std::string(settings::kLocalCaDir) + "/root.crt");
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, context);
    // Checks that the certificate is valid for this address, on top of the chain to the local
    // root, so a server certificate for other names fails the handshake.
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    const auto [host, port] = *util::SplitHostPort(api_->Addr());
    // make_address accepts numeric addresses alone and throws on a host name, so authListen has to
    // be numeric in these tests.
    const tcp::endpoint endpoint(asio::ip::make_address(host),
                                 static_cast<std::uint16_t>(std::stoi(port)));
    co_await beast::get_lowest_layer(stream).async_connect(endpoint, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    HttpResponse response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    co_return response;
  }

  ContextPool pool_{2};
  std::jthread runner_;
  std::unique_ptr<AccountApi> api_;
};

TEST_F(AccountApiTest, TrialLoginAnnouncesTheTunnelServerAndTunnels) {
  Start();
  const Reply reply = Login(Body(""));
  EXPECT_EQ(reply.status, http::status::ok);
  EXPECT_EQ(reply.contentType, "application/json");
  // Tunnels by name; the tls tunnel "sec" is not listed, but keeps its number (2).
  EXPECT_EQ(reply.body,
            R"({"success":true,"errorCode":0,"msg":"","data":{)"
            R"("ServerAddr":"127.0.0.1:4443","InspectAddr":"127.0.0.1:4040",)"
            R"("UserId":1,"UserLevel":0,"UserExpire":0,"Tunnels":{)"
            R"("db":{"Subdomain":"","Hostname":"","Protocols":{"tcp":"127.0.0.1:5432"},)"
            R"("HttpAuth":"","RemotePort":6000,"TunnelId":3,"Https":false},)"
            R"("web":{"Subdomain":"demo","Hostname":"","Protocols":{"http":"127.0.0.1:8000"},)"
            R"("HttpAuth":"","RemotePort":0,"TunnelId":1,"Https":false}},)"
            R"("ServerType":"dev","Version":"2.3.2"}})");
}

// Tunnels are listed by name but numbered by position, so dns comes first with number 5 and site
// second with 4. The three values set before Start replace what the trial login shows.
TEST_F(AccountApiTest, ConfiguredServerAddrAndAccountFacts) {
  config_.serverAddr = "tunnel.example:443";
  config_.inspectAddr = "disabled";
  config_.version = "2.4.0";
  Start();
  EXPECT_EQ(Login(Body("paid")).body,
            R"({"success":true,"errorCode":0,"msg":"","data":{)"
            R"("ServerAddr":"tunnel.example:443","InspectAddr":"disabled",)"
            R"("UserId":2,"UserLevel":3,"UserExpire":1893456000,"Tunnels":{)"
            R"("dns":{"Subdomain":"","Hostname":"","Protocols":{"udp":"127.0.0.1:53"},)"
            R"("HttpAuth":"","RemotePort":5300,"TunnelId":5,"Https":false},)"
            R"("site":{"Subdomain":"shop","Hostname":"","Protocols":{"https":"127.0.0.1:9443"},)"
            R"("HttpAuth":"","RemotePort":0,"TunnelId":4,"Https":true}},)"
            R"("ServerType":"vip","Version":"2.4.0"}})");
}

TEST_F(AccountApiTest, RefusalCodes) {
  Start();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
  // Signed correctly with the right salt but ten seconds old, so its age is the sole reason to
  // refuse it.
  const std::string past = std::to_string(now.count() - 10);
  const std::string expired = SignatureDigits(settings::kSignSalt, past, "/auth") + past;
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int code;
    const char* msg;
  };
  // Each row spoils one thing and leaves the rest valid, so the code it expects has a single
  // cause. The row with a numeric Authtoken also lacks the application token and still gets 4, so
  // the body's types are checked before that token.
  const Case cases[] = {
      {"no signature", "/auth", Body(""), 3, "bad or expired signature"},
      {"other parameter", "/auth?upt=" + Upt(), Body(""), 3, "bad or expired signature"},
      {"expired", "/auth?_upt=" + expired, Body(""), 3, "bad or expired signature"},
      {"signed with another salt", "/auth?_upt=" + Upt("another-salt"), Body(""), 3,
       "bad or expired signature"},
      {"body not JSON", "/auth?_upt=" + Upt(), "Authtoken=x", 4, "bad request body"},
      {"token of the wrong type", "/auth?_upt=" + Upt(), R"({"Authtoken":1})", 4,
       "bad request body"},
      {"wrong application token", "/auth?_upt=" + Upt(), Body("", "not-the-app-token"), 2,
       "bad application token"},
      {"no application token", "/auth?_upt=" + Upt(), R"({"Authtoken":""})", 2,
       "bad application token"},
      {"unknown authtoken", "/auth?_upt=" + Upt(), Body("nobody"), 1, "unknown token"},
  };
  for (const Case& c : cases) {
    const Reply reply = Send(http::verb::post, c.target, c.body);
    // Refusals travel with HTTP status 200; a client has to look at success and errorCode in the
    // body.
    EXPECT_EQ(reply.status, http::status::ok) << c.name;
    EXPECT_EQ(reply.body, R"({"success":false,"errorCode":)" + std::to_string(c.code) +
                              R"(,"msg":")" + c.msg + R"("})")
        << c.name;
  }
  // Other parameters around _upt do not disturb it.
  EXPECT_NE(Send(http::verb::post, "/auth?a=1&_upt=" + Upt() + "&b=2", Body("")).body.find(
                R"("success":true)"),
            std::string::npos);
}

// The configured values replace the build's instead of adding to them: both custom values succeed,
// the build's token under the custom salt gets code 2, and the build's salt gets code 3.
TEST_F(AccountApiTest, ConfiguredTokenAndSaltReplaceTheBuildOnes) {
  config_.appToken = "custom-application-token";
  config_.signSalt = "custom-salt0";
  Start();
  const std::string goodTarget = "/auth?_upt=" + Upt("custom-salt0");
  EXPECT_NE(Send(http::verb::post, goodTarget, Body("", "custom-application-token"))
                .body.find(R"("success":true)"),
            std::string::npos);
  EXPECT_NE(Send(http::verb::post, goodTarget, Body("")).body.find(R"("errorCode":2)"),
            std::string::npos);
  EXPECT_NE(Send(http::verb::post, "/auth?_upt=" + Upt(), Body("", "custom-application-token"))
                .body.find(R"("errorCode":3)"),
            std::string::npos);
}

TEST_F(AccountApiTest, RefuseLoginFault) {
  Start();
  FaultSet refuse;
  refuse.refuseLogin = LoginRefusal{7, "closed <for> repairs"};
  faults_.Set(refuse);
  EXPECT_EQ(Login(Body("")).body,
            R"({"success":false,"errorCode":7,"msg":"closed \u003cfor\u003e repairs"})");
  EXPECT_EQ(Login(Body("nobody")).body,
            R"({"success":false,"errorCode":7,"msg":"closed \u003cfor\u003e repairs"})")
      << "the fault comes before the account check";
  EXPECT_NE(Send(http::verb::post, "/auth", Body("")).body.find(R"("errorCode":3)"),
            std::string::npos)
      << "a request without signature is still refused as such";
  // Setting an empty set lifts the fault, and the running service takes it up without a restart.
  faults_.Set(FaultSet{});
  EXPECT_NE(Login(Body("")).body.find(R"("success":true)"), std::string::npos);
}

TEST_F(AccountApiTest, OtherPathsAndMethodsAreNotFound) {
  Start();
  // A signature made for "/auth" goes on four of the rows, so a missing one does not explain their
  // refusal. The last two rows have none and still expect 404 instead of code 3: path and method
  // are checked before the signature.
  const std::string signedQuery = "?_upt=" + Upt();
  struct Case {
    http::verb method;
    std::string target;
  };
  const Case cases[] = {
      {http::verb::get, "/auth" + signedQuery},
      {http::verb::put, "/auth" + signedQuery},
      {http::verb::post, "/auth/" + signedQuery},
      {http::verb::post, "/Auth" + signedQuery},
      {http::verb::post, "/"},
      {http::verb::get, "/state"},
  };
  for (const Case& c : cases) {
    const Reply reply = Send(c.method, c.target, Body(""));
    EXPECT_EQ(reply.status, http::status::not_found) << c.target;
    EXPECT_EQ(reply.body, "404 page not found\n") << c.target;
  }
}

}  // namespace
}  // namespace kelvo::devserver
