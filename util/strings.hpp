// Trimming and case-insensitive comparison of protocol text: bytes, not characters, as headers,
// tokens and JSON keys are compared.
#pragma once

#include <string_view>

namespace kelvo::util {

// The sets of white space the callers trim; which one a caller takes is part of what it reads.
// HTTP's optional white space around a header field's value or a list element.
inline constexpr std::string_view kHttpSpace = " \t";
// Blanks, tabs and line breaks: a header value as the capture and the dumps clean it, and the
// words inside a template action.
inline constexpr std::string_view kLineSpace = " \t\r\n";
// Every ASCII white space character.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the bytes of `space` at either end.
std::string_view TrimSpace(std::string_view s, std::string_view space);

// Whether `a` and `b` are the same text when ASCII letters are taken without their case; other
// bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kelvo::util
