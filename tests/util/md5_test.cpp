/*
 * Hashes four short texts, the empty one included, and compares the results with known digests
 * spelled as 32 lowercase hex digits.
 */
#include "util/md5.hpp"

#include <gtest/gtest.h>

// The digests of RFC 1321's test suite.
TEST(Md5Hex, MatchesTheReferenceDigests) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::util::Md5Hex(c.text), c.hex) << c.text;
}
