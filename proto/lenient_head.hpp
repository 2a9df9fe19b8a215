// The start line and header section of a message the strict parser refused, read the way a
// lenient server reads them: bare line feeds end lines, control bytes stand in the target, the
// reason phrase and values, a header name may hold any byte but ':'. What the service accepted
// is shown as it came; a tidied copy lets the strict parser work out the framing and the body.
// Free of I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::proto {

struct LenientHead {
  std::size_t size = 0;  // bytes of the head as it came, its blank line included
  // Request: method, target, version; response: version, code, reason.
  std::string first, second, third;
  // Fields in order of arrival, names and values as written (values trimmed, folded lines
  // joined with a blank).
  std::vector<std::pair<std::string, std::string>> fields;
  // The same head with every byte the strict parser refuses replaced by a harmless one, line
  // ends as CRLF; empty when the start line is not of HTTP/1 (nothing can be framed then).
  std::string tidied;
};

// Where the head that starts `bytes` ends (after its blank line, CRLF or a bare LF); none
// while it has not come whole. The search starts at `from`: bytes before it were searched
// already (a blank line is found though it began up to two bytes before).
std::optional<std::size_t> FindHeadEnd(std::string_view bytes, std::size_t from = 0);

// Reads the head in `head` (ending with its blank line, as FindHeadEnd cut it).
LenientHead ReadLenientHead(std::string_view head, bool isRequest);

}  // namespace kelvo::proto
