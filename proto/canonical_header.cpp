/*
 * Checks header names against a fixed ASCII set and changes letter case by arithmetic, so the
 * locale has no influence.
 */
#include "proto/canonical_header.hpp"

#include <algorithm>
#include <string_view>

namespace kelvo::proto {
namespace {

bool isTokenByte(unsigned char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsHeaderToken(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return isTokenByte(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!IsHeaderToken(name)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Any byte but '-' ends the upper-case position, even one that is no letter: "x-1A" becomes
    // "X-1a", as the '1' uses it up.
    upper = c == '-';
  }
  return key;
}

}  // namespace kelvo::proto
