#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::util {
namespace {

struct TrimCase {
  std::string input;
  // What each set leaves of it.
  std::string http;
  std::string line;
  std::string ascii;
};

TEST(TrimSpace, EachSetTrimsItsOwnBytesFromBothEndsOnly) {
  const TrimCase cases[] = {
      {"", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {" \t gzip\t ", "gzip", "gzip", "gzip"},
      {"a b\tc", "a b\tc", "a b\tc", "a b\tc"},
      {" \t ", "", "", ""},
      {"\r\nvalue\r\n", "\r\nvalue\r\n", "value", "value"},
      {" \r\n", "\r\n", "", ""},
      {"\vtext/html\f", "\vtext/html\f", "\vtext/html\f", "text/html"},
      {"\v \f", "\v \f", "\v \f", ""},
      // Bytes of UTF-8 text, a no-break space among them, are never taken for white space.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3),
       std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.input, kHttpSpace), c.http) << ::testing::PrintToString(c.input);
    EXPECT_EQ(TrimSpace(c.input, kLineSpace), c.line) << ::testing::PrintToString(c.input);
    EXPECT_EQ(TrimSpace(c.input, kAsciiSpace), c.ascii) << ::testing::PrintToString(c.input);
  }
}

TEST(TrimSpace, ReturnsAViewIntoTheInput) {
  const std::string value = "  keep-alive ";
  const auto trimmed = TrimSpace(value, kHttpSpace);
  EXPECT_EQ(trimmed.data(), value.data() + 2);
  EXPECT_EQ(trimmed.size(), 10u);
}

TEST(EqualFold, FoldsAsciiLettersOnly) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"localhost", "LocalHost", true},
      {"Same-Origin", "same-origin", true},
      {"websocket", "websockets", false},
      {"", "a", false},
      // Only letters have a case: "@" and "`" lie next to "A" and "a" but are not letters.
      {"@", "`", false},
      {"[", "{", false},
      {"Z", "z", true},
      // UTF-8 bytes compare exactly: "É" and "é" differ, as do "K" and the Kelvin sign.
      {"\xc3\x89", "\xc3\xa9", false},
      {"K", "\xe2\x84\xaa", false},
      {"\xc3\xa9", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace kelvo::util
