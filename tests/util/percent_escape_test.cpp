#include "util/percent_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::util {
namespace {

// Every printable mark of ASCII, a blank, a line break, a control byte, DEL and a byte of UTF-8:
// where the sets differ.
const std::string kMarks = std::string("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \r\n\x01\x7f\xc3", 38);

TEST(PercentEscape, EachSetKeepsWhatItsPlaceAllows) {
  const struct {
    const char* name;
    const KeepSet& keep;
    std::string want;
  } cases[] = {
      {"request path", kRequestPathKeep,
       "%21%22%23$%25&%27%28%29%2A+,-./:;%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~%20%0D%0A%01%7F%C3"},
      {"location path", kLocationPathKeep,
       "!%22%23$%25&'()*+,-./:;%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~%20%0D%0A%01%7F%C3"},
      {"location query", kLocationQueryKeep,
       "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%20%0D%0A%01%7F%C3"},
      {"userinfo", kUserinfoKeep,
       "%21%22%23$%25&%27%28%29%2A+,-.%2F%3A;%3C=%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~%20%0D%0A%01%7F%"
       "C3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEscape(kMarks, c.keep), c.want) << c.name;
    // Letters and digits stay in every set.
    EXPECT_EQ(PercentEscape("azAZ09", c.keep), "azAZ09") << c.name;
    EXPECT_EQ(PercentEscape("", c.keep), "") << c.name;
  }
}

TEST(PercentEscape, AppendsBehindWhatIsThere) {
  std::string out = "u:";
  AppendPercentEscaped(out, "p@ss", kUserinfoKeep);
  EXPECT_EQ(out, "u:p%40ss");
}

TEST(PercentEscape, NulByteIsEscaped) {
  EXPECT_EQ(PercentEscape(std::string("a\0b", 3), kLocationQueryKeep), "a%00b");
}

}  // namespace
}  // namespace kelvo::util
