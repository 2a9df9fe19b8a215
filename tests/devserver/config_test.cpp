// Loading and checking the devserver's configuration file.
#include "devserver/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/log/test_support.hpp"

namespace kelvo::devserver {
namespace {

// Writes configuration text to a file in the test's directory, loads it, and compares the
// resulting fields or the error message. Good files are checked field by field, and two tables of
// small files hold what must be refused and what must still be accepted, so a rule about clashes
// is pinned from both sides. The last test skips the file and looks up accounts in a Config built
// in memory. Several expectations rest on the default listener ports and on the example file in
// the source tree, so changing those means changing this code too.
class ConfigTest : public log::testing::LogTest {
 protected:
  std::expected<Config, util::Error> Load(const std::string& json) {
    const std::string path = dir_.File("config.json");
    log::testing::WriteFile(path, json);
    return LoadConfig(path);
  }
};

// One account holding the given tunnels (a JSON array's elements).
std::string WithTunnels(const std::string& tunnels) {
  // The account gets no tokens, so it is the trial account. Several tunnels go in as one string
  // with commas between them, and an empty string gives an empty list.
  return R"({"accounts":[{"tunnels":[)" + tunnels + "]}]}";
}

TEST_F(ConfigTest, ReadsEveryKey) {
  // The certificate and key names belong to no file the test creates, so loading must succeed
  // without them being there. The negative user_expire is expected to pass unchanged.
  const auto config = Load(R"({
    "auth_listen": "127.0.0.1:1", "tunnel_listen": "127.0.0.1:2", "admin_listen": "127.0.0.1:3",
    "http_listen": "127.0.0.1:4", "https_listen": "127.0.0.1:5",
    "cert": "c.pem", "key": "k.pem", "app_token": "app", "sign_salt": "salt",
    "server_addr": "tunnel.example:443", "inspect_addr": "disabled", "version": "9.9",
    "proxy_pool": 5,
    "accounts": [{
      "authtoken": "a", "clienttoken": "c", "user_id": 7, "user_level": 3,
      "user_expire": -1, "server_type": "vip",
      "tunnels": [{"name": "db", "protocol": "tcp", "subdomain": "x", "remote_port": 6000,
                   "local": "127.0.0.1:5432"}]}]})");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->authListen, "127.0.0.1:1");
  EXPECT_EQ(config->tunnelListen, "127.0.0.1:2");
  EXPECT_EQ(config->adminListen, "127.0.0.1:3");
  EXPECT_EQ(config->httpListen, "127.0.0.1:4");
  EXPECT_EQ(config->httpsListen, "127.0.0.1:5");
  EXPECT_EQ(config->cert, "c.pem");
  EXPECT_EQ(config->key, "k.pem");
  EXPECT_EQ(config->appToken, "app");
  EXPECT_EQ(config->signSalt, "salt");
  EXPECT_EQ(config->serverAddr, "tunnel.example:443");
  EXPECT_EQ(config->inspectAddr, "disabled");
  EXPECT_EQ(config->version, "9.9");
  EXPECT_EQ(config->proxyPool, 5);
  // Fatal, unlike the checks around it, because the next line indexes the list; the same holds for
  // the tunnels below.
  ASSERT_EQ(config->accounts.size(), 1u);
  const Account& account = config->accounts[0];
  EXPECT_EQ(account.authtoken, "a");
  EXPECT_EQ(account.clienttoken, "c");
  EXPECT_EQ(account.userId, 7u);
  EXPECT_EQ(account.userLevel, 3);
  EXPECT_EQ(account.userExpire, -1);
  EXPECT_EQ(account.serverType, "vip");
  ASSERT_EQ(account.tunnels.size(), 1u);
  const TunnelSpec& tunnel = account.tunnels[0];
  EXPECT_EQ(tunnel.name, "db");
  EXPECT_EQ(tunnel.protocol, "tcp");
  EXPECT_EQ(tunnel.subdomain, "x");
  EXPECT_EQ(tunnel.remotePort, 6000);
  EXPECT_EQ(tunnel.local, "127.0.0.1:5432");
}

TEST_F(ConfigTest, AbsentKeysKeepTheDefaults) {
  const auto config = Load(R"({"accounts":[{"tunnels":[]}]})");
  ASSERT_TRUE(config) << config.error().Message();
  // Comparing with a fresh Config means that a changed default does not break these checks. The
  // server type at the end is the exception, being compared with a literal.
  const Config defaults;
  EXPECT_EQ(config->authListen, defaults.authListen);
  EXPECT_EQ(config->httpsListen, defaults.httpsListen);
  EXPECT_EQ(config->inspectAddr, defaults.inspectAddr);
  EXPECT_EQ(config->version, defaults.version);
  EXPECT_EQ(config->proxyPool, defaults.proxyPool);
  ASSERT_EQ(config->accounts.size(), 1u);
  EXPECT_EQ(config->accounts[0].serverType, "dev");
}

TEST_F(ConfigTest, TheExampleConfigurationLoads) {
  // Finds the example from this source file's path as compiled in: two directories up, then into
  // devserver. The source tree must still be there when the test runs, and if the compiler was
  // given a relative path, the working directory matters as well.
  const auto path =
      std::filesystem::path(__FILE__).parent_path() / "../../devserver/example-config.json";
  const auto config = LoadConfig(path.string());
  ASSERT_TRUE(config) << config.error().Message();
  // Empty tokens select the trial account. Whoever edits the example must keep its two tunnels in
  // this order, the subdomain first and port 9001 second.
  const Account* trial = config->FindAccount("", "");
  ASSERT_NE(trial, nullptr);
  ASSERT_EQ(trial->tunnels.size(), 2u);
  EXPECT_EQ(trial->tunnels[0].subdomain, "demo");
  EXPECT_EQ(trial->tunnels[1].remotePort, 9001);
  const Account* demo = config->FindAccount("demo-token", "");
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(demo->tunnels.size(), 3u);
}

TEST_F(ConfigTest, RefusesBadFiles) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // a part of the message
  };
  // One array element without a comma. The rows that use it append a second tunnel starting with a
  // comma, so this one is seen first and the error names "b" as the newcomer.
  const std::string clashTunnel =
      R"({"name":"a","protocol":"tcp","remote_port":9000,"local":"127.0.0.1:1"})";
  // Some rows clash with defaults they do not spell out: tunnel_listen on 4443 and auth_listen on
  // 4444. Port 70000 is refused while decoding, as it exceeds 65535. A tls tunnel takes a tcp
  // port, hence "tcp port 9000" in the message for a tls newcomer. Tunnel names must differ across
  // all accounts, not just within one.
  const Case cases[] = {
      {"not JSON", "{", "unexpected end of JSON input"},
      {"wrong type", R"({"proxy_pool":"2"})", "cannot unmarshal string"},
      {"port out of range",
       WithTunnels(R"({"name":"a","protocol":"tcp","remote_port":70000,"local":"x:1"})"),
       "cannot unmarshal number 70000"},
      {"accounts not a list", R"({"accounts":{}})", "accounts must be an array"},
      {"tunnels not a list", R"({"accounts":[{"tunnels":"web"}]})", "tunnels must be an array"},
      {"unknown protocol",
       WithTunnels(R"({"name":"g","protocol":"gopher","local":"127.0.0.1:70"})"),
       R"(tunnel "g": unknown protocol "gopher")"},
      {"protocol in capitals",
       WithTunnels(R"({"name":"g","protocol":"TCP","local":"127.0.0.1:70"})"),
       R"(unknown protocol "TCP")"},
      {"missing local", WithTunnels(R"({"name":"d","protocol":"tcp"})"),
       R"(tunnel "d": missing local)"},
      {"local without port", WithTunnels(R"({"name":"d","protocol":"tcp","local":"127.0.0.1"})"),
       "missing port in address"},
      {"http without subdomain",
       WithTunnels(R"({"name":"w","protocol":"http","local":"127.0.0.1:80"})"),
       R"(tunnel "w": http needs a subdomain)"},
      {"https without subdomain",
       WithTunnels(R"({"name":"s","protocol":"https","local":"127.0.0.1:80"})"),
       R"(tunnel "s": https needs a subdomain)"},
      {"one subdomain twice",
       WithTunnels(R"({"name":"a","protocol":"http","subdomain":"x","local":"127.0.0.1:1"},
                      {"name":"b","protocol":"http","subdomain":"x","local":"127.0.0.1:2"})"),
       R"(tunnel "b": http subdomain "x" is used by tunnel "a" already)"},
      {"tcp port twice",
       WithTunnels(clashTunnel +
                   R"(,{"name":"b","protocol":"tcp","remote_port":9000,"local":"127.0.0.1:2"})"),
       R"(tunnel "b": tcp port 9000 is used by tunnel "a" already)"},
      {"tls and tcp on one port",
       WithTunnels(clashTunnel +
                   R"(,{"name":"b","protocol":"tls","remote_port":9000,"local":"127.0.0.1:2"})"),
       R"(tunnel "b": tcp port 9000 is used by tunnel "a" already)"},
      {"udp port twice",
       WithTunnels(R"({"name":"a","protocol":"udp","remote_port":53,"local":"127.0.0.1:1"},
                      {"name":"b","protocol":"udp","remote_port":53,"local":"127.0.0.1:2"})"),
       R"(tunnel "b": udp port 53 is used by tunnel "a" already)"},
      {"tunnel on a listener's port",
       WithTunnels(R"({"name":"a","protocol":"tcp","remote_port":4443,"local":"127.0.0.1:1"})"),
       R"(tunnel "a": tcp port 4443 is used by tunnel_listen already)"},
      {"two listeners on one port", R"({"admin_listen":"127.0.0.1:4444"})",
       "admin_listen: tcp port 4444 is used by auth_listen already"},
      {"listener without port", R"({"http_listen":"8080"})",
       "http_listen: address 8080: missing port in address"},
      {"listener with a named port", R"({"http_listen":"127.0.0.1:http"})",
       R"(http_listen: "http" is not a port number)"},
      {"negative proxy pool", R"({"proxy_pool":-1})", "proxy_pool must not be negative"},
      {"negative thread count", R"({"threads":-2})", "threads must not be negative"},
      {"tunnel name twice",
       R"({"accounts":[
           {"tunnels":[{"name":"a","protocol":"tcp","local":"127.0.0.1:1"}]},
           {"authtoken":"t","tunnels":[{"name":"a","protocol":"udp","local":"127.0.0.1:1"}]}]})",
       R"(tunnel "a": the name is used twice)"},
      {"tunnel without name", WithTunnels(R"({"protocol":"tcp","local":"127.0.0.1:1"})"),
       "a tunnel without a name"},
      {"two trial accounts", R"({"accounts":[{},{}]})",
       "two accounts with empty tokens (the trial account)"},
      {"one authtoken twice", R"({"accounts":[{"authtoken":"t"},{"authtoken":"t"}]})",
       R"(two accounts with authtoken "t")"},
  };
  for (const Case& c : cases) {
    const auto config = Load(c.json);
    // Fatal because the lines below read the error, which a successful load does not have.
    ASSERT_FALSE(config) << c.name;
    EXPECT_NE(config.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << config.error().Message();
    // Whatever the cause, the message has to begin with the file's path, so that the user knows
    // which file to mend.
    EXPECT_TRUE(config.error().Message().starts_with("config " + dir_.File("config.json") + ": "))
        << c.name << ": the message names the file: " << config.error().Message();
  }
}

TEST_F(ConfigTest, AcceptsWhatDoesNotClash) {
  struct Case {
    const char* name;
    std::string json;
  };
  // The counterparts of the clashes above. Port 0 asks for any free port and so can repeat; an
  // absent remote_port is treated the same way. tcp and udp have separate port spaces, and http
  // and https have separate subdomains. Accounts need to differ in just one of the two tokens.
  const Case cases[] = {
      {"ephemeral ports twice",
       WithTunnels(R"({"name":"a","protocol":"tcp","remote_port":0,"local":"127.0.0.1:1"},
                      {"name":"b","protocol":"udp","local":"127.0.0.1:2"},
                      {"name":"c","protocol":"tls","local":"127.0.0.1:3"})")},
      {"tcp and udp on one port",
       WithTunnels(R"({"name":"a","protocol":"tcp","remote_port":53,"local":"127.0.0.1:1"},
                      {"name":"b","protocol":"udp","remote_port":53,"local":"127.0.0.1:2"})")},
      {"http and https on one subdomain",
       WithTunnels(R"({"name":"a","protocol":"http","subdomain":"x","local":"127.0.0.1:1"},
                      {"name":"b","protocol":"https","subdomain":"x","local":"127.0.0.1:2"})")},
      {"listeners on port 0", R"({"auth_listen":"127.0.0.1:0","admin_listen":"127.0.0.1:0"})"},
      {"accounts told apart by either token",
       R"({"accounts":[{},{"authtoken":"t"},{"clienttoken":"t"}]})"},
  };
  for (const Case& c : cases) {
    const auto config = Load(c.json);
    // The error's text is evaluated only when the check fails, so a successful load is not asked
    // for an error.
    EXPECT_TRUE(config) << c.name << ": " << config.error().Message();
  }
}

TEST_F(ConfigTest, MissingFileIsAnError) {
  const auto config = LoadConfig(dir_.File("absent.json"));
  ASSERT_FALSE(config);
  // The whole message is compared here: a file that cannot be opened is reported without the
  // "config" prefix that the refused files get.
  EXPECT_EQ(config.error().Message(),
            "open " + dir_.File("absent.json") + ": No such file or directory");
}

TEST(FindAccountTest, ChoosesByAuthtokenThenClienttokenElseTrial) {
  Config config;
  // Appends one account. The reference from emplace_back is used up before the next call, which
  // may move the list's elements.
  const auto add = [&](const char* authtoken, const char* clienttoken, std::uint32_t userId) {
    Account& account = config.accounts.emplace_back();
    account.authtoken = authtoken;
    account.clienttoken = clienttoken;
    account.userId = userId;
  };
  add("", "", 1);
  add("a", "", 2);
  add("", "c", 3);
  add("a2", "c2", 4);
  struct Case {
    const char* authtoken;
    const char* clienttoken;
    std::uint32_t userId;  // 0: no account
  };
  // A given authtoken decides alone: "a" with "c" finds account 2 although "c" belongs to 3, and
  // "x" with "c" finds nothing instead of falling back to the clienttoken. With no authtoken, "c2"
  // finds account 4 even though that account has an authtoken as well. An unknown "zz" does not
  // lead to the trial account.
  const Case cases[] = {
      {"", "", 1},   {"a", "", 2},   {"a", "c", 2},  {"x", "c", 0},
      {"", "c", 3},  {"", "c2", 4},  {"a2", "", 4},  {"", "zz", 0},
  };
  for (const Case& c : cases) {
    const Account* account = config.FindAccount(c.authtoken, c.clienttoken);
    // A null result is counted as 0, so the accounts added above must have ids from 1 up.
    EXPECT_EQ(account ? account->userId : 0, c.userId)
        << "authtoken " << c.authtoken << ", clienttoken " << c.clienttoken;
  }
  // The remaining accounts 2 and 3 each have one empty token. Two empty tokens must still match
  // neither, since an empty token does not count as a value to search for.
  config.accounts.erase(config.accounts.begin());
  EXPECT_EQ(config.FindAccount("", ""), nullptr) << "no trial account";
}

}  // namespace
}  // namespace kelvo::devserver
