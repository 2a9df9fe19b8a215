#include "util/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/format.hpp"

namespace kelvo::util {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  map.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

constexpr std::array<std::uint8_t, 256> kDecodeMap = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

Error corrupt(std::size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

// Decodes one group of up to four characters starting at `pos`, appending its bytes to `out`.
// Returns the error, if any; `pos` moves past what was read. A group cut short by padding must be
// the last one: anything but line breaks after it is an error, but the group's bytes still count.
MaybeError decodeGroup(std::string_view src, std::size_t& pos, std::string& out) {
  std::array<std::uint8_t, 4> group{};
  std::size_t len = 0;  // characters of the group seen so far
  MaybeError error;
  while (len < 4) {
    if (pos == src.size()) {
      if (len == 0) return std::nullopt;
      // Padding is required: a group with missing characters is wrong from its start.
      return corrupt(pos - len);
    }
    const char in = src[pos++];
    const std::uint8_t value = kDecodeMap[static_cast<unsigned char>(in)];
    if (value != kInvalid) {
      group[len++] = value;
      continue;
    }
    if (isLineBreak(in)) continue;
    if (in != kPad || len < 2) return corrupt(pos - 1);
    if (len == 2) {
      // One '=' after two characters: a second one must follow.
      while (pos < src.size() && isLineBreak(src[pos])) ++pos;
      if (pos == src.size()) return corrupt(src.size());
      if (src[pos] != kPad) return corrupt(pos - 1);
      ++pos;
    }
    while (pos < src.size() && isLineBreak(src[pos])) ++pos;
    if (pos < src.size()) error = corrupt(pos);
    break;
  }
  const std::uint32_t bits = std::uint32_t{group[0]} << 18 | std::uint32_t{group[1]} << 12 |
                             std::uint32_t{group[2]} << 6 | std::uint32_t{group[3]};
  for (std::size_t i = 0; i + 1 < len; ++i) {
    out += static_cast<char>((bits >> (16 - 8 * i)) & 0xff);
  }
  return error;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t bits = std::uint32_t{static_cast<unsigned char>(data[i])} << 16 |
                               std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8 |
                               std::uint32_t{static_cast<unsigned char>(data[i + 2])};
    out += kAlphabet[bits >> 18 & 0x3f];
    out += kAlphabet[bits >> 12 & 0x3f];
    out += kAlphabet[bits >> 6 & 0x3f];
    out += kAlphabet[bits & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t bits = std::uint32_t{static_cast<unsigned char>(data[i])} << 16;
  if (rest == 2) bits |= std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8;
  out += kAlphabet[bits >> 18 & 0x3f];
  out += kAlphabet[bits >> 12 & 0x3f];
  out += rest == 2 ? kAlphabet[bits >> 6 & 0x3f] : kPad;
  out += kPad;
  return out;
}

Base64Decoded Base64Decode(std::string_view text) {
  Base64Decoded result;
  result.data.reserve(text.size() / 4 * 3);
  std::size_t pos = 0;
  while (pos < text.size()) {
    result.error = decodeGroup(text, pos, result.data);
    if (result.error) break;
  }
  return result;
}

}  // namespace kelvo::util
