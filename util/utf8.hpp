// UTF-8 decoding and encoding, and which code points print as themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::util {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Rune {
  char32_t value;
  std::size_t size;
};

// The code point at the front of `s` (not empty). A byte that does not start a complete, shortest,
// non-surrogate sequence is U+FFFD of size 1, so every bad byte counts on its own.
Rune DecodeRune(std::string_view s);

// Whether `s` is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);

// Encodes `r` as UTF-8; a surrogate or an out-of-range value becomes U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool ValidRune(char32_t r);

// Letters, marks, numbers, punctuation, symbols (Unicode 15.0) and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace kelvo::util
