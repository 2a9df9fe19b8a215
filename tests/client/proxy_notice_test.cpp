#include "client/proxy_notice.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::client {
namespace {

TEST(ProxyNotice, NamesTheProxyWithoutCredentialsOrSaysWhyThereIsNone) {
  struct Case {
    const char* name;
    std::string proxy;
    std::optional<std::string> environment;
    std::string want;
  };
  const Case cases[] = {
      {"none at all", "", std::nullopt, "No proxy for the login and the tunnel server"},
      {"the variable is empty", "", "", "No proxy for the login and the tunnel server"},
      {"the variable is set but no config.ini was read", "", "http://127.0.0.1:3128",
       "No proxy for the login and the tunnel server: the environment variable http_proxy is "
       "read only when /opt/kelvo/config.ini exists and is readable"},
      {"a plain proxy", "http://127.0.0.1:3128", std::nullopt,
       "Proxy for the login and the tunnel server: http://127.0.0.1:3128"},
      {"credentials stay out", "https://alice:s3cret@proxy.example:8443", std::nullopt,
       "Proxy for the login and the tunnel server: https://proxy.example:8443 (with credentials)"},
      {"a user name alone", "http://alice@[::1]:3128", "http://other:1",
       "Proxy for the login and the tunnel server: http://[::1]:3128 (with credentials)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyNotice(c.proxy, c.environment, "/opt/kelvo/config.ini"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::client
