/*
 * Builds compact JSON text by appending to one string, out_. Values and keys first pass through
 * beforeValue, which places the commas: hasElement_ holds one flag per open object or array, and
 * afterKey_ marks that a key is waiting for its value. The order of calls is the caller's part:
 * inside an object a Key goes before each value, and each Begin is matched by its End.
 */
#include "util/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "util/utf8.hpp"

namespace kelvo::util {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Whether an ASCII byte goes out as it is.
bool plainAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // The enclosing level's flag was set when this object began, so its next element gets a comma.
  if (!hasElement_.empty()) hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  hasElement_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  if (!hasElement_.empty()) hasElement_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // The comma belongs before the key; afterKey_ then keeps the value from adding another.
  beforeValue();
  AppendString(out_, key);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  std::array<char, 24> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out_.append(buf.data(), end);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  std::array<char, 24> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out_.append(buf.data(), end);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  // JSON has no NaN or infinity; null keeps the document readable where failing is no option.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  const double abs = std::fabs(v);
  // Zero is excluded and prints as 0. 1e20 is written out in full, while 1e21 becomes 1e+21.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::array<char, 40> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  // A two-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (exponent && text.size() >= 4 && text.substr(text.size() - 4, 3) == "e-0") {
    out_ += text.substr(0, text.size() - 2);
    out_ += text.back();
  } else {
    out_ += text;
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  // The text goes out unchecked and unescaped, so it must be one complete JSON value.
  beforeValue();
  out_ += json;
  return *this;
}

void JsonWriter::AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (plainAscii(c)) {
        ++i;
        continue;
      }
      // Plain bytes are not copied singly; the run before the escape goes out in one piece.
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const Rune rune = DecodeRune(s.substr(i));
    const std::size_t size = rune.size;
    // Size 1 marks an undecodable byte; a genuine U+FFFD takes three bytes and is copied
    // unchanged.
    if (rune.value == kRuneError && size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escaped, the text stays safe inside a script.
    if (size == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s, start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i + size;
    }
    i += size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At the top level there is no flag to consult, so no comma is written.
  if (hasElement_.empty()) return;
  // For [1,2] the flag is false before 1 and true before 2, giving a single comma.
  if (hasElement_.back()) out_ += ',';
  hasElement_.back() = true;
}

}  // namespace kelvo::util
