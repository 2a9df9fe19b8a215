/*
 * Checks the text JsonWriter produces: escaped strings, numbers, and documents built by chained
 * calls. The writer places commas and colons itself from the order of calls, so a key comes before
 * each member of an object and each Begin is matched by its End. AppendString works without a
 * writer and adds a quoted string to a text the caller holds; the string tests go through it, and
 * keys are escaped as well.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace kelvo::util;

namespace {

std::string encoded(std::string_view s) {
  std::string out;
  JsonWriter::AppendString(out, s);
  return out;
}

}  // namespace

TEST(JsonWriter, StringEscaping) {
  struct {
    const char* name;
    std::string text;
    const char* want;
  } const cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short forms", "\n\r\t", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\u0008\u000c")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"HTML characters", "<a href=\"x\">&amp;", R"("\u003ca href=\"x\"\u003e\u0026amp;")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"neighbours of the separators unchanged", "\xe2\x80\xa7\xe2\x80\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"Chinese and emoji unchanged", "隧道 😀", "\"隧道 😀\""},
      {"encoded replacement character unchanged", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte in the middle",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"invalid byte at the end", "ab\xff", R"("ab\ufffd")"},
      {"stray continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence, each byte replaced",
       "\xe4\xb8"
       "x",
       R"("\ufffd\ufffdx")"},
      {"truncated sequence at the end", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"overlong two bytes", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"no such lead byte", "\xf5\xfe", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.text), c.want) << c.name;
}

TEST(JsonWriter, SequenceCutByTheEndOfTheViewIsInvalid) {
  // The bytes after the view would complete the character; they are not part of the text.
  const std::string buffer = "x\xe4\xb8\xad";
  // The view holds x, e4 and b8, while ad lies just past it in the buffer; reading on would
  // wrongly give a whole character.
  EXPECT_EQ(encoded(std::string_view(buffer).substr(0, 3)), R"("x\ufffd\ufffd")");
}

TEST(JsonWriter, AppendStringAppends) {
  std::string out = "prefix:";
  JsonWriter::AppendString(out, "x");
  EXPECT_EQ(out, "prefix:\"x\"");
}

// Digits are the fewest that read back as the same value, and plain notation gives way to an
// exponent from 1e21 up and below 1e-6: 1e20 is written out in full and 1e-7 is not.
TEST(JsonWriter, Doubles) {
  struct {
    double value;
    const char* want;
  } const cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      // Not representable in JSON: written as null rather than an unreadable document.
      {std::nan(""), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.value);
    EXPECT_EQ(w.str(), c.want) << c.want;
  }
}

TEST(JsonWriter, ScalarsAndNesting) {
  // One chain mixes scalars and containers, with commas needed after closed containers as well as
  // after scalars. The Offset is written as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal before the minus is applied.
  JsonWriter w;
  // clang-format off
  w.BeginObject()
      .Key("Type").String("Auth")
      .Key("Payload").BeginObject()
          .Key("Version").String("2")
          .Key("MmVersion").Uint(18446744073709551615u)
          .Key("Offset").Int(-9223372036854775807 - 1)
          .Key("Ok").Bool(true)
          .Key("No").Bool(false)
          .Key("Gone").Null()
          .Key("Empty").BeginObject().EndObject()
          .Key("None").BeginArray().EndArray()
          .Key("List").BeginArray()
              .Int(1)
              .BeginObject().Key("a").Int(2).EndObject()
              .BeginArray().Int(3).Int(4).EndArray()
              .String("x")
          .EndArray()
          .Key("Last").Double(0.5)
      .EndObject()
  .EndObject();
  // clang-format on
  EXPECT_EQ(
      w.str(),
      R"({"Type":"Auth","Payload":{"Version":"2","MmVersion":18446744073709551615,)"
      R"("Offset":-9223372036854775808,"Ok":true,"No":false,"Gone":null,"Empty":{},"None":[],)"
      R"("List":[1,{"a":2},[3,4],"x"],"Last":0.5}})");
}

TEST(JsonWriter, KeysAreEscaped) {
  JsonWriter w;
  w.BeginObject().Key("a<b\"").Int(1).EndObject();
  EXPECT_EQ(w.str(), R"({"a\u003cb\"":1})");
}

// Raw text is neither escaped nor reformatted: < stays as it is and so does the space in "[2, 3]".
// Only the comma between elements comes from the writer.
TEST(JsonWriter, RawIsWrittenAsItStandsWithSeparators) {
  JsonWriter w;
  // clang-format off
  w.BeginObject()
      .Key("Type").String("NewTunnel")
      .Key("Payload").Raw(R"({"Url":"<x>"})")
      .Key("More").BeginArray().Raw("1").Raw("[2, 3]").EndArray()
  .EndObject();
  // clang-format on
  EXPECT_EQ(w.str(), R"({"Type":"NewTunnel","Payload":{"Url":"<x>"},"More":[1,[2, 3]]})");
}

TEST(JsonWriter, TakeHandsOverTheText) {
  JsonWriter w;
  w.BeginArray().String("a").EndArray();
  EXPECT_EQ(w.take(), R"(["a"])");
}
