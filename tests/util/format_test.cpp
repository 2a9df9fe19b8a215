/*
 * Pins the exact text produced by a printf-style formatter with Go's verbs, flags and fault notes,
 * along with its quoting, error and local time helpers. Most tests build a table whose rows call
 * Sprintf while the table is made, then compare the rows in one go. Mistakes in a format string or
 * its arguments are expected as notes inside the output, not as exceptions. The time tests change
 * the process-wide TZ variable and put it back afterwards.
 */
#include "util/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace kelvo::util;

namespace {

// Each case formats when the table is built; the name goes into the failure message.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

void expectAll(std::initializer_list<Case> cases) {
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Stands for a type that has no text form except its String() member; both %v and %q have to go
// through that.
struct Endpoint {
  std::string String() const { return "tcp://127.0.0.1:4443"; }
};

}  // namespace

TEST(Sprintf, DefaultForms) {
  // The blank inside "b c" tells the list forms apart: %v prints [a b c] with the element boundary
  // lost, while %q shows it. Width applies to each element and not to the whole list, so %3s pads
  // "a" to three columns and leaves "b c" as it is.
  const std::vector<std::string> list{"a", "b c"};
  const std::vector<std::string> empty;
  expectAll({
      {"text", Sprintf("%v|%s", "x y", std::string("z")), "x y|z"},
      {"integers", Sprintf("%v %d %v", -42, std::uint64_t{18446744073709551615u}, std::int16_t{7}),
       "-42 18446744073709551615 7"},
      {"lowest int64", Sprintf("%d", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"booleans", Sprintf("%v %t", true, false), "true false"},
      {"nil", Sprintf("%v %v", nullptr, std::nullopt), "<nil> <nil>"},
      {"optional", Sprintf("%v %v", std::optional<int>(), std::optional<int>(5)), "<nil> 5"},
      {"error", Sprintf("%v %s", Error("boom"), std::runtime_error("bang")), "boom bang"},
      {"stringer", Sprintf("%v %q", Endpoint{}, Endpoint{}),
       "tcp://127.0.0.1:4443 \"tcp://127.0.0.1:4443\""},
      {"list", Sprintf("%v", list), "[a b c]"},
      {"empty list", Sprintf("%v", empty), "[]"},
      {"list verb per element", Sprintf("%q %3s", list, list), "[\"a\" \"b c\"] [  a b c]"},
      {"list Go syntax", Sprintf("%#v", list), "[]string{\"a\", \"b c\"}"},
      {"text Go syntax", Sprintf("%#v", "a\"b"), "\"a\\\"b\""},
      {"unsigned Go syntax", Sprintf("%#v", 255u), "0xff"},
      {"type", Sprintf("%T %T %T %T", 1, "s", list, nullptr), "int string []string <nil>"},
  });
}

// Width counts the sign, and zeros go between sign and digits: %05d of -42 is -0042. An explicit
// precision turns zero padding into blanks, so %08.3d of 7 is five blanks and 007. A negative
// width argument means left-aligned, as with -3 giving "3  ". The lowest int64 is its own case
// because its magnitude, 2^63, does not fit the signed type, so plain negation would overflow.
// Values outside the code point range, such as -1 and 0x110000, print as U+FFFD.
TEST(Sprintf, Integers) {
  expectAll({
      {"hex", Sprintf("%x %X %x", 255, 255, -255), "ff FF -ff"},
      {"hex lowest int64", Sprintf("%x", std::numeric_limits<std::int64_t>::min()),
       "-8000000000000000"},
      {"hex prefixes", Sprintf("%#x %#X", 255, 255), "0xff 0XFF"},
      {"octal and binary", Sprintf("%o %#o %O %b %#b", 8, 8, 8, 5, 5), "10 010 0o10 101 0b101"},
      {"zero padded", Sprintf("%02d %03d %04d %02d", 5, 7, 42, 123), "05 007 0042 123"},
      {"zero padding leaves room for the sign", Sprintf("%05d %+05d % 05d", -42, 42, 42),
       "-0042 +0042  0042"},
      {"minus overrides zero", Sprintf("%-05d| %0-5d|", 42, 42), "42   | 42   |"},
      {"signs", Sprintf("%+d %+d % d % d", 3, 0, 3, -3), "+3 +0  3 -3"},
      {"precision gives zeros, width blanks", Sprintf("%.3d %8.3d %08.3d", 7, -7, 7),
       "007     -007      007"},
      {"precision zero of zero", Sprintf("[%.0d] [%3.0d]", 0, 0), "[] [   ]"},
      {"width from arguments", Sprintf("%*d|%-*d|%*d|", 4, 1, 3, 2, -3, 3), "   1|2  |3  |"},
      {"character", Sprintf("%c %c %c", 'A', 0x4e2d, -1), "A 中 \xef\xbf\xbd"},
      {"character literal", Sprintf("%q %q %q %q", 'A', '\'', '"', 0x4e2d), "'A' '\\'' '\"' '中'"},
      {"character literal escapes", Sprintf("%q %q %+q", '\n', 0x110000, 0x4e2d),
       "'\\n' '\xef\xbf\xbd' '\\u4e2d'"},
      {"code point", Sprintf("%U %U %#U", 0x41, 0x1F600, 0x4e2d), "U+0041 U+1F600 U+4E2D '中'"},
  });
}

// Rounding works on the exact binary value: 2.675 and 1.005 are stored slightly below their
// decimal spelling and round down, while 2.5 and 3.5 are true ties and go to the even neighbour. A
// negative value that rounds to zero keeps its sign. With %.3g the exponent form starts once the
// decimal exponent reaches the precision, so 100 stays plain and 1234.5678 becomes 1.23e+03.
// Infinity is padded with blanks even under the zero flag, since zeros would make no readable
// number.
TEST(Sprintf, Floats) {
  expectAll({
      {"two decimals", Sprintf("%.2f %.2f %.2f %.2f", 3.14159, 2.675, 1.005, -0.001),
       "3.14 2.67 1.00 -0.00"},
      {"default precision", Sprintf("%f %e %E", 1.5, 1234.5678, 1234.5678),
       "1.500000 1.234568e+03 1.234568E+03"},
      {"round half to even", Sprintf("%.0f %.0f", 2.5, 3.5), "2 4"},
      {"width and flags", Sprintf("%6.2f|%-7.1f|%+.1f|% .1f", 3.14159, 2.0, 1.0, 1.0),
       "  3.14|2.0    |+1.0| 1.0"},
      {"zeros after the sign", Sprintf("%06.2f %06.2f %-06.1f|", 1.5, -1.5, -1.5),
       "001.50 -01.50 -1.5  |"},
      {"g forms", Sprintf("%g %G %.3g %.3g", 1e-7, 1e-7, 1234.5678, 100.0),
       "1e-07 1E-07 1.23e+03 100"},
      {"not finite", Sprintf("%v %v %v %.2f", std::nan(""), INFINITY, -INFINITY, std::nan("")),
       "NaN +Inf -Inf NaN"},
      {"not finite are not zero padded",
       Sprintf("%06.2f|%+v|% v", INFINITY, std::nan(""), std::nan("")), "  +Inf|NaN| NaN"},
      {"precision from arguments", Sprintf("%.*f %*.*f", 1, 3.14159, 6, 2, 3.14159), "3.1   3.14"},
      {"precision on default verb", Sprintf("%.3v", 3.14159), "3.14"},
  });
}

TEST(Sprintf, LongFixedForms) {
  // Exact decimal expansions, as the C library prints them too.
  for (const auto& [precision, value] :
       {std::pair{3, 1e300}, std::pair{200, 0.1}, std::pair{20, -1.7976931348623157e308}}) {
    // The longest row is the lowest double with 20 decimals: a sign, 309 digits, the point and 20
    // more make 331 characters plus the terminator. A row that outgrows the buffer would be cut by
    // snprintf and compare against a shortened text.
    char want[600];
    std::snprintf(want, sizeof want, "%.*f", precision, value);
    EXPECT_EQ(Sprintf("%.*f", precision, value), want);
  }
}

// The digits are the fewest that read back as the same value, which is why 0.1 + 0.2 needs
// seventeen of them. Plain notation covers decimal exponents from -4 to 5: 0.0001 and 999999 are
// the last values inside, 0.00001 and 1e6 the first outside. The exponent has at least two digits.
TEST(Sprintf, FloatDefaultFormIsShortestWithExponentFromSix) {
  struct {
    double value;
    const char* want;
  } const cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {-2.5e-5, "-2.5e-05"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.value), c.want) << c.want;
  // Widened to double first, 0.1f would print as 0.10000000149011612, so the formatter has to know
  // the argument's original width.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1") << "a float32 keeps its own shortest digits";
  EXPECT_EQ(Sprintf("%v", 16777216.0f), "1.6777216e+07");
}

// Width and precision count code points for text: "中文" is six bytes but two characters, so %-4s
// adds two blanks. For hex output the precision counts input bytes instead, and %.2x of "hello"
// gives 6865, while the width applies to the finished hex text. %5% prints a bare percent sign
// without padding. Back quotes are used only where the text can stand in them unchanged, which a
// back quote or a newline inside prevents.
TEST(Sprintf, Texts) {
  expectAll({
      {"padded right", Sprintf("%-24s|", "tunnels"), "tunnels                 |"},
      {"padded left", Sprintf("%8s|", "abc"), "     abc|"},
      {"longer text is not cut", Sprintf("%-3s|", "abcdef"), "abcdef|"},
      {"width counts code points", Sprintf("%-4s|%4s|", "中文", "中"), "中文  |   中|"},
      {"precision cuts code points", Sprintf("%.2s|%.1s", "中文字", "abc"), "中文|a"},
      {"hex of bytes", Sprintf("%x %X %x", "hello", "\xff\x01", ""), "68656c6c6f FF01 "},
      {"hex flags", Sprintf("%#x|% x|%# x|%.2x|%6x|%-6x|", "hi", "hi", "hi", "hello", "hi", "hi"),
       "0x6869|68 69|0x68 0x69|6865|  6869|6869  |"},
      {"hex of empty text pads", Sprintf("[%3x]", ""), "[   ]"},
      {"quoted and padded", Sprintf("%-6q|%6q|", "a", "a"), "\"a\"   |   \"a\"|"},
      {"quoted, ASCII only", Sprintf("%+q", "中\n"), "\"\\u4e2d\\n\""},
      {"back quoted where possible", Sprintf("%#q %#q %#q", "a\"b", "a`b", "a\nb"),
       "`a\"b` \"a`b\" \"a\\nb\""},
      {"nil padded", Sprintf("%7v|", nullptr), "  <nil>|"},
      {"percent", Sprintf("%d%% %5%|", 50), "50% %|"},
      {"multi-byte literal text", Sprintf("参数错误, got %d: %v", 2, "x"), "参数错误, got 2: x"},
  });
}

TEST(Quote, Escapes) {
  struct {
    const char* name;
    // A std::string, so that the row starting with a NUL byte keeps its explicit length of 4. Some
    // literals below are split because a hex escape takes in all hex digits that follow: "\xffb"
    // would be read as one escape.
    std::string text;
    const char* want;
  } const cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"printable non-ASCII stays", "中文 é 😀 \xef\xbf\xbd", "\"中文 é 😀 \xef\xbf\xbd\""},
      {"non-printable code points", "\xc2\xa0\xc2\x85\xe2\x80\x8b\xee\x80\x80",
       R"("\u00a0\u0085\u200b\ue000")"},
      {"beyond the basic plane", "\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
      {"invalid byte in the middle and at the end",
       "a\xff"
       "b\xfe",
       R"("a\xffb\xfe")"},
      {"truncated sequence",
       "\xe4\xb8"
       "x\xe4\xb8",
       R"("\xe4\xb8x\xe4\xb8")"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.text), c.want) << c.name;
    EXPECT_EQ(Sprintf("%q", c.text), c.want) << c.name;
  }
}

TEST(Quote, SequenceCutByTheEndOfTheViewIsInvalid) {
  const std::string buffer = "x\xe4\xb8\xad";
  // The view ends after e4 b8, although the byte that completes the character follows in the
  // buffer. The decoder must go by the view's length; reading on would yield the whole character
  // instead of two escapes.
  EXPECT_EQ(Quote(std::string_view(buffer).substr(0, 3)), R"("x\xe4\xb8")");
}

// A fault does not stop the formatting. A width or precision argument of the wrong type is still
// consumed: in the "bad width" row "x" is used up, the note is written, and 5 is then printed by
// %d without a width. A wrong verb prints the value with its type, keeping the given width inside
// the note. Leftover arguments are listed at the end, but the rows with explicit indexes expect no
// such list, even where both arguments go unused.
TEST(Sprintf, FaultsArePrintedInPlace) {
  const std::vector<std::string> list{"a", "b"};
  expectAll({
      {"missing", Sprintf("%s and %d", "x"), "x and %!d(MISSING)"},
      {"missing without arguments", Sprintf("%s"), "%!s(MISSING)"},
      {"wrong type", Sprintf("%d", "abc"), "%!d(string=abc)"},
      {"wrong type keeps the width", Sprintf("%5d", "ab"), "%!d(string=   ab)"},
      {"wrong type of others", Sprintf("%d %s %x", true, 3.5, nullptr),
       "%!d(bool=true) %!s(float64=3.5) %!x(<nil>)"},
      {"wrong type of an error", Sprintf("%d", Error("boom")), "%!d(error=boom)"},
      {"wrong type per element", Sprintf("%d", list), "[%!d(string=a) %!d(string=b)]"},
      {"lone percent", Sprintf("100%"), "100%!(NOVERB)"},
      {"percent with flags only", Sprintf("%-5"), "%!(NOVERB)"},
      {"extra", Sprintf("hi", "x", 5), "hi%!(EXTRA string=x, int=5)"},
      {"extra nil and error", Sprintf("", nullptr, Error("e")), "%!(EXTRA <nil>, error=e)"},
      {"unknown verb", Sprintf("%z", 5), "%!z(int=5)"},
      {"unknown multi-byte verb", Sprintf("%中", 5), "%!中(int=5)"},
      {"bang verb", Sprintf("%!"), "%!!(MISSING)"},
      {"bad width", Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {"bad precision", Sprintf("%.*d", "x", 5), "%!(BADPREC)5"},
      {"negative precision", Sprintf("%.*d", -1, 5), "%!(BADPREC)5"},
      {"argument index", Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {"bad argument index", Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
  });
}

TEST(Errorf, CarriesTheFormattedMessage) {
  EXPECT_EQ(Errorf("dial %s: %v", "127.0.0.1:4443", Error("refused")).Message(),
            "dial 127.0.0.1:4443: refused");
  // ToText yields the same text as %v does for these values.
  EXPECT_EQ(ToText(Error("boom")), "boom");
  EXPECT_EQ(ToText(std::vector<std::string>{"x"}), "[x]");
}

// Runs with a fixed local zone, given as a POSIX TZ rule so no zone files are involved.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may become invalid once Zone() changes
    // the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // Unset and empty are different states for TZ, so a variable that was absent is removed again
    // rather than set to an empty text.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // tzset() makes the C library read the variable again. POSIX rules count hours west of Greenwich
  // as positive, so "MST7" prints as -0700 and "IST-5:30" as +0530.
  static void Zone(const char* rule) {
    setenv("TZ", rule, 1);
    tzset();
  }
  // 2006-01-02 22:04:05 UTC plus `nanos`.
  static FmtArg::Time Reference(std::int64_t nanos = 0) {
    // The cast is explicit because a clock's duration may be coarser than nanoseconds, and such a
    // conversion is not implicit.
    return FmtArg::Time(std::chrono::seconds(1136239445)) +
           std::chrono::duration_cast<FmtArg::Time::duration>(std::chrono::nanoseconds(nanos));
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, LongForm) {
  Zone("MST7");
  EXPECT_EQ(FormatLocalTime(Reference()), "2006-01-02 15:04:05 -0700 MST");
  EXPECT_EQ(FormatLocalTime(Reference(123456789)), "2006-01-02 15:04:05.123456789 -0700 MST");
  EXPECT_EQ(FormatLocalTime(Reference(100000000)), "2006-01-02 15:04:05.1 -0700 MST")
      << "trailing zeros dropped";
  // Leading zeros of the fraction must stay, since only trailing ones carry no value; with a
  // fraction of zero the point is dropped too.
  EXPECT_EQ(FormatLocalTime(Reference(1)), "2006-01-02 15:04:05.000000001 -0700 MST");
  Zone("IST-5:30");
  EXPECT_EQ(FormatLocalTime(Reference()), "2006-01-03 03:34:05 +0530 IST");
  Zone("UTC0");
  // One nanosecond before the epoch belongs to second -1 with a fraction of 999999999. Rounding
  // toward zero would pick second 0 and leave a negative fraction.
  EXPECT_EQ(FormatLocalTime(FmtArg::Time() - std::chrono::nanoseconds(1)),
            "1969-12-31 23:59:59.999999999 +0000 UTC")
      << "before the epoch the fraction still counts forward";
}

TEST_F(LocalTime, AsArgument) {
  Zone("EST5EDT,M3.2.0,M11.1.0");
  // Adds elapsed hours, not calendar days: 180 times 24 hours lead to July 1 at 22:04:05 UTC.
  // Daylight saving applies then, so the local clock shows 18:04:05 where January showed 17:04:05,
  // and both offset and zone name change.
  const FmtArg::Time summer = Reference() + std::chrono::hours(24 * 180);
  EXPECT_EQ(Sprintf("Last ping: %v, Last pong: %v", Reference(), summer),
            "Last ping: 2006-01-02 17:04:05 -0500 EST, Last pong: 2006-07-01 18:04:05 -0400 EDT");
  EXPECT_EQ(Sprintf("%d", Reference()), "%!d(time.Time=2006-01-02 17:04:05 -0500 EST)");
}
