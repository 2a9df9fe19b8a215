/*
 * Pins the padded base64 coder in both directions: fixed pairs are encoded and decoded, and longer
 * binary strings make a round trip. A decode result carries an optional error next to its data, so
 * the tests check both. On bad input the data still holds what was decoded before the fault.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvo::util::Base64Decode;
using kelvo::util::Base64Encode;

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:p%40ss", "dXNlcjpwJTQwc3M="},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.plain;
    const auto decoded = Base64Decode(c.encoded);
    EXPECT_FALSE(decoded.error) << c.encoded;
    EXPECT_EQ(decoded.data, c.plain) << c.encoded;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 up to 222 cycle through no
  // padding, two padding signs and one.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string plain = all.substr(0, len);
    const auto decoded = Base64Decode(Base64Encode(plain));
    EXPECT_FALSE(decoded.error);
    EXPECT_EQ(decoded.data, plain) << len;
  }
}

TEST(Base64, SkipsLineBreaks) {
  const auto decoded = Base64Decode("Zm9v\r\nYmFy\n");
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(decoded.data, "foobar");
}

// The offset names the first byte that cannot be right; the bytes of the groups before it are
// kept, and so are those of a padded group followed by garbage.
TEST(Base64, ErrorsNameTheOffset) {
  // An offset can equal the text's length when input ends too early: "AA=" reports 3, where the
  // second padding sign had to follow. An unpadded short group reports its own start instead, so
  // "AAAAAA" gives 4 and keeps three bytes.
  const struct {
    const char* text;
    int offset;
    std::string kept;
  } cases[] = {
      {"!!!!", 0, ""},
      {"====", 0, ""},
      {"x===", 1, ""},
      {"=AAA", 0, ""},
      {"A=AA", 1, ""},
      {"AA=A", 2, ""},
      {"AA==A", 4, std::string(1, '\0')},
      {"AAA=AAAA", 4, std::string(2, '\0')},
      {"AAAAA", 4, std::string(3, '\0')},
      {"AAAAAA", 4, std::string(3, '\0')},
      {"A=", 1, ""},
      {"A==", 1, ""},
      {"AA=", 3, ""},
      {"abc", 0, ""},
      {"AAAAAA=", 7, std::string(3, '\0')},
      {"YWJjZA=====", 8, "abcd"},
      {"A!\n", 1, ""},
      {"A=\n", 1, ""},
  };
  for (const auto& c : cases) {
    const auto decoded = Base64Decode(c.text);
    // ASSERT, because the next line dereferences the optional error.
    ASSERT_TRUE(decoded.error) << c.text;
    EXPECT_EQ(decoded.error->Message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
    EXPECT_EQ(decoded.data, c.kept) << c.text;
  }
}

}  // namespace
