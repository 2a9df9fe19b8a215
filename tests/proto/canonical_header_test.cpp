#include "proto/canonical_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo::proto::CanonicalHeaderKey;

TEST(CanonicalHeaderKey, Names) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"x--y", "X--Y"},
      {"-leading", "-Leading"},
      {"x_y.z", "X_y.z"},
      {"", ""},
      // Not tokens: left as they came, so they never pass for a real header.
      {"bad name", "bad name"},
      {"x-caf\xC3\xA9", "x-caf\xC3\xA9"},
      {"host:", "host:"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.name), c.want) << c.name;
}

}  // namespace
