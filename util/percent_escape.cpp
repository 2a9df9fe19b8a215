#include "util/percent_escape.hpp"

namespace kelvo::util {

void AppendPercentEscaped(std::string& out, std::string_view text, const KeepSet& keep) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : text) {
    if (keep.Keeps(c)) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
}

std::string PercentEscape(std::string_view text, const KeepSet& keep) {
  std::string out;
  out.reserve(text.size());
  AppendPercentEscaped(out, text, keep);
  return out;
}

}  // namespace kelvo::util
