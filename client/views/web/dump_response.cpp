#include "client/views/web/dump_response.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "proto/canonical_header.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace kelvo::views::web {
namespace {

// Whether a comma-separated header holds `token`, in any case.
bool hasToken(const proto::HttpHeader& header, std::string_view name, std::string_view token) {
  const auto it = header.find(name);
  if (it == header.end()) return false;
  for (const std::string_view value : it->second) {
    // The bound is inclusive so that an empty element after a trailing comma is still looked at.
    // For "keep-alive, close" the first comma is at 10, so the second element starts at 11 and is
    // trimmed to "close". With no comma left, find is clamped to the size, start becomes size + 1
    // and the loop ends.
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const auto element = util::TrimSpace(value.substr(start, comma - start), util::kLineSpace);
      if (util::EqualFold(element, token)) return true;
      start = comma + 1;
    }
  }
  return false;
}

bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// The reason phrase: the status text without its leading code.
std::string reason(const proto::ParsedResponse& r) {
  // The space belongs to the prefix: "404 Not Found" gives "Not Found", while a status without
  // "404 " in front is returned whole.
  const std::string code = std::to_string(r.statusCode) + " ";
  if (r.status.starts_with(code)) return r.status.substr(code.size());
  return r.status;
}

// A CR or LF inside a value would break the header line in two, so each becomes a space: "a\r\nb"
// turns into "a", two spaces, "b".
std::string oneLine(std::string_view value) {
  std::string out(util::TrimSpace(value, util::kLineSpace));
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

// The trailers a chunked response announced, as one "Trailer" line of canonical names, sorted
// and each once; empty when it announced none.
std::string trailerLine(const proto::ParsedResponse& r) {
  std::set<std::string, std::less<>> names;
  if (const auto it = r.header.find("Trailer"); it != r.header.end()) {
    for (const std::string_view value : it->second) {
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const auto name = util::TrimSpace(value.substr(start, comma - start), util::kLineSpace);
        if (!name.empty()) names.insert(proto::CanonicalHeaderKey(name));
        start = comma + 1;
      }
    }
  }
  if (names.empty()) return {};
  std::string line = "Trailer: ";
  for (const auto& name : names) {
    if (&name != &*names.begin()) line += ',';
    line += name;
  }
  return line + "\r\n";
}

}  // namespace

std::string DumpResponse(const proto::HttpResponse& response, std::string_view requestMethod) {
  // Nothing came that could be written.
  if (response.NoResponse) return {};
  const proto::ParsedResponse& r = response.Response;
  const bool toHead = requestMethod == "HEAD";
  const bool http11 = r.protoMajor > 1 || (r.protoMajor == 1 && r.protoMinor >= 1);
  const bool chunked = http11 && !r.transferEncoding.empty() &&
                       r.transferEncoding.front() == "chunked";
  const bool bodyAllowed = bodyAllowedForStatus(r.statusCode) && !toHead;
  const std::string_view body = bodyAllowed ? std::string_view(response.BodyBytes) : "";

  std::int64_t length = r.contentLength;
  if (chunked) {
    length = -1;
  } else if (!toHead && !bodyAllowed) {
    length = 0;
  }

  // Whether the connection ends with this response: HTTP/1.0 unless kept alive, "Connection:
  // close", or a body that runs until the connection ends.
  bool close = false;
  if (r.protoMajor < 1) {
    close = true;
  } else if (r.protoMajor == 1 && r.protoMinor == 0) {
    close = hasToken(r.header, "Connection", "close") ||
            !hasToken(r.header, "Connection", "keep-alive");
  } else {
    close = hasToken(r.header, "Connection", "close");
  }
  if (length < 0 && !chunked) close = true;

  std::string out = util::Sprintf("HTTP/%d.%d %03d %s\r\n", r.protoMajor, r.protoMinor,
                                  r.statusCode, reason(r));
  if (close && !hasToken(r.header, "Connection", "close")) out += "Connection: close\r\n";
  const bool lengthSent = !chunked && length > 0;
  if (lengthSent) {
    out += util::Sprintf("Content-Length: %d\r\n", length);
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
    out += trailerLine(r);
  }
  constexpr std::array<std::string_view, 3> kWrittenApart = {"Content-Length", "Trailer",
                                                             "Transfer-Encoding"};
  for (const auto& [name, values] : r.header) {
    if (std::ranges::find(kWrittenApart, name) != kWrittenApart.end()) continue;
    for (const auto& value : values) out += name + ": " + oneLine(value) + "\r\n";
  }
  // An empty body is still announced, after the other headers, where the status allows one.
  if (length == 0 && !chunked && bodyAllowedForStatus(r.statusCode)) {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";

  if (chunked && !toHead) {
    if (!body.empty()) out += util::Sprintf("%x\r\n", body.size()) + std::string(body) + "\r\n";
    out += "0\r\n";
    for (const auto& [name, values] : r.trailer) {
      for (const auto& value : values) out += name + ": " + oneLine(value) + "\r\n";
    }
    out += "\r\n";
  } else {
    out += body;
  }
  return out;
}

}  // namespace kelvo::views::web
