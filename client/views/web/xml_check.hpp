// Whether a body is an XML document, decoded the way the inspector shows it: the document's
// first element is read whole, and whatever follows that element is not looked at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::views::web {

struct XmlFailure {
  std::string message;  // "XML syntax error on line 3: mismatched tag", or "EOF"
  // The line that a syntax error names, counted from 1; 0 for a failure that names none (a
  // body with no element at all).
  int line = 0;
};

std::optional<XmlFailure> CheckXml(std::string_view body);

// The byte offset at which line `line` (from 1) of `body` begins; a line past the last one
// gives the start of the last line.
std::size_t LineOffset(std::string_view body, int line);

}  // namespace kelvo::views::web
