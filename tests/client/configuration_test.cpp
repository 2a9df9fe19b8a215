/*
 * Checks how a configuration is validated and normalized: normalizeAddress and validateProtocol on
 * their own, then LoadConfiguration, whose results show the same rules. LoadConfiguration changes
 * the Configuration in place and stops with an error, so the tests look at the message and also at
 * which fields were already rewritten. The inspector address comes before the server address, and
 * a tunnel's address before its protocol. LogTo is copied from the options only when the load
 * succeeds.
 */
#include "client/configuration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvo/build_settings.hpp"

using kelvo::client::Configuration;
using kelvo::client::LoadConfiguration;
using kelvo::client::normalizeAddress;
using kelvo::client::Options;
using kelvo::client::TunnelConfiguration;
using kelvo::client::validateProtocol;

namespace {

TEST(NormalizeAddress, Normalizes) {
  const std::pair<std::string, std::string> cases[] = {
      {"4040", "127.0.0.1:4040"},
      {"+80", "127.0.0.1:+80"},
      {"-1", "127.0.0.1:-1"},
      {"0", "127.0.0.1:0"},
      {"9223372036854775807", "127.0.0.1:9223372036854775807"},
      {"-9223372036854775808", "127.0.0.1:-9223372036854775808"},
      {":8080", "127.0.0.1:8080"},
      {"localhost:8080", "localhost:8080"},
      {"host:abc", "host:abc"},
      {"host:", "host:"},
      {":", "127.0.0.1:"},
      {"[::1]:80", "[::1]:80"},  // an IPv6 host keeps its brackets, so it can be dialled
      {"[]:80", "127.0.0.1:80"},
      {"0.0.0.0:4040", "0.0.0.0:4040"},
  };
  for (const auto& [address, want] : cases) {
    const auto got = normalizeAddress(address, "x");
    ASSERT_TRUE(got) << address << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << address;
  }
}

TEST(NormalizeAddress, ErrorsNameLabelAddressAndReason) {
  // Text that isn't a bare number must hold a host and a port. "12a" and " 80" aren't numbers and
  // have no colon, so the port is missing; "::1" has colons but no brackets to tell host from
  // port.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com",
       "Invalid address lbl 'example.com': address example.com: missing port in address"},
      {"", "Invalid address lbl '': address : missing port in address"},
      {"Disabled", "Invalid address lbl 'Disabled': address Disabled: missing port in address"},
      // Past the 64-bit range a number is no longer a bare port.
      {"9223372036854775808",
       "Invalid address lbl '9223372036854775808': address 9223372036854775808: missing port in "
       "address"},
      {"+-1", "Invalid address lbl '+-1': address +-1: missing port in address"},
      {"12a", "Invalid address lbl '12a': address 12a: missing port in address"},
      {" 80", "Invalid address lbl ' 80': address  80: missing port in address"},
      {"::1", "Invalid address lbl '::1': address ::1: too many colons in address"},
      {"[::1]", "Invalid address lbl '[::1]': address [::1]: missing port in address"},
      {"[::1:80", "Invalid address lbl '[::1:80': address [::1:80: missing ']' in address"},
      {"localhost%lo0:80",
       "Invalid address lbl 'localhost%lo0:80': address localhost%lo0:80: missing brackets in "
       "address"},
      {"foo]bar:baz",
       "Invalid address lbl 'foo]bar:baz': address foo]bar:baz: unexpected ']' in address"},
      {"a[b:1", "Invalid address lbl 'a[b:1': address a[b:1: unexpected '[' in address"},
  };
  for (const auto& [address, want] : cases) {
    const auto got = normalizeAddress(address, "lbl");
    ASSERT_FALSE(got) << address;
    // The address appears twice in the message, unchanged, so " 80" leaves two blanks after the
    // second "address".
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(ValidateProtocol, AcceptsExactlyTheKnownNames) {
  // The result is an optional error, so false means that the name was accepted.
  for (const std::string name : {"http", "https", "http+https", "tcp", "udp"}) {
    EXPECT_FALSE(validateProtocol(name, "l")) << name;
  }
  // Names are compared exactly: other case, swapped parts or a trailing blank are refused.
  for (const std::string name : {"tls", "HTTP", "ftp", "", "https+http", "http "}) {
    const auto err = validateProtocol(name, "l");
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->Message(), "Invalid protocol for l: " + name);
  }
}

// An empty map passed in here still counts as present, unlike the Protocols of a fresh
// TunnelConfiguration that was never assigned.
std::shared_ptr<TunnelConfiguration> tunnel(std::map<std::string, std::string> protocols) {
  auto t = std::make_shared<TunnelConfiguration>();
  t->Protocols = std::move(protocols);
  return t;
}

class LoadConfigurationTest : public ::testing::Test {
 protected:
  Configuration config;
  Options options;

  // Starts every test from valid addresses, so a test that spoils one field gets that field's
  // error. LogTo and options.logto differ, which makes it visible whether the copy took place.
  void SetUp() override {
    config.ServerAddr = "server:4443";
    config.InspectAddr = "127.0.0.1:4040";
    config.LogTo = "before";
    options.logto = "stdout";
  }

  // The error's message, or "" on success.
  std::string load() {
    // Works on the fixture's own config, so a second call in the same test starts from what the
    // first one left there.
    const auto err = LoadConfiguration(config, options);
    return err ? err->Message() : "";
  }
};

TEST_F(LoadConfigurationTest, DefaultsAndCopiesLogTo) {
  config.ServerAddr.clear();
  config.InspectAddr.clear();
  EXPECT_EQ(load(), "");
  EXPECT_EQ(config.ServerAddr, std::string(kelvo::settings::kServerHost) + ":4443");
  EXPECT_EQ(config.InspectAddr, "127.0.0.1:4040");
  EXPECT_EQ(config.LogTo, "stdout");
  EXPECT_FALSE(config.Tunnels) << "an absent map stays absent";
}

TEST_F(LoadConfigurationTest, NormalizesBothAddresses) {
  config.ServerAddr = ":443";
  config.InspectAddr = "4041";
  EXPECT_EQ(load(), "");
  EXPECT_EQ(config.ServerAddr, "127.0.0.1:443");
  EXPECT_EQ(config.InspectAddr, "127.0.0.1:4041");
}

TEST_F(LoadConfigurationTest, DisabledInspectorIsKeptButOnlyInThatSpelling) {
  // Only the exact word "disabled" skips the address rules; "Disabled" is read as an address and
  // fails for want of a port.
  config.InspectAddr = "disabled";
  EXPECT_EQ(load(), "");
  EXPECT_EQ(config.InspectAddr, "disabled");

  config.InspectAddr = "Disabled";
  EXPECT_EQ(load(),
            "Invalid address inspect_addr 'Disabled': address Disabled: missing port in address");
}

TEST_F(LoadConfigurationTest, AddressErrorsLeaveLogTo) {
  config.ServerAddr = "tunnel.example";
  EXPECT_EQ(load(),
            "Invalid address server_addr 'tunnel.example': address tunnel.example: missing port in "
            "address");
  EXPECT_EQ(config.LogTo, "before");
  EXPECT_EQ(config.InspectAddr, "127.0.0.1:4040") << "checked first";

  // The inspector address is checked before the server address.
  config.InspectAddr = "bad";
  EXPECT_EQ(load(), "Invalid address inspect_addr 'bad': address bad: missing port in address");
}

TEST_F(LoadConfigurationTest, NormalizesTunnelAddresses) {
  // The tunnel map is optional, so it has to be created before entries can be added.
  config.Tunnels.emplace();
  (*config.Tunnels)["web"] = tunnel({{"http", "80"}, {"https", "localhost:8443"}});
  (*config.Tunnels)["db"] = tunnel({{"tcp", ":5432"}, {"udp", "[::1]:53"}});
  EXPECT_EQ(load(), "");
  EXPECT_EQ(
      config.Tunnels->at("web")->Protocols,
      (std::map<std::string, std::string>{{"http", "127.0.0.1:80"}, {"https", "localhost:8443"}}));
  EXPECT_EQ(config.Tunnels->at("db")->Protocols,
            (std::map<std::string, std::string>{{"tcp", "127.0.0.1:5432"}, {"udp", "[::1]:53"}}));
  EXPECT_EQ(config.LogTo, "stdout");
}

TEST_F(LoadConfigurationTest, EmptyTunnelMapPasses) {
  // A map that is present but has no tunnels is valid, whereas a tunnel without protocols is an
  // error.
  config.Tunnels.emplace();
  EXPECT_EQ(load(), "");
  EXPECT_TRUE(config.Tunnels && config.Tunnels->empty());
  EXPECT_EQ(config.LogTo, "stdout");
}

TEST_F(LoadConfigurationTest, TunnelsWithoutProtocols) {
  const std::string want = "Tunnel web does not specify any protocols to tunnel.";
  auto withoutProtocols = std::make_shared<TunnelConfiguration>();
  // A null tunnel, an absent protocol map and an empty one must all give the same message. The map
  // and LogTo are set anew each round, so no round sees the one before.
  for (const auto& t : {std::shared_ptr<TunnelConfiguration>(), withoutProtocols, tunnel({})}) {
    config.Tunnels.emplace();
    (*config.Tunnels)["web"] = t;
    config.LogTo = "before";
    EXPECT_EQ(load(), want);
    EXPECT_EQ(config.LogTo, "before");
  }
}

TEST_F(LoadConfigurationTest, UnknownProtocolFailsAfterItsAddressIsNormalized) {
  config.Tunnels.emplace();
  (*config.Tunnels)["web"] = tunnel({{"ftp", "21"}});
  // The label is "for tunnel web[ftp]" and the protocol message puts its own "for" in front, hence
  // the doubled word; the address message uses the label without one.
  EXPECT_EQ(load(), "Invalid protocol for for tunnel web[ftp]: ftp");
  EXPECT_EQ(config.Tunnels->at("web")->Protocols->at("ftp"), "127.0.0.1:21");
  EXPECT_EQ(config.LogTo, "before");
}

TEST_F(LoadConfigurationTest, BadTunnelAddressLeavesTheEntryEmpty) {
  config.Tunnels.emplace();
  (*config.Tunnels)["web"] = tunnel({{"http", "nowhere"}, {"tcp", "22"}});
  EXPECT_EQ(
      load(),
      "Invalid address for tunnel web[http] 'nowhere': address nowhere: missing port in address");
  // The failed entry keeps its key but loses the text "nowhere", so after an error the map no
  // longer shows what was configured.
  EXPECT_EQ(config.Tunnels->at("web")->Protocols->at("http"), "");
  EXPECT_EQ(config.LogTo, "before");
}

TEST_F(LoadConfigurationTest, OtherTunnelFieldsAreCarried) {
  // One valid protocol lets the load run to its end, so the other fields are compared after a
  // complete pass.
  auto t = tunnel({{"tcp", "22"}});
  t->Subdomain = "sub";
  t->Hostname = "h.example";
  t->HttpAuth = "u:p";
  t->RemotePort = 2222;
  t->TunnelId = 7;
  t->Https = true;
  config.Tunnels.emplace();
  (*config.Tunnels)["ssh"] = t;
  EXPECT_EQ(load(), "");
  const auto& got = *config.Tunnels->at("ssh");
  EXPECT_EQ(got.Subdomain, "sub");
  EXPECT_EQ(got.Hostname, "h.example");
  EXPECT_EQ(got.HttpAuth, "u:p");
  EXPECT_EQ(got.RemotePort, 2222);
  EXPECT_EQ(got.TunnelId, 7u);
  EXPECT_TRUE(got.Https);
}

}  // namespace
