#include "client/auth.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/auth_url.hpp"
#include "client/configuration.hpp"
#include "client/server_version.hpp"
#include "kelvo/build_settings.hpp"
#include "tests/log/test_support.hpp"

namespace kelvo::client {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

Clock::time_point at(std::int64_t unixSeconds, std::chrono::milliseconds extra = {}) {
  return Clock::time_point(seconds(unixSeconds)) + extra;
}

// ---- the signed URL --------------------------------------------------------------------------

TEST(authUrl, SignatureIsDigits12To19OfTheMd5ThenTheExpiry) {
  // Digests worked out with md5sum, e.g. md5("kelvo-salt12&1700000300&/auth") is
  // 2c12ad743129 2fc89e22 1fffd4ccf3bf.
  struct Case {
    std::string_view host, salt, path;
    Clock::time_point now;
    std::string_view want;
  };
  const Case cases[] = {
      {"127.0.0.1:4444", "kelvo-salt12", "/auth", at(1700000000),
       "https://127.0.0.1:4444/auth?_upt=2fc89e221700000300"},
      {"127.0.0.1:4444", "salt-for-tst", "/auth", at(4102444500),
       "https://127.0.0.1:4444/auth?_upt=228f784f4102444800"},
      {"auth.example.net", "abcdefghijkl", "/x/y", at(1700000000),
       "https://auth.example.net/x/y?_upt=8c4171371700000300"},
      // A fraction of a second is cut off, never rounded up.
      {"127.0.0.1:4444", "kelvo-salt12", "/auth", at(1700000000, std::chrono::milliseconds(999)),
       "https://127.0.0.1:4444/auth?_upt=2fc89e221700000300"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signedUrl(c.host, c.salt, c.path, c.now), c.want) << c.salt << " " << c.path;
  }
}

TEST(authUrl, UsesTheBuildsHostAndExpiresFiveMinutesAfterNow) {
  const auto now = at(1800000000, std::chrono::milliseconds(250));
  const std::string url = getOptUrl("/auth", now);
  const std::string prefix = "https://" + std::string(settings::kAuthHost) + "/auth?_upt=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string upt = url.substr(prefix.size());
  ASSERT_EQ(upt.size(), 8u + 10u) << url;
  EXPECT_EQ(upt.substr(0, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  EXPECT_EQ(upt.substr(8), "1800000300");
  EXPECT_EQ(url, signedUrl(settings::kAuthHost, settings::kSignSalt, "/auth", now));
}

TEST(authUrl, SameSecondGivesTheSameUrlAndTheNextSecondAnother) {
  const std::string early = getOptUrl("/auth", at(1800000000, std::chrono::milliseconds(1)));
  const std::string late = getOptUrl("/auth", at(1800000000, std::chrono::milliseconds(999)));
  const std::string next = getOptUrl("/auth", at(1800000001));
  EXPECT_EQ(early, late);
  EXPECT_NE(early, next);
  // And with the real clock: the expiry is the time of building plus 300 seconds.
  const auto before = std::chrono::floor<seconds>(Clock::now()).time_since_epoch().count();
  const std::string url = getOptUrl("/auth");
  const auto after = std::chrono::floor<seconds>(Clock::now()).time_since_epoch().count();
  const auto expiry = std::stoll(url.substr(url.size() - 10));
  EXPECT_GE(expiry, before + 300) << url;
  EXPECT_LE(expiry, after + 300) << url;
}

// ---- the request body ------------------------------------------------------------------------

TEST(authRequest, BodyIsByteExact) {
  struct Case {
    const char* name;
    AuthRequest request;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty tokens are empty strings",
       {"", "", "kelvo-local-app-token-24"},
       R"({"Authtoken":"","Clienttoken":"","Token":"kelvo-local-app-token-24"})"},
      {"quotes, backslashes and HTML characters",
       {R"(a"b\c)", "<x>&y", "t"},
       R"({"Authtoken":"a\"b\\c","Clienttoken":"\u003cx\u003e\u0026y","Token":"t"})"},
      {"control characters, Chinese text, line separators, invalid UTF-8",
       {"\n\t\x01", "令牌\u2028", "\xff"},
       R"({"Authtoken":"\n\t\u0001","Clienttoken":"令牌\u2028","Token":"\ufffd"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeAuthRequest(c.request), c.want) << c.name;
}

// ---- decoding the answer ---------------------------------------------------------------------

TEST(authDecode, AcceptedAnswers) {
  struct Case {
    const char* name;
    std::string_view body;
    std::function<void(const AuthRespon&)> check;
  };
  const Case cases[] = {
      {"the devserver's success answer",
       R"({"success":true,"errorCode":0,"msg":"","data":{"ServerAddr":"127.0.0.1:4443",
           "InspectAddr":"127.0.0.1:4040","UserId":42,"UserLevel":3,"UserExpire":1893456000,
           "Tunnels":{"web":{"Subdomain":"demo","Hostname":"h","Protocols":{"http":"127.0.0.1:80"},
           "HttpAuth":"u:p","RemotePort":8080,"TunnelId":9,"Https":true}},
           "ServerType":"e2e","Version":"2.3.3"}})",
       [](const AuthRespon& r) {
         EXPECT_TRUE(r.Success);
         EXPECT_EQ(r.Data.ServerAddr, "127.0.0.1:4443");
         EXPECT_EQ(r.Data.InspectAddr, "127.0.0.1:4040");
         EXPECT_EQ(r.Data.UserId, 42u);
         EXPECT_EQ(r.Data.UserLevel, 3u);
         EXPECT_EQ(r.Data.UserExpire, 1893456000);
         EXPECT_EQ(r.Data.ServerType, "e2e");
         EXPECT_EQ(r.Data.Version, "2.3.3");
         ASSERT_TRUE(r.Data.Tunnels);
         ASSERT_EQ(r.Data.Tunnels->size(), 1u);
         const auto& web = r.Data.Tunnels->at("web");
         ASSERT_TRUE(web);
         EXPECT_EQ(web->Subdomain, "demo");
         EXPECT_EQ(web->Hostname, "h");
         ASSERT_TRUE(web->Protocols);
         EXPECT_EQ(*web->Protocols, (std::map<std::string, std::string>{{"http", "127.0.0.1:80"}}));
         EXPECT_EQ(web->HttpAuth, "u:p");
         EXPECT_EQ(web->RemotePort, 8080);
         EXPECT_EQ(web->TunnelId, 9u);
         EXPECT_TRUE(web->Https);
       }},
      {"keys in other letter cases",
       R"({"SUCCESS":true,"ErrorCode":-3,"MSG":"m","Data":{"serveraddr":"a:1","INSPECTADDR":"b",
           "userid":9,"uSeRlEvEl":255,"userexpire":-9223372036854775808,"servertype":"t",
           "VERSION":"v","tunnels":{"x":{"protocols":{"tcp":"1"},"remoteport":65535}}}})",
       [](const AuthRespon& r) {
         EXPECT_TRUE(r.Success);
         EXPECT_EQ(r.ErrorCode, -3);
         EXPECT_EQ(r.Msg, "m");
         EXPECT_EQ(r.Data.ServerAddr, "a:1");
         EXPECT_EQ(r.Data.InspectAddr, "b");
         EXPECT_EQ(r.Data.UserId, 9u);
         EXPECT_EQ(r.Data.UserLevel, 255u);
         EXPECT_EQ(r.Data.UserExpire, INT64_MIN);
         EXPECT_EQ(r.Data.ServerType, "t");
         EXPECT_EQ(r.Data.Version, "v");
         ASSERT_TRUE(r.Data.Tunnels && r.Data.Tunnels->at("x") && r.Data.Tunnels->at("x")->Protocols);
         EXPECT_EQ(r.Data.Tunnels->at("x")->Protocols->at("tcp"), "1");
         EXPECT_EQ(r.Data.Tunnels->at("x")->RemotePort, 65535);
       }},
      {"the last of several keys for one field wins",
       R"({"data":{"ServerAddr":"first:1","SERVERADDR":"second:2"}})",
       [](const AuthRespon& r) { EXPECT_EQ(r.Data.ServerAddr, "second:2"); }},
      {"unknown keys are ignored, whatever they hold",
       R"({"success":true,"extra":{"deep":[1,{"a":null}]},"data":{"Other":"x","UserId":5}})",
       [](const AuthRespon& r) {
         EXPECT_TRUE(r.Success);
         EXPECT_EQ(r.Data.UserId, 5u);
       }},
      {"nulls leave the zero values",
       R"({"success":null,"errorCode":null,"msg":null,"data":{"ServerAddr":null,"UserId":null,
           "Tunnels":null,"Version":null}})",
       [](const AuthRespon& r) {
         EXPECT_FALSE(r.Success);
         EXPECT_EQ(r.ErrorCode, 0);
         EXPECT_EQ(r.Msg, "");
         EXPECT_EQ(r.Data.ServerAddr, "");
         EXPECT_EQ(r.Data.UserId, 0u);
         EXPECT_FALSE(r.Data.Tunnels);
       }},
      {"a null data object",
       R"({"success":true,"data":null})",
       [](const AuthRespon& r) {
         EXPECT_TRUE(r.Success);
         EXPECT_EQ(r.Data.ServerAddr, "");
       }},
      {"an empty data object",
       R"({"success":true,"data":{}})",
       [](const AuthRespon& r) {
         EXPECT_TRUE(r.Success);
         EXPECT_EQ(r.Data.ServerAddr, "");
         EXPECT_EQ(r.Data.InspectAddr, "");
         EXPECT_EQ(r.Data.Version, "");
         EXPECT_FALSE(r.Data.Tunnels);
       }},
      {"a tunnel name without a tunnel, and one without protocols",
       R"({"data":{"Tunnels":{"gone":null,"bare":{"Protocols":null}}}})",
       [](const AuthRespon& r) {
         ASSERT_TRUE(r.Data.Tunnels);
         ASSERT_EQ(r.Data.Tunnels->size(), 2u);
         EXPECT_EQ(r.Data.Tunnels->at("gone"), nullptr);
         ASSERT_NE(r.Data.Tunnels->at("bare"), nullptr);
         EXPECT_FALSE(r.Data.Tunnels->at("bare")->Protocols);
       }},
      {"a refusal",
       R"({"success":false,"errorCode":7,"msg":"账户已停用"})",
       [](const AuthRespon& r) {
         EXPECT_FALSE(r.Success);
         EXPECT_EQ(r.ErrorCode, 7);
         EXPECT_EQ(r.Msg, "账户已停用");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto respon = decodeAuthRespon(c.body);
    ASSERT_TRUE(respon) << respon.error().Message();
    c.check(*respon);
  }
}

TEST(authDecode, RejectedAnswers) {
  struct Case {
    std::string_view body;
    std::string_view errorPart;  // a part of the error that names what was wrong
  };
  const Case cases[] = {
      {"<html>Bad Gateway</html>", "invalid character '<' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {R"({"success":true,"data":{"ServerAddr":"a:1")", "unexpected end of JSON input"},
      {"[]", "cannot unmarshal array into Go value of type AuthRespon"},
      {R"({"success":true,"data":{"UserId":"42"}})", "UserId of type uint32"},
      {R"({"data":{"UserId":-1}})", "number -1 into"},
      {R"({"data":{"UserId":4294967296}})", "UserId of type uint32"},
      {R"({"data":{"UserId":1.0}})", "number 1.0 into"},
      {R"({"data":{"UserLevel":256}})", "UserLevel of type uint8"},
      {R"({"data":{"UserExpire":9223372036854775808}})", "UserExpire of type int64"},
      {R"({"success":"true"})", "success of type bool"},
      {R"({"errorCode":"7"})", "errorCode of type int64"},
      {R"({"msg":7})", "msg of type string"},
      {R"({"data":[]})", "of type AuthData"},
      {R"({"data":{"Tunnels":[]}})", "Tunnels of type map[string]*TunnelConfiguration"},
      {R"({"data":{"Tunnels":{"w":"x"}}})", "Tunnels of type TunnelConfiguration"},
      {R"({"data":{"Tunnels":{"w":{"Protocols":{"http":80}}}}})", "Protocols of type string"},
      {R"({"data":{"Tunnels":{"w":{"RemotePort":65536}}}})", "RemotePort of type uint16"},
      // A wrong value fails the whole answer, even with the good fields around it.
      {R"({"success":true,"data":{"ServerAddr":"a:1","UserId":"1","Version":"v"}})", "UserId"},
      {R"({"success":true,"data":{"Tunnels":{"w":{"Https":"yes"}}}})", "Https of type bool"},
  };
  for (const Case& c : cases) {
    const auto respon = decodeAuthRespon(c.body);
    ASSERT_FALSE(respon) << c.body;
    EXPECT_NE(respon.error().Message().find(c.errorPart), std::string::npos)
        << c.body << "\n  error: " << respon.error().Message();
  }
}

// ---- AuthRun ---------------------------------------------------------------------------------

// Scripted attempts and recorded sleeps; standard output is captured for the retry lines.
class authRun : public ::testing::Test {
 protected:
  AuthRunner Runner() {
    return {.attempt =
                [this](const Configuration&) {
                  ++attempts_;
                  auto next = std::move(script_.front());
                  if (script_.size() > 1) script_.pop_front();
                  return next;
                },
            .sleep = [this](seconds wait) { sleeps_.push_back(wait.count()); }};
  }

  void FailTimes(int n) {
    for (int i = 0; i < n; ++i) {
      script_.push_back(std::unexpected(util::Error("internal error: connection refused")));
    }
  }
  void Answer(std::string_view body) {
    auto respon = decodeAuthRespon(body);
    ASSERT_TRUE(respon) << respon.error().Message();
    script_.push_back(std::move(*respon));
  }

  std::deque<std::expected<AuthRespon, util::Error>> script_;
  int attempts_ = 0;
  std::vector<std::int64_t> sleeps_;
};

TEST_F(authRun, RetriesWithWaitsThatDoubleUpTo30Seconds) {
  FailTimes(8);
  Answer(R"({"success":true,"data":{"ServerAddr":"s:1"}})");
  Configuration config;
  log::testing::CapturedFd out(STDOUT_FILENO);
  AuthRun(config, Runner());

  EXPECT_EQ(attempts_, 9);
  EXPECT_EQ(sleeps_, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  std::string want;
  for (const auto wait : sleeps_) {
    want += "连接认证服务器错误 " + std::to_string(wait) + " 秒后重试...\n";
  }
  EXPECT_EQ(out.Text(), want);
  EXPECT_EQ(config.ServerAddr, "s:1");
}

TEST_F(authRun, EachRetryLineFollowsTheLogLineOfItsFailureOnStandardOutput) {
  FailTimes(3);
  Answer(R"({"success":true,"data":{"ServerAddr":"s:1"}})");
  AuthRunner runner = Runner();
  // As netAuth does: the failure is logged, then handed back.
  runner.attempt = [scripted = runner.attempt](const Configuration& config) {
    auto answer = scripted(config);
    if (!answer) log::Error("认证服务器错误:%v", answer.error());
    return answer;
  };
  Configuration config;
  std::string text;
  {
    log::testing::CapturedFd out(STDOUT_FILENO);
    log::LogTo("stdout", "DEBUG");
    AuthRun(config, runner);
    log::LogTo("none", "DEBUG");
    text = out.Text();
  }
  std::vector<std::string> kinds;
  for (std::size_t begin = 0, end; begin < text.size(); begin = end + 1) {
    end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    if (line.find("[EROR] 认证服务器错误:") != std::string_view::npos) kinds.push_back("log");
    if (line.starts_with("连接认证服务器错误 ")) kinds.push_back("retry");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"log", "retry", "log", "retry", "log", "retry"}))
      << text;
}

TEST_F(authRun, SuccessFillsTheConfigurationAndTheServerVersion) {
  Answer(R"({"success":true,"data":{"ServerAddr":"srv:4443","InspectAddr":"disabled",
             "UserId":42,"UserLevel":3,"UserExpire":-1,"ServerType":"e2e","Version":"2.4.0",
             "Tunnels":{"web":{"Subdomain":"demo","Protocols":{"http":"80"}},"gone":null}}})");
  Configuration config;
  config.AuthToken = "a";
  config.ClientToken = "c";
  config.HttpProxy = "http://p:3128";
  log::testing::CapturedFd out(STDOUT_FILENO);
  AuthRun(config, Runner());

  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(config.ServerAddr, "srv:4443");
  EXPECT_EQ(config.InspectAddr, "disabled");
  EXPECT_EQ(config.UserId, 42u);
  EXPECT_EQ(config.UserLevel, 3u);
  EXPECT_EQ(config.UserExpire, -1);
  EXPECT_EQ(config.ServerType, "e2e");
  ASSERT_TRUE(config.Tunnels);
  ASSERT_EQ(config.Tunnels->size(), 2u);
  EXPECT_EQ(config.Tunnels->at("gone"), nullptr);
  ASSERT_TRUE(config.Tunnels->at("web") && config.Tunnels->at("web")->Protocols);
  EXPECT_EQ(config.Tunnels->at("web")->Subdomain, "demo");
  EXPECT_EQ(config.Tunnels->at("web")->Protocols->at("http"), "80");
  EXPECT_EQ(ServerVersion(), "2.4.0");
  // What start-up put there stays.
  EXPECT_EQ(config.AuthToken, "a");
  EXPECT_EQ(config.ClientToken, "c");
  EXPECT_EQ(config.HttpProxy, "http://p:3128");
}

TEST_F(authRun, EmptyDataIsCopiedAsItStandsSoTheDefaultsApply) {
  SetServerVersion("from an earlier login");
  Answer(R"({"success":true,"data":{}})");
  Configuration config;
  config.ServerAddr = "stale:1";
  config.InspectAddr = "stale:2";
  config.Tunnels.emplace();
  config.UserId = 5;
  log::testing::CapturedFd out(STDOUT_FILENO);
  AuthRun(config, Runner());

  EXPECT_EQ(config.ServerAddr, "");
  EXPECT_EQ(config.InspectAddr, "");
  EXPECT_FALSE(config.Tunnels);
  EXPECT_EQ(config.UserId, 0u);
  EXPECT_EQ(ServerVersion(), "");

  ASSERT_FALSE(LoadConfiguration(config, Options{}));
  EXPECT_EQ(config.ServerAddr, std::string(settings::kServerHost) + ":4443");
  EXPECT_EQ(config.InspectAddr, "127.0.0.1:4040");
}

TEST_F(authRun, RefusalPrintsTheTextAndEndsWithStatus1WithoutRetrying) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child is started by this process, so both name the file after this process.
  const auto outPath = [](pid_t testProcess) {
    return ::testing::TempDir() + "kelvo-auth-refusal-" + std::to_string(testProcess);
  };
  Answer(R"({"success":false,"errorCode":7,"msg":"账户已停用","data":{"ServerAddr":"x:1"}})");
  FailTimes(1);  // a second attempt would fail and print a retry line
  Configuration config;
  EXPECT_EXIT(
      {
        std::fflush(stdout);  // the child's own earlier output stays out of the file
        const int fd = ::open(outPath(::getppid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        AuthRun(config, Runner());
      },
      ::testing::ExitedWithCode(1), "");
  const std::string path = outPath(::getpid());
  EXPECT_EQ(log::testing::ReadFile(path), "认证错误 请登录 " + std::string(settings::kWebSite) +
                                              " 查看相关信息 : errorCode :7 Msg:账户已停用 \n\n");
  std::remove(path.c_str());
}

// ---- netAuth ---------------------------------------------------------------------------------

using authAttempt = log::testing::LogTest;

// A proxy that cannot be used fails the attempt before anything is sent, so this needs no
// network. The log line and the error must not show the proxy's password or the tokens.
TEST_F(authAttempt, UnusableProxyFailsTheAttemptWithALogLine) {
  struct Case {
    std::string_view proxy;
    std::string_view reason;
  };
  const Case cases[] = {
      {"http://alice:s3cret@[::1", "the proxy URL does not parse: missing ']' in host"},
      {"socks5://alice:s3cret@127.0.0.1:1080",
       R"(the proxy URL's scheme "socks5" is neither http nor https)"},
  };
  for (const Case& c : cases) {
    const std::string logPath = dir_.File("kelvo.log");
    log::LogTo(logPath, "DEBUG");
    Configuration config;
    config.AuthToken = "auth-token-value";
    config.ClientToken = "client-token-value";
    config.HttpProxy = c.proxy;

    const auto result = netAuth(config);
    FlushAll();

    const std::string failure =
        "Post \"https://" + std::string(settings::kAuthHost) + "/auth\": " + std::string(c.reason);
    ASSERT_FALSE(result) << c.proxy;
    EXPECT_EQ(result.error().Message(), "internal error: " + failure);
    const auto lines = log::testing::ReadLines(logPath);
    ASSERT_EQ(lines.size(), 1u) << c.proxy;
    const auto line = log::testing::ParseFileLine(lines[0]);
    ASSERT_TRUE(line) << lines[0];
    EXPECT_EQ(line->abbreviation, "EROR");
    EXPECT_EQ(line->message, "认证服务器错误:" + failure);
    for (const std::string_view secret :
         {std::string_view("s3cret"), std::string_view("auth-token-value"),
          std::string_view("client-token-value"), settings::kAppToken}) {
      EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace kelvo::client
