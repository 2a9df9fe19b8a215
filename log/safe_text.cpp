#include "log/safe_text.hpp"

#include <algorithm>
#include <cstdio>

#include "util/utf8.hpp"

namespace kelvo::log {

namespace {

bool bidiControl(char32_t r) {
  return r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool plainAscii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 0x20 && b < 0x7f) || c == '\n' || c == '\t';
}

void appendEscape(std::string& out, const char* layout, unsigned value) {
  char text[8];
  const int n = std::snprintf(text, sizeof text, layout, value);
  out.append(text, static_cast<std::size_t>(n));
}

}  // namespace

std::string SafeLogText(std::string_view text) {
  // Most messages are plain ASCII: no work beyond the scan.
  if (std::all_of(text.begin(), text.end(), plainAscii)) return std::string(text);

  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const util::Rune rune = util::DecodeRune(text);
    const char32_t r = rune.value;
    if (r == util::kRuneError && rune.size == 1) {
      appendEscape(out, "\\x%02x", static_cast<unsigned char>(text.front()));
    } else if ((r < 0x20 && r != '\n' && r != '\t') || r == 0x7f) {
      appendEscape(out, "\\x%02x", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r < 0xa0) || bidiControl(r)) {
      appendEscape(out, "\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(text.substr(0, rune.size));
    }
    text.remove_prefix(rune.size);
  }
  return out;
}

}  // namespace kelvo::log
