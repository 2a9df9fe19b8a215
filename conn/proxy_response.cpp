/*
 * Checks a proxy's response head line by line, with progress flags carried from call to call. Line
 * picks the parser: the status line first, then headers until an empty line completes the head.
 * Header contents are validated and dropped; the status text and code are kept. A rejected line
 * changes no state.
 */
#include "conn/proxy_response.hpp"

#include <algorithm>

#include "util/format.hpp"

namespace kelvo::conn {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.0", "HTTP/1.1" or any "HTTP/d.d".
bool validVersion(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/") && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]);
}

// The characters of an HTTP token (a header name).
bool isTokenChar(char c) {
  if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

util::MaybeError ProxyResponse::Line(std::string_view line) {
  if (done_) return util::Error("proxy response head already complete");
  if (!haveStatus_) return statusLine(line);
  if (line.empty()) {
    done_ = true;
    return std::nullopt;
  }
  return headerLine(line);
}

util::MaybeError ProxyResponse::statusLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return util::Errorf("malformed HTTP response %q", line);
  const std::string_view version = line.substr(0, space);
  std::string_view status = line.substr(space + 1);
  // With only blanks left the search gives npos; min turns that into the full size, so the code
  // comes out empty and is rejected below. Unclamped, remove_prefix would run past the end.
  status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
  const std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) {
    return util::Errorf("malformed HTTP status code %q", code);
  }
  // Checked after the code, so a line wrong in both reports the code.
  if (!validVersion(version)) return util::Errorf("malformed HTTP version %q", version);
  statusCode_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  status_ = status;
  haveStatus_ = true;
  return std::nullopt;
}

util::MaybeError ProxyResponse::headerLine(std::string_view line) {
  // front() needs a character: Line has already taken the empty line.
  const bool continuation = line.front() == ' ' || line.front() == '\t';
  if (continuation) {
    if (!haveHeader_) return util::Errorf("malformed MIME header initial line: %s", line);
    return std::nullopt;
  }
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) {
    return util::Errorf("malformed MIME header line: %s", line);
  }
  // A blank before the colon fails too: "Host : x" is malformed.
  for (const char c : line.substr(0, colon)) {
    if (!isTokenChar(c)) return util::Errorf("malformed MIME header line: %s", line);
  }
  haveHeader_ = true;
  return std::nullopt;
}

}  // namespace kelvo::conn
