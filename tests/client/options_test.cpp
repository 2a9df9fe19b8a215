#include "client/options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using kelvo::client::LoadOptsFromFile;
using kelvo::client::Options;
using kelvo::client::OptionsSource;

namespace {

class OptionsFile : public ::testing::Test {
 protected:
  // The test name in the path gives each test its own directory; gtest builds the fixture while
  // that test is current, so the name is available here.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kelvo-options-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::map<std::string, std::string> env;

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A null `content` writes nothing, which leaves the file missing as long as no earlier load() in
  // the same test wrote it. Later calls overwrite it.
  kelvo::client::LoadedOptions load(const std::string* content) {
    const auto path = dir / "config.ini";
    if (content) std::ofstream(path, std::ios::binary) << *content;
    OptionsSource source;
    source.path = path.string();
    // Looks in the fixture's map when called, so `env` has to be set before load().
    source.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return LoadOptsFromFile(source);
  }
  // String literals land here, as they convert to std::string but not to a pointer to one; nullptr
  // picks the other overload.
  kelvo::client::LoadedOptions load(const std::string& content) { return load(&content); }
};

TEST_F(OptionsFile, MissingFileGivesDefaultsAndIgnoresTheEnvironment) {
  env["http_proxy"] = "http://proxy:3128";
  const auto got = load(nullptr);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.options.logto, "none");
  EXPECT_EQ(got.options.loglevel, "DEBUG");
  EXPECT_EQ(got.options.authtoken, "");
  EXPECT_EQ(got.options.httpProxy, "");
}

TEST_F(OptionsFile, ReadsTheDefaultSectionWithFallback) {
  const auto got = load(
      "authtoken = early\n"
      "[default]\n"
      "logto = stdout\n"
      "loglevel = INFO ; remark\n"
      "clienttoken = c;x\n"
      "[other]\n"
      "authtoken = ignored\n");
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.options.authtoken, "early") << "found through DEFAULT";
  EXPECT_EQ(got.options.logto, "stdout");
  EXPECT_EQ(got.options.loglevel, "INFO");
  EXPECT_EQ(got.options.clienttoken, "c;x");
}

TEST_F(OptionsFile, EmptyValuesKeepDefaults) {
  const auto got = load("[default]\nlogto =\nloglevel = %(missing)s\n");
  EXPECT_EQ(got.options.logto, "none");
  EXPECT_EQ(got.options.loglevel, "DEBUG") << "an unreadable value leaves the default";
}

TEST_F(OptionsFile, UnparsableFileIsIgnoredWhole) {
  // This scheme would be refused if it were read, so the missing error also shows that the
  // variable was left alone.
  env["http_proxy"] = "ftp://nope";
  const auto got = load("[default]\nauthtoken = abc\njustaword\n");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.options.authtoken, "");
  EXPECT_EQ(got.options.httpProxy, "") << "the environment is not read either";
}

TEST_F(OptionsFile, ProxyFromFileThenEnvironment) {
  env["http_proxy"] = "http://env:1";
  // Both sources are set here, and the file wins; the next load has no http_proxy option and falls
  // back to the variable.
  EXPECT_EQ(load("[default]\nhttp_proxy = https://file:2\n").options.httpProxy, "https://file:2");
  EXPECT_EQ(load("[default]\nauthtoken = a\n").options.httpProxy, "http://env:1");
  env.clear();
  env["HTTP_PROXY"] = "http://upper:1";
  EXPECT_EQ(load("[default]\n").options.httpProxy, "") << "only the lower-case name is read";
}

TEST_F(OptionsFile, ProxyErrors) {
  struct Case {
    std::string proxy;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"localhost:3128", "代理服务器只能是http://或者https://开头. 您设置的是 localhost://"},
      {"socks5://p:1080", "代理服务器只能是http://或者https://开头. 您设置的是 socks5://"},
      {"://p", "parse ://p: missing protocol scheme"},
      // The proxy's password never reaches the message.
      {"http://u:Pa55word@[::1", "parse http://u:xxxxx@[::1: missing ']' in host"},
      {"http://u:Pa55word@h:x#f", "parse http://u:xxxxx@h:x: invalid port \":x\" after host"},
      {"http://u:Pa/55?w#rd@h:x", "parse http://u:xxxxx@h:x: invalid port \"xxxxx\" after host"},
      {"http://u:%zPa@h", "parse http://u:xxxxx@h: invalid URL escape \"xxxxx\""},
  };
  for (const auto& c : cases) {
    env["http_proxy"] = c.proxy;
    const auto got = load("[default]\n");
    ASSERT_TRUE(got.error) << c.proxy;
    EXPECT_EQ(got.error->Message(), c.message);
    EXPECT_EQ(got.error->Message().find("Pa"), std::string::npos) << c.message;
    EXPECT_EQ(got.options.httpProxy, c.proxy) << "the options come back with the error";
  }
  env["http_proxy"] = "HTTPS://p:1";
  EXPECT_FALSE(load("[default]\n").error) << "the scheme is case-insensitive";
}

TEST_F(OptionsFile, CaptureMemoryIsAByteCountOrAnError) {
  EXPECT_EQ(load("[default]\n").options.captureMemory, kelvo::proto::kDefaultCaptureBudget);
  EXPECT_EQ(load("[default]\ncapture_memory =\n").options.captureMemory,
            kelvo::proto::kDefaultCaptureBudget);
  EXPECT_EQ(load("[default]\ncapture_memory = 16MiB\n").options.captureMemory, 16u << 20);
  const auto bad = load("[default]\ncapture_memory = lots\n");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(), "capture_memory in " + (dir / "config.ini").string() +
                                      ": not a byte count: \"lots\"");
}

TEST_F(OptionsFile, MaxWaitingProxies) {
  EXPECT_EQ(load("[default]\n").options.maxWaitingProxies, 256u);
  EXPECT_EQ(load("[default]\nmax_waiting_proxies = 12\n").options.maxWaitingProxies, 12u);
  for (const std::string bad : {"0", "-3", "12x", "many", "99999999999999999999999"}) {
    const auto got = load("[default]\nmax_waiting_proxies = " + bad + "\n");
    ASSERT_TRUE(got.error) << bad;
    EXPECT_EQ(got.error->Message(),
              "max_waiting_proxies must be a whole number from 1 up, not \"" + bad + "\"");
  }
}

}  // namespace
