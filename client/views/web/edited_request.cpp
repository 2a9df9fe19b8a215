#include "client/views/web/edited_request.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/strings.hpp"

namespace kelvo::views::web {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Whether the bytes are one request and nothing after it, and whole: the capture's reader would
// take a second request as pipelined and wait for an answer before reading it.
enum class Framing { kOne, kPartial, kMore };

Framing framingOf(std::string_view request) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(kEditedRequestLimit));
  parser.body_limit(kEditedRequestLimit);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < request.size() && !parser.is_done()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(request.data() + used, request.size() - used), ec);
    if (ec || n == 0) return Framing::kPartial;
    used += n;
  }
  if (!parser.is_done()) return Framing::kPartial;
  return used < request.size() ? Framing::kMore : Framing::kOne;
}

// A line feed in the head that no carriage return stands before.
bool hasBareLineFeed(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos;
       at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

// Whether the head line `line` is a field named `name` (in any case).
bool namesField(std::string_view line, std::string_view name) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && util::EqualFold(line.substr(0, colon), name);
}

// `head` ends with the CRLF of its last line; the blank line is not part of it.
std::string withFixedLength(std::string_view head, std::size_t bodySize) {
  std::string out;
  out.reserve(head.size() + 32);
  bool fixed = false;
  bool chunked = false;
  std::size_t at = head.find("\r\n") + 2;  // the request line stays as it is
  out.append(head.substr(0, at));
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (namesField(line, "Transfer-Encoding")) chunked = true;
    if (namesField(line, "Content-Length")) {
      if (fixed) continue;  // one length only: a second would make the request ambiguous
      out.append(line.substr(0, line.find(':'))).append(": ").append(std::to_string(bodySize));
      out.append("\r\n");
      fixed = true;
      continue;
    }
    out.append(line).append("\r\n");
  }
  if (chunked) return std::string(head);
  if (!fixed && bodySize > 0) out.append("Content-Length: ").append(std::to_string(bodySize)).append("\r\n");
  return out;
}

}  // namespace

std::expected<std::string, std::string> PrepareEditedRequest(std::string bytes,
                                                             EditedRequestOptions options) {
  if (bytes.size() > kEditedRequestLimit) {
    return std::unexpected("the edited request is over 1 MiB (" + std::to_string(bytes.size()) +
                           " bytes)");
  }
  if (bytes.empty()) return std::unexpected("the edited request is empty");
  const std::size_t headEnd = bytes.find(kHeadEnd);
  const std::string_view head =
      std::string_view(bytes).substr(0, headEnd == std::string::npos ? bytes.size() : headEnd);
  if (hasBareLineFeed(head)) {
    return std::unexpected("the edited request's head has a line that does not end in CRLF");
  }
  if (options.fixContentLength && headEnd != std::string::npos) {
    const std::size_t bodyAt = headEnd + kHeadEnd.size();
    // The head's last line keeps its CRLF; the blank line's CRLF follows again.
    std::string fixed = withFixedLength(std::string_view(bytes).substr(0, headEnd + 2),
                                        bytes.size() - bodyAt);
    fixed.append("\r\n").append(std::string_view(bytes).substr(bodyAt));
    bytes = std::move(fixed);
    if (bytes.size() > kEditedRequestLimit) {
      return std::unexpected("the edited request is over 1 MiB (" +
                             std::to_string(bytes.size()) + " bytes)");
    }
  }
  switch (framingOf(bytes)) {
    case Framing::kOne:
      return bytes;
    case Framing::kMore:
      return std::unexpected(
          "the edited bytes hold more than one request (or a body longer than its "
          "Content-Length)");
    case Framing::kPartial:
      break;
  }
  return std::unexpected("the edited bytes are not one whole HTTP/1.x request");
}

}  // namespace kelvo::views::web
