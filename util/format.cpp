#include "util/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "util/utf8.hpp"

namespace kelvo::util {
namespace {

// The sixteenth entry is the letter of the 0x prefix.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
// Widths and precisions beyond this are typos, not requests; they are refused like bad values.
constexpr int kMaxWidth = 1'000'000;

int runeCount(std::string_view s) {
  int count = 0;
  for (; !s.empty(); ++count) s.remove_prefix(DecodeRune(s).size);
  return count;
}

// `v` (not negative) in decimal, with leading zeros up to `width` digits.
void appendDecimal(std::string& out, long v, int width) {
  std::array<char, 24> buf{};
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  const auto length = static_cast<int>(end - buf.data());
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(buf.data(), end);
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerDigits[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
  out += '"';
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.size == 1 && r.value == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r.value, '"', asciiOnly);
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

// Whether `s` can stand between back quotes unchanged (%#q).
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    s.remove_prefix(r.size);
    if (r.size > 1) {
      if (r.value == 0xFEFF) return false;  // invisible
      continue;
    }
    if (r.value == kRuneError || (r.value < ' ' && r.value != '\t') || r.value == '`' ||
        r.value == 0x7f)
      return false;
  }
  return true;
}

// Shortest digits that read back as `v`, in the exponent form when the decimal exponent is below
// -4 or at least 6 (the %v and %g rule without a precision).
template <class T>
void appendShortestG(std::string& out, T v, bool upper) {
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = sci.find('e');
  int exp = 0;
  const char* expBegin = sci.data() + e + 1;
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    if (upper) out[out.size() - sci.size() + e] = 'E';
    return;
  }
  end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed).ptr;
  out.append(buf.data(), end);
}

// strconv.AppendFloat for the formats 'e', 'E', 'f', 'F', 'g', 'G'; precision -1 is the shortest
// form that reads back the same value.
void appendFloat(std::string& out, double v, char format, int prec, bool isFloat32) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const bool upper = format == 'E' || format == 'G';
  const std::size_t start = out.size();
  if (prec < 0 && (format == 'g' || format == 'G')) {
    if (isFloat32) {
      appendShortestG(out, static_cast<float>(v), upper);
    } else {
      appendShortestG(out, v, upper);
    }
    return;
  }
  std::chars_format kind = std::chars_format::general;
  if (format == 'e' || format == 'E') kind = std::chars_format::scientific;
  if (format == 'f' || format == 'F') kind = std::chars_format::fixed;
  if ((format == 'g' || format == 'G') && prec == 0) prec = 1;
  const auto convert = [&](char* first, char* last) {
    if (prec >= 0) return std::to_chars(first, last, v, kind, prec);
    if (isFloat32) return std::to_chars(first, last, static_cast<float>(v), kind);
    return std::to_chars(first, last, v, kind);
  };
  std::array<char, 128> small{};
  if (const auto [end, ec] = convert(small.data(), small.data() + small.size());
      ec == std::errc{}) {
    out.append(small.data(), end);
  } else {
    // Room for 309 integer digits, the sign, the point and the requested fraction.
    std::vector<char> big(static_cast<std::size_t>(std::max(prec, 0)) + 330);
    out.append(big.data(), convert(big.data(), big.data() + big.size()).ptr);
  }
  if (upper) std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), 'e', 'E');
}

struct Number {
  int value = 0;
  bool present = false;
  std::size_t end = 0;
};

// Decimal digits at `start` of `s`, up to `end`. A number out of reach ends the directive
// (reported as a missing verb).
Number parseNumber(std::string_view s, std::size_t start, std::size_t end) {
  Number n{0, false, start};
  for (; n.end < end && s[n.end] >= '0' && s[n.end] <= '9'; ++n.end) {
    if (n.value > kMaxWidth) return {0, false, end};
    n.value = n.value * 10 + (s[n.end] - '0');
    n.present = true;
  }
  return n;
}

struct Flags {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharpV = false;  // %#v: Go syntax
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

// One format call: walks the format once and appends to `out`.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void run(std::string_view format, std::span<const FmtArg> args);
  void printArg(const FmtArg& arg, char32_t verb);

 private:
  // The parts of a directive after its '%', each advancing `pos_`.
  void parseFlags();
  bool argNumber();
  std::optional<int> intFromNextArg();
  void parseWidthAndPrecision(bool afterIndex);
  // Returns false when the format ends before the verb.
  bool printDirective();
  void printExtra();

  void printValue(FmtArg::Nil, char32_t verb);
  void printValue(bool b, char32_t verb);
  void printValue(std::int64_t v, char32_t verb) {
    fmtInteger(static_cast<std::uint64_t>(v), true, verb);
  }
  void printValue(std::uint64_t v, char32_t verb) { fmtInteger(v, false, verb); }
  void printValue(double v, char32_t verb);
  void printValue(std::string_view s, char32_t verb) { fmtString(s, verb); }
  void printValue(const FmtArg::OwnedText& t, char32_t verb);
  void printValue(const FmtArg::Strings& list, char32_t verb);
  void printValue(FmtArg::Time t, char32_t verb);

  void badVerb(char32_t verb);
  void fmtString(std::string_view s, char32_t verb);
  void fmtInteger(std::uint64_t v, bool isSigned, char32_t verb);
  void integer(std::uint64_t u, unsigned base, bool isSigned, char32_t verb,
               std::string_view digits);
  void fmtUnicode(std::uint64_t u);
  void fmtQuotedRune(std::uint64_t u);
  void fmtFloat(double v, char format, int prec);
  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtQ(std::string_view s);
  void fmtSx(std::string_view s, std::string_view digits);

  std::string_view truncate(std::string_view s) const;
  void writePadding(int n) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
  }
  // Appends `s` padded to the width, counted in code points.
  void pad(std::string_view s);

  std::string& out_;
  std::string_view format_;
  std::span<const FmtArg> args_;
  std::size_t pos_ = 0;      // in format_
  std::size_t argNum_ = 0;  // the next argument to use
  Flags f_;
  const FmtArg* arg_ = nullptr;  // the argument being printed, for the fault forms
  bool goodArgNum_ = true;
  bool reordered_ = false;  // explicit indexes were used: unused arguments are no fault
};

void Printer::run(std::string_view format, std::span<const FmtArg> args) {
  format_ = format;
  args_ = args;
  while (pos_ < format_.size()) {
    const std::size_t percent = format_.find('%', pos_);
    out_ += format_.substr(pos_, percent - pos_);
    if (percent == std::string_view::npos) break;
    pos_ = percent + 1;
    if (!printDirective()) {
      out_ += "%!(NOVERB)";
      break;
    }
  }
  if (!reordered_ && argNum_ < args_.size()) printExtra();
}

bool Printer::printDirective() {
  f_ = Flags{};
  goodArgNum_ = true;
  parseFlags();
  parseWidthAndPrecision(argNumber());
  if (pos_ >= format_.size()) return false;

  const Rune verb = DecodeRune(format_.substr(pos_));
  pos_ += verb.size;
  if (verb.value == '%') {
    out_ += '%';  // takes no argument and ignores width and precision
  } else if (!goodArgNum_ || argNum_ >= args_.size()) {
    out_ += "%!";
    AppendRune(out_, verb.value);
    out_ += goodArgNum_ ? "(MISSING)" : "(BADINDEX)";
  } else {
    if (verb.value == 'v') {
      // '#' and '+' mean other things for %v than for the verbs below it.
      f_.sharpV = f_.sharp;
      f_.sharp = false;
      f_.plus = false;
    }
    printArg(args_[argNum_++], verb.value);
  }
  return true;
}

void Printer::parseFlags() {
  for (; pos_ < format_.size(); ++pos_) {
    switch (format_[pos_]) {
      case '#': f_.sharp = true; break;
      case '0': f_.zero = !f_.minus; break;  // zeros pad on the left only
      case '+': f_.plus = true; break;
      case '-':
        f_.minus = true;
        f_.zero = false;
        break;
      case ' ': f_.space = true; break;
      default: return;
    }
  }
}

// An explicit argument index "[n]", one-based. Returns whether one was there; a bad one marks
// the directive.
bool Printer::argNumber() {
  if (pos_ >= format_.size() || format_[pos_] != '[') return false;
  reordered_ = true;
  const std::size_t close = format_.find(']', pos_ + 1);
  if (format_.size() - pos_ < 3 || close == std::string_view::npos) {
    goodArgNum_ = false;
    pos_ += 1;
    return false;
  }
  const Number n = parseNumber(format_, pos_ + 1, close);
  pos_ = close + 1;
  if (!n.present || n.end != close) {
    goodArgNum_ = false;
    return false;
  }
  if (n.value >= 1 && static_cast<std::size_t>(n.value) <= args_.size()) {
    argNum_ = static_cast<std::size_t>(n.value) - 1;
  } else {
    goodArgNum_ = false;
  }
  return true;
}

// A width or precision given as '*': the next argument, if it is an integer within reach.
std::optional<int> Printer::intFromNextArg() {
  if (argNum_ >= args_.size()) return std::nullopt;
  const FmtArg::Value& value = args_[argNum_++].value();
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i >= -kMaxWidth && *i <= kMaxWidth) return static_cast<int>(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u <= static_cast<std::uint64_t>(kMaxWidth)) return static_cast<int>(*u);
  }
  return std::nullopt;
}

void Printer::parseWidthAndPrecision(bool afterIndex) {
  const std::size_t end = format_.size();
  if (pos_ < end && format_[pos_] == '*') {
    ++pos_;
    const std::optional<int> wid = intFromNextArg();
    f_.widPresent = wid.has_value();
    f_.wid = wid.value_or(0);
    if (!f_.widPresent) out_ += "%!(BADWIDTH)";
    if (f_.wid < 0) {  // a negative width pads on the right
      f_.wid = -f_.wid;
      f_.minus = true;
      f_.zero = false;
    }
    afterIndex = false;
  } else {
    const Number n = parseNumber(format_, pos_, end);
    f_.wid = n.value;
    f_.widPresent = n.present;
    pos_ = n.end;
    if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
  }

  if (pos_ + 1 < end && format_[pos_] == '.') {
    ++pos_;
    if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
    afterIndex = argNumber();
    if (pos_ < end && format_[pos_] == '*') {
      ++pos_;
      const std::optional<int> prec = intFromNextArg();
      // A negative precision makes no sense: refused like a missing one.
      f_.precPresent = prec.has_value() && *prec >= 0;
      f_.prec = f_.precPresent ? *prec : 0;
      if (!f_.precPresent) out_ += "%!(BADPREC)";
      afterIndex = false;
    } else {
      const Number n = parseNumber(format_, pos_, end);
      f_.prec = n.value;
      f_.precPresent = true;  // "%.d" means precision 0
      pos_ = n.end;
    }
  }

  if (!afterIndex) argNumber();
}

// "%!(EXTRA string=x, int=5)": arguments no directive used.
void Printer::printExtra() {
  f_ = Flags{};
  out_ += "%!(EXTRA ";
  for (std::size_t k = argNum_; k < args_.size(); ++k) {
    if (k > argNum_) out_ += ", ";
    if (std::holds_alternative<FmtArg::Nil>(args_[k].value())) {
      out_ += "<nil>";
    } else {
      out_ += args_[k].type_name();
      out_ += '=';
      printArg(args_[k], 'v');
    }
  }
  out_ += ')';
}

void Printer::printArg(const FmtArg& arg, char32_t verb) {
  arg_ = &arg;
  if (verb == 'T') {
    fmtS(arg.type_name());
    return;
  }
  std::visit([&](const auto& v) { printValue(v, verb); }, arg.value());
}

void Printer::printValue(FmtArg::Nil, char32_t verb) {
  if (verb == 'v') {
    pad("<nil>");
  } else {
    badVerb(verb);
  }
}

void Printer::printValue(bool b, char32_t verb) {
  if (verb == 'v' || verb == 't') {
    pad(b ? "true" : "false");
  } else {
    badVerb(verb);
  }
}

void Printer::printValue(double v, char32_t verb) {
  switch (verb) {
    case 'v': fmtFloat(v, 'g', -1); break;
    case 'g':
    case 'G': fmtFloat(v, static_cast<char>(verb), -1); break;
    case 'e':
    case 'E':
    case 'f':
    case 'F': fmtFloat(v, static_cast<char>(verb), 6); break;
    default: badVerb(verb);
  }
}

void Printer::printValue(const FmtArg::OwnedText& t, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q': fmtString(t.text, verb == 'v' ? 's' : verb); break;
    default: badVerb(verb);
  }
}

void Printer::printValue(const FmtArg::Strings& list, char32_t verb) {
  const FmtArg* const whole = arg_;
  if (f_.sharpV) {
    out_ += "[]string{";
  } else {
    out_ += '[';
  }
  bool first = true;
  for (const std::string& item : *list.items) {
    if (!first) out_ += f_.sharpV ? ", " : " ";
    first = false;
    const FmtArg element(item);
    printArg(element, verb);
  }
  out_ += f_.sharpV ? '}' : ']';
  arg_ = whole;
}

void Printer::printValue(FmtArg::Time t, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q': fmtString(FormatLocalTime(t), verb == 'v' ? 's' : verb); break;
    default: badVerb(verb);
  }
}

// "%!d(string=abc)": the verb does not fit the argument; the value follows in its %v form.
void Printer::badVerb(char32_t verb) {
  const FmtArg& arg = *arg_;
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (std::holds_alternative<FmtArg::Nil>(arg.value())) {
    out_ += "<nil>";
  } else {
    out_ += arg.type_name();
    out_ += '=';
    printArg(arg, 'v');
  }
  out_ += ')';
}

void Printer::fmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's': fmtS(s); break;
    case 'x': fmtSx(s, kLowerDigits); break;
    case 'X': fmtSx(s, kUpperDigits); break;
    case 'q': fmtQ(s); break;
    default: badVerb(verb);
  }
}

std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.precPresent) return s;
  std::size_t n = 0;
  for (int runes = 0; n < s.size() && runes < f_.prec; ++runes) n += DecodeRune(s.substr(n)).size;
  return s.substr(0, n);
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    out_ += s;
    return;
  }
  const int fill = f_.wid - runeCount(s);
  if (f_.minus) {
    out_ += s;
    writePadding(fill);
  } else {
    writePadding(fill);
    out_ += s;
  }
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  std::string quoted;
  if (f_.sharp && canBackquote(s)) {
    quoted.reserve(s.size() + 2);
    quoted += '`';
    quoted += s;
    quoted += '`';
  } else {
    appendQuoted(quoted, s, f_.plus);
  }
  pad(quoted);
}

// Hex of the bytes of a text: "%x", with '#' a leading 0x, with ' ' every byte apart.
void Printer::fmtSx(std::string_view s, std::string_view digits) {
  std::size_t length = s.size();
  if (f_.precPresent && static_cast<std::size_t>(f_.prec) < length)
    length = static_cast<std::size_t>(f_.prec);
  if (length == 0) {
    if (f_.widPresent) writePadding(f_.wid);
    return;
  }
  std::size_t width = 2 * length;
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += length - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  const int fill = f_.widPresent ? f_.wid - static_cast<int>(width) : 0;
  if (!f_.minus) writePadding(fill);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.minus) writePadding(fill);
}

void Printer::fmtInteger(std::uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV && !isSigned) {
        // %#v of an unsigned number is Go syntax: 0x...
        const bool sharp = f_.sharp;
        f_.sharp = true;
        integer(v, 16, false, verb, kLowerDigits);
        f_.sharp = sharp;
      } else {
        integer(v, 10, isSigned, verb, kLowerDigits);
      }
      break;
    case 'd': integer(v, 10, isSigned, verb, kLowerDigits); break;
    case 'b': integer(v, 2, isSigned, verb, kLowerDigits); break;
    case 'o':
    case 'O': integer(v, 8, isSigned, verb, kLowerDigits); break;
    case 'x': integer(v, 16, isSigned, verb, kLowerDigits); break;
    case 'X': integer(v, 16, isSigned, verb, kUpperDigits); break;
    case 'c': {
      std::string text;
      AppendRune(text, v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
      pad(text);
      break;
    }
    case 'q': fmtQuotedRune(v); break;
    case 'U': fmtUnicode(v); break;
    default: badVerb(verb);
  }
}

// Sign, prefix, leading zeros (from the precision, or from the width with '0') and digits,
// padded with blanks to the width.
void Printer::integer(std::uint64_t u, unsigned base, bool isSigned, char32_t verb,
                      std::string_view digits) {
  const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of zero prints nothing but the padding
      const bool zero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  std::array<char, 64> buf{};
  std::size_t start = buf.size();
  do {
    buf[--start] = digits[u % base];
    u /= base;
  } while (u != 0);
  const int length = static_cast<int>(buf.size() - start);
  int zeros = std::max(prec - length, 0);
  std::string_view prefix;
  if (f_.sharp) {
    if (base == 2) prefix = "0b";
    if (base == 8 && zeros == 0 && buf[start] != '0') zeros = 1;
    if (base == 16) prefix = digits[16] == 'x' ? "0x" : "0X";
  }
  if (verb == 'O') prefix = "0o";
  char sign = 0;
  if (negative) {
    sign = '-';
  } else if (f_.plus) {
    sign = '+';
  } else if (f_.space) {
    sign = ' ';
  }

  const int total = (sign != 0 ? 1 : 0) + static_cast<int>(prefix.size()) + zeros + length;
  const int fill = f_.widPresent ? f_.wid - total : 0;
  // Zero padding is already in `zeros`; the rest of the width is blanks.
  if (!f_.minus && fill > 0) out_.append(static_cast<std::size_t>(fill), ' ');
  if (sign != 0) out_ += sign;
  out_ += prefix;
  out_.append(static_cast<std::size_t>(zeros), '0');
  out_.append(buf.data() + start, static_cast<std::size_t>(length));
  if (f_.minus && fill > 0) out_.append(static_cast<std::size_t>(fill), ' ');
}

// "%U": U+0041, with '#' also the character: U+0041 'A'.
void Printer::fmtUnicode(std::uint64_t u) {
  std::string text = "U+";
  std::array<char, 16> buf{};
  std::size_t start = buf.size();
  const std::uint64_t code = u;
  do {
    buf[--start] = kUpperDigits[u & 0xF];
    u >>= 4;
  } while (u != 0);
  const int length = static_cast<int>(buf.size() - start);
  const int prec = f_.precPresent && f_.prec > 4 ? f_.prec : 4;
  text.append(static_cast<std::size_t>(std::max(prec - length, 0)), '0');
  text.append(buf.data() + start, static_cast<std::size_t>(length));
  if (f_.sharp && code <= kMaxRune && IsPrint(static_cast<char32_t>(code))) {
    text += " '";
    AppendRune(text, static_cast<char32_t>(code));
    text += '\'';
  }
  const bool zero = f_.zero;
  f_.zero = false;
  pad(text);
  f_.zero = zero;
}

// "%q" of a number: a character literal such as 'A'.
void Printer::fmtQuotedRune(std::uint64_t u) {
  char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
  if (!ValidRune(r)) r = kRuneError;
  std::string text = "'";
  appendEscapedRune(text, r, '\'', f_.plus);
  text += '\'';
  pad(text);
}

void Printer::fmtFloat(double v, char format, int prec) {
  if (f_.precPresent) prec = f_.prec;
  const bool isFloat32 = arg_ != nullptr && arg_->type_name() == "float32";
  // The number with its sign in front, '+' when positive.
  std::string num = "+";
  appendFloat(num, v, format, prec, isFloat32);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros.
    const bool zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // The sign goes before any zero padding.
    if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

}  // namespace

std::string Format(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer(out).run(format, args);
  return out;
}

std::string ToText(const FmtArg& arg) {
  std::string out;
  Printer(out).printArg(arg, 'v');
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text, false);
  return out;
}

std::string FormatLocalTime(FmtArg::Time t) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto sinceEpoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, so that a moment before the epoch has its fraction counted forward from a second.
  const auto whole = std::chrono::floor<seconds>(sinceEpoch);
  const auto nanos = (sinceEpoch - whole).count();
  const auto tt = static_cast<std::time_t>(whole.count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  std::string out;
  out.reserve(48);
  const int year = tm.tm_year + 1900;
  if (year < 0) out += '-';
  appendDecimal(out, std::abs(year), 4);
  out += '-';
  appendDecimal(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDecimal(out, tm.tm_mday, 2);
  out += ' ';
  appendDecimal(out, tm.tm_hour, 2);
  out += ':';
  appendDecimal(out, tm.tm_min, 2);
  out += ':';
  appendDecimal(out, tm.tm_sec, 2);
  if (nanos != 0) {
    out += '.';
    appendDecimal(out, nanos, 9);
    while (out.back() == '0') out.pop_back();
  }
  const long offset = tm.tm_gmtoff / 60;  // whole minutes
  std::string zone(1, offset < 0 ? '-' : '+');
  appendDecimal(zone, std::labs(offset) / 60, 2);
  appendDecimal(zone, std::labs(offset) % 60, 2);
  out += ' ';
  out += zone;
  out += ' ';
  // Without an abbreviation the offset stands in for it.
  out += tm.tm_zone != nullptr && *tm.tm_zone != '\0' ? std::string_view(tm.tm_zone) : zone;
  return out;
}

}  // namespace kelvo::util
