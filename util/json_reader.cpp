#include "util/json_reader.hpp"

#include <algorithm>

#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace kelvo::util {
namespace {

// Nesting limit. Go allows 10000 levels on its growable stacks; each level of this recursive
// parser takes a few hundred bytes of a fixed thread stack, so we stop at 1000, far beyond any
// message, which keeps a hostile document from exhausting a worker thread's stack.
constexpr int kMaxDepth = 1000;

constexpr std::string_view kValueStart = "looking for beginning of value";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as Go's syntax errors show it: the byte taken as a code point, quoted.
std::string quoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  AppendRune(utf8, static_cast<unsigned char>(c));
  const std::string quoted = Quote(utf8);
  // Appended piece by piece: "'" + text + "'" makes GCC 12 at -O3 see an overlapping copy in
  // the string's insert at the front (a false -Wrestrict).
  std::string out;
  out.reserve(quoted.size());
  out += '\'';
  out.append(quoted, 1, quoted.size() - 2);
  out += '\'';
  return out;
}

// A recursive-descent parser with the syntax and error texts of Go's scanner. Each step returns
// false after recording the error.
class Parser {
 public:
  explicit Parser(std::string_view text) : in_(text) {}

  // Where parsing failed, as the platform counts it: the bytes read up to and including the one
  // at fault, or the whole text when it ended too early.
  std::size_t ErrorOffset() const { return errorOffset_; }

  std::expected<JsonValue, Error> Parse() {
    JsonValue value;
    if (!parseValue(value, kValueStart)) return std::unexpected(std::move(error_));
    skipSpace();
    if (!atEnd()) {
      fail("after top-level value");
      return std::unexpected(std::move(error_));
    }
    return value;
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  bool at(char c) const { return !atEnd() && in_[pos_] == c; }

  void skipSpace() {
    while (!atEnd() && isSpace(in_[pos_])) ++pos_;
  }

  // The byte at the current position does not fit `context`; at the end of the text the input
  // simply stopped too early.
  bool fail(std::string_view context) {
    errorOffset_ = atEnd() ? in_.size() : pos_ + 1;
    if (atEnd()) {
      error_ = Error("unexpected end of JSON input");
    } else {
      error_ = Error("invalid character " + quoteChar(in_[pos_]) + " " + std::string(context));
    }
    return false;
  }

  bool parseValue(JsonValue& out, std::string_view context) {
    skipSpace();
    if (atEnd()) return fail(context);
    switch (in_[pos_]) {
      case '{':
        return parseObject(out);
      case '[':
        return parseArray(out);
      case '"':
        out.kind = JsonValue::Kind::String;
        return parseString(out.text);
      case 't':
        out.kind = JsonValue::Kind::Bool;
        out.boolean = true;
        return parseLiteral("true");
      case 'f':
        out.kind = JsonValue::Kind::Bool;
        return parseLiteral("false");
      case 'n':
        return parseLiteral("null");
      default:
        if (in_[pos_] == '-' || isDigit(in_[pos_])) {
          out.kind = JsonValue::Kind::Number;
          return parseNumber(out.text);
        }
        return fail(context);
    }
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return fail("exceeded max depth");
    ++pos_;
    skipSpace();
    return true;
  }

  bool parseObject(JsonValue& out) {
    out.kind = JsonValue::Kind::Object;
    if (!enter()) return false;
    if (at('}')) return leave();
    for (;;) {
      skipSpace();
      if (!at('"')) return fail("looking for beginning of object key string");
      JsonValue::Member member;
      if (!parseString(member.key)) return false;
      skipSpace();
      if (!at(':')) return fail("after object key");
      ++pos_;
      if (!parseValue(member.value, kValueStart)) return false;
      out.members.push_back(std::move(member));
      skipSpace();
      if (at('}')) return leave();
      if (!at(',')) return fail("after object key:value pair");
      ++pos_;
    }
  }

  bool parseArray(JsonValue& out) {
    out.kind = JsonValue::Kind::Array;
    if (!enter()) return false;
    if (at(']')) return leave();
    for (;;) {
      JsonValue item;
      if (!parseValue(item, kValueStart)) return false;
      out.items.push_back(std::move(item));
      skipSpace();
      if (at(']')) return leave();
      if (!at(',')) return fail("after array element");
      ++pos_;
    }
  }

  bool leave() {
    ++pos_;
    --depth_;
    return true;
  }

  bool parseString(std::string& out) {
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (!atEnd() && plainStringByte(in_[pos_])) ++pos_;
      out.append(in_.substr(run, pos_ - run));
      if (atEnd()) return fail("");
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parseEscape(out)) return false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return fail("in string literal");
      } else {
        // Non-ASCII: kept when it is valid UTF-8, each bad byte replaced on its own.
        const Rune rune = DecodeRune(in_.substr(pos_));
        if (rune.value == kRuneError && rune.size == 1) {
          AppendRune(out, kRuneError);
        } else {
          out.append(in_.substr(pos_, rune.size));
        }
        pos_ += rune.size;
      }
    }
  }

  static bool plainStringByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  }

  bool parseEscape(std::string& out) {
    ++pos_;
    if (atEnd()) return fail("");
    const char c = in_[pos_];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        return parseUnicodeEscape(out);
      default:
        return fail("in string escape code");
    }
    ++pos_;
    return true;
  }

  // At the 'u' of "\uXXXX". A surrogate pair makes one code point; a surrogate on its own is
  // U+FFFD, and whatever follows it is read as it stands.
  bool parseUnicodeEscape(std::string& out) {
    ++pos_;
    char32_t rune = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (atEnd()) return fail("");
      const int digit = hexValue(in_[pos_]);
      if (digit < 0) return fail("in \\u hexadecimal character escape");
      rune = rune * 16 + static_cast<char32_t>(digit);
    }
    if (rune >= 0xD800 && rune < 0xE000) {
      const auto low = lowSurrogateAt(pos_);
      if (rune < 0xDC00 && low) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00);
        pos_ += 6;
      } else {
        rune = kRuneError;
      }
    }
    AppendRune(out, rune);
    return true;
  }

  std::optional<char32_t> lowSurrogateAt(std::size_t atPos) const {
    if (in_.size() - atPos < 6 || in_[atPos] != '\\' || in_[atPos + 1] != 'u')
      return std::nullopt;
    char32_t rune = 0;
    for (std::size_t i = atPos + 2; i < atPos + 6; ++i) {
      const int digit = hexValue(in_[i]);
      if (digit < 0) return std::nullopt;
      rune = rune * 16 + static_cast<char32_t>(digit);
    }
    if (rune < 0xDC00 || rune >= 0xE000) return std::nullopt;
    return rune;
  }

  bool parseNumber(std::string& out) {
    const std::size_t start = pos_;
    if (at('-')) {
      ++pos_;
      if (atEnd() || !isDigit(in_[pos_])) return fail("in numeric literal");
    }
    // A leading zero stands alone; a digit after it is judged by what encloses the number.
    if (at('0')) {
      ++pos_;
    } else {
      skipDigits();
    }
    if (at('.')) {
      ++pos_;
      if (atEnd() || !isDigit(in_[pos_])) return fail("after decimal point in numeric literal");
      skipDigits();
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (atEnd() || !isDigit(in_[pos_])) return fail("in exponent of numeric literal");
      skipDigits();
    }
    out.assign(in_.substr(start, pos_ - start));
    return true;
  }

  void skipDigits() {
    while (!atEnd() && isDigit(in_[pos_])) ++pos_;
  }

  bool parseLiteral(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (!at(word[i])) {
        return fail("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")");
      }
    }
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Error error_;
  std::size_t errorOffset_ = 0;
};

}  // namespace

std::expected<JsonValue, Error> ParseJson(std::string_view text) { return Parser(text).Parse(); }

std::optional<JsonSyntaxError> CheckJson(std::string_view text) {
  Parser parser(text);
  auto parsed = parser.Parse();
  if (parsed) return std::nullopt;
  return JsonSyntaxError{std::move(parsed.error()), parser.ErrorOffset()};
}

namespace json_detail {

void DecodeState::TypeError(std::string_view value, std::string_view type) {
  if (error_) return;
  std::string message = "json: cannot unmarshal ";
  message.append(value);
  if (record_.empty() && path_.empty()) {
    message.append(" into Go value of type ");
  } else {
    message.append(" into Go struct field ").append(record_);
    for (const auto name : path_) message.append(".").append(name);
    message.append(" of type ");
  }
  message.append(type);
  error_ = Error(std::move(message));
}

std::string_view kindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "bool";
    case JsonValue::Kind::Number:
      return "number";
    case JsonValue::Kind::String:
      return "string";
    case JsonValue::Kind::Array:
      return "array";
    case JsonValue::Kind::Object:
      return "object";
  }
  return "value";
}

void bindObject(const JsonValue& object, const JsonObjectReader& reader, DecodeState& state) {
  const auto& fields = reader.fields_;
  for (const auto& member : object.members) {
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const auto& slot) { return slot.name == member.key; });
    if (field == fields.end()) {
      field = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& slot) { return EqualFold(slot.name, member.key); });
    }
    if (field == fields.end()) continue;
    state.PushField(field->name);
    field->decode(member.value, state);
    state.PopField();
  }
}

}  // namespace json_detail
}  // namespace kelvo::util
