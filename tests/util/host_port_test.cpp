/*
 * Pins how an address is split into host and port, which reason is given when it cannot be, and
 * how the two are joined again. Splitting drops the brackets around a host and joining adds them
 * when the host holds a colon, so the last test can send hosts through both and expect them back
 * unchanged. The port is treated as text: "abc" and an empty port are accepted.
 */
#include "util/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

using kelvo::util::JoinHostPort;
using kelvo::util::SplitHostPort;

namespace {

struct SplitCase {
  std::string input;
  std::string host;
  std::string port;
};

TEST(SplitHostPort, Splits) {
  const SplitCase cases[] = {
      {"localhost:80", "localhost", "80"},
      {":8080", "", "8080"},
      {"host:", "host", ""},
      {":", "", ""},
      {"host:abc", "host", "abc"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {"[]:1", "", "1"},
      {"[localhost]:1", "localhost", "1"},
      {"中文.example:9", "中文.example", "9"},
  };
  for (const auto& c : cases) {
    const auto got = SplitHostPort(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.host) << c.input;
    EXPECT_EQ(got->second, c.port) << c.input;
  }
}

// Several inputs break more than one rule, and the table fixes which reason wins. In "[::1]:80:90"
// a colon follows the bracket but is not the last one, so there are too many; in "[::1]x:80" none
// follows it, so the port counts as missing.
TEST(SplitHostPort, ReasonsInTheirOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost", "missing port in address"},
      {"", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"[::1", "missing ']' in address"},
      {"[::1:80", "missing ']' in address"},
      {"[::1]:80:90", "too many colons in address"},
      {"::1", "too many colons in address"},
      {"a:b:c", "too many colons in address"},
      {"localhost%lo0:80", "missing brackets in address"},
      {"a:b%c:d", "too many colons in address"},  // colons are checked before the zone
      {"[a[b]:80", "unexpected '[' in address"},
      {"a[b:80", "unexpected '[' in address"},
      {"[a]]:80", "missing port in address"},  // the first ']' decides: no colon right after it
      {"[a]:8]0", "unexpected ']' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
      {"foo%]bar:baz", "missing brackets in address"},
  };
  for (const auto& [input, reason] : cases) {
    const auto got = SplitHostPort(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().Message(), "address " + input + ": " + reason);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("localhost", "80"), "localhost:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  for (const std::string host : {"example.com", "::1", "fe80::1%eth0"}) {
    const auto back = SplitHostPort(JoinHostPort(host, "7"));
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->first, host);
    EXPECT_EQ(back->second, "7");
  }
}

}  // namespace
