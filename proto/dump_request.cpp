#include "proto/dump_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "proto/canonical_header.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/percent_escape.hpp"
#include "util/url.hpp"

namespace kelvo::proto {
namespace {

using util::Errorf;
using Result = std::expected<std::string, util::Error>;

// Written for a captured request that carried no User-Agent header at all. It names us, the way
// the platform's client names itself ("Go-http-client/1.1"), so that the local service can tell
// a replay from its usual callers. A User-Agent header with an empty value sends no such line.
constexpr std::string_view kDefaultUserAgent = "Kelvo-http-client/1.1";

// Written from the request's own fields, never copied from its header map.
constexpr std::array<std::string_view, 5> kWrittenApart = {"Content-Length", "Host", "Trailer",
                                                           "Transfer-Encoding", "User-Agent"};

// The framing headers may not be announced as trailers.
constexpr std::array<std::string_view, 3> kFramingNames = {"Content-Length", "Trailer",
                                                           "Transfer-Encoding"};

template <std::size_t N>
bool isOneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::ranges::find(list, s) != list.end();
}

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isCtl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// The first value of a header, "" when it is absent or has none: how the client reads a
// single-valued header.
std::string_view firstValue(const HttpHeader& header, std::string_view name) {
  const auto it = header.find(name);
  return it == header.end() || it->second.empty() ? std::string_view{} : it->second.front();
}

// The elements of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string_view> elements(std::string_view list) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const auto element = util::TrimSpace(list.substr(start, comma - start), util::kLineSpace);
    if (!element.empty()) {
      out.push_back(element);
    }
    start = comma + 1;
  }
  return out;
}

// Tabs and blanks may stand inside a value, and line breaks, which are written as blanks; any
// other control byte is refused.
bool validFieldValue(std::string_view value) {
  return std::ranges::none_of(
      value, [](char c) { return c != '\t' && c != '\r' && c != '\n' && isCtl(c); });
}

// A value on one line: a line break inside it could otherwise end the line early and slip a
// header of its own into the request.
std::string oneLine(std::string_view value) {
  std::string out(value);
  std::ranges::replace(out, '\r', ' ');
  std::ranges::replace(out, '\n', ' ');
  return out;
}

util::MaybeError checkHeader(const HttpHeader& header) {
  for (const auto& [name, values] : header) {
    if (!IsHeaderToken(name)) return Errorf("net/http: invalid header field name %q", name);
    // The value stays out of the message: it may be a credential.
    if (!std::ranges::all_of(values, validFieldValue)) {
      return Errorf("net/http: invalid header field value for %q", name);
    }
  }
  return std::nullopt;
}

bool validHostByte(char c) {
  constexpr std::string_view kMarks = "!$%&'()*+,-.:;=[]_~";
  return isAlnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos;
}

// "[fe80::1%en0]:8080" -> "[fe80::1]:8080": a zone only means something on this machine.
std::string removeZone(std::string host) {
  if (!host.starts_with('[')) return host;
  const auto close = host.rfind(']');
  if (close == std::string::npos) return host;
  const auto zone = host.rfind('%', close);
  if (zone == std::string::npos) return host;
  return host.erase(zone, close - zone);
}

// The Host line's value. A host that could not stand in the header (a blank, a control byte) is
// sent empty rather than altered, as the platform's client does.
std::string hostValue(const ParsedRequest& r) {
  std::string host = r.host.empty() ? r.url.host : r.host;
  if (!std::ranges::all_of(host, validHostByte)) return {};
  return removeZone(std::move(host));
}

// Whether `raw` is a path as a sender may write it: unescaped sub-delimiters and brackets are
// fine, and a '#' that came on the request line stays as the service got it; anything else
// needs its %XX.
// Bytes of UTF-8 (or any byte from 0x80 up) stay as written too: a service that got "/ünï"
// must get it so again, not "/%C3%BCn%C3%AF".
bool validEncodedPath(std::string_view raw) {
  constexpr std::string_view kAlsoValid = "!'()*[]%#";
  return std::ranges::all_of(raw, [&](char c) {
    return util::kRequestPathKeep.Keeps(c) || kAlsoValid.find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// The path as the request line wrote it, without its query: that of an origin-form "/a%2Fb?x"
// or of an absolute-form "http://host/a%2Fb?x"; empty for any other form.
std::string_view rawPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  const auto schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  const auto path = target.find('/', schemeEnd + 3);
  return path == std::string_view::npos ? std::string_view{} : target.substr(path);
}

// The path as it was written where that still reads as the URL's path (so "%2F" stays as it
// came), else the path escaped afresh.
std::string escapedPath(const ParsedRequest& r) {
  const std::string_view raw = rawPath(r.target);
  if (!raw.empty() && validEncodedPath(raw) && util::PercentDecode(raw) == r.url.path) {
    return std::string(raw);
  }
  if (r.url.path == "*") return "*";
  return util::PercentEscape(r.url.path, util::kRequestPathKeep);
}

// Path and query, never scheme and host: the local service gets an origin-form target. A CONNECT
// names only its host.
std::string requestTarget(const ParsedRequest& r, std::string_view method, std::string_view host) {
  if (method == "CONNECT" && r.url.path.empty()) return std::string(host);
  std::string target = escapedPath(r);
  if (target.empty()) target = "/";
  // A '?' with nothing after it was written that way, and stays.
  if (!r.url.rawQuery.empty() || r.target.find('?') != std::string::npos) {
    target += '?';
    target += r.url.rawQuery;
  }
  return target;
}

// HTTP/1.0 closes after one exchange unless keep-alive was asked for; written as HTTP/1.1 the
// request has to say so. The line is left out when the request's own Connection header, which
// is written among the other headers, leads with "close" already.
bool usuallyLacksBody(std::string_view method) {
  constexpr std::array<std::string_view, 6> kMethods = {"GET",     "HEAD",     "DELETE",
                                                        "OPTIONS", "PROPFIND", "SEARCH"};
  return isOneOf(method, kMethods);
}

bool isChunked(const ParsedRequest& r) {
  return !r.transferEncoding.empty() && r.transferEncoding.front() == "chunked";
}

// The length the body goes out with; none when it goes out chunked. A body of unknown length
// that was not chunked is chunked now, except an empty one of a method that normally has none,
// which is sent without body: bodies on a GET confuse servers.
std::optional<std::int64_t> outgoingLength(const HttpRequest& request, std::string_view method,
                                           std::string_view bytes) {
  const ParsedRequest& r = request.Request;
  if (isChunked(r)) return std::nullopt;
  if (r.contentLength > 0) return r.contentLength;
  if (r.contentLength == 0 && request.BodyBytes.empty()) return 0;
  if (usuallyLacksBody(method) && bytes.empty()) return 0;
  return std::nullopt;
}

// "Content-Length: N", also 0 for the methods whose servers expect one, or chunked.
std::string framingLines(std::optional<std::int64_t> length, std::string_view method) {
  if (!length) return "Transfer-Encoding: chunked\r\n";
  if (*length > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    return util::Sprintf("Content-Length: %d\r\n", *length);
  }
  return {};
}

// The trailers that a chunked request announced, as one "Trailer" line of canonical names,
// sorted; empty when it announced none.
Result trailerLine(const ParsedRequest& r) {
  const auto announced = r.header.find("Trailer");
  if (!isChunked(r) || announced == r.header.end()) return std::string();
  std::set<std::string, std::less<>> names;
  for (const std::string_view list : announced->second) {
    for (const std::string_view element : elements(list)) {
      std::string name = CanonicalHeaderKey(element);
      if (isOneOf(name, kFramingNames)) {
        return std::unexpected(Errorf("invalid Trailer key %q", name));
      }
      names.insert(std::move(name));
    }
  }
  if (names.empty()) return std::string();
  std::string line = "Trailer: ";
  for (const auto& name : names) {
    if (&name != &*names.begin()) line += ',';
    line += name;
  }
  return line + "\r\n";
}

// The header's own value, trimmed; none for an empty value.
std::string userAgentLine(const HttpHeader& header) {
  if (!header.contains("User-Agent")) return util::Sprintf("User-Agent: %s\r\n", kDefaultUserAgent);
  const std::string_view value = firstValue(header, "User-Agent");
  return value.empty() ? std::string()
                       : util::Sprintf("User-Agent: %s\r\n",
                                       util::TrimSpace(oneLine(value), util::kLineSpace));
}

// Values are trimmed of surrounding white space, their line breaks written as blanks.
std::string otherHeaderLines(const HttpHeader& header) {
  std::string out;
  for (const auto& [name, values] : header) {
    if (isOneOf(name, kWrittenApart)) continue;
    for (const std::string_view value : values) {
      out += name;
      out += ": ";
      out += util::TrimSpace(oneLine(value), util::kLineSpace);
      out += "\r\n";
    }
  }
  return out;
}

// The client asks for compression itself unless the caller chose an encoding or a byte range
// (whose offsets refer to the uncompressed form), or nothing comes back to compress.
bool addsAcceptEncoding(const ParsedRequest& r, std::string_view method) {
  return firstValue(r.header, "Accept-Encoding").empty() && firstValue(r.header, "Range").empty() &&
         method != "HEAD";
}

// The body in one chunk, the last chunk, and the trailers that followed it.
std::string chunked(std::string_view bytes, const HttpHeader& trailer) {
  std::string out;
  if (!bytes.empty()) out = util::Sprintf("%x\r\n", bytes.size()) + std::string(bytes) + "\r\n";
  out += "0\r\n";
  for (const auto& [name, values] : trailer) {
    for (const std::string_view value : values) {
      out += name;
      out += ": ";
      out += util::TrimSpace(oneLine(value), util::kLineSpace);
      out += "\r\n";
    }
  }
  return out + "\r\n";
}

// A request that is not HTTP/1.1 as the standard has it is written as it came: its head byte for
// byte, then its body (chunked again where it came chunked). Rewriting it would send the
// service something else than what it accepted.
Result asItCame(const HttpRequest& request, bool body) {
  const ParsedRequest& r = request.Request;
  const bool hasBody = isChunked(r) || r.contentLength != 0 || !request.BodyBytes.empty();
  if (!body || !hasBody) return request.RawHead;
  if (request.BodyTruncated) {
    return std::unexpected(
        Errorf("request body captured only in part (%d bytes kept)", request.BodyBytes.size()));
  }
  if (isChunked(r)) return request.RawHead + chunked(request.BodyBytes, r.trailer);
  return request.RawHead + request.BodyBytes;
}

}  // namespace

Result DumpRequestOut(const HttpRequest& request, bool body) {
  if (!request.Malformed.empty()) return asItCame(request, body);
  const ParsedRequest& r = request.Request;
  if (auto error = checkHeader(r.header)) return std::unexpected(std::move(*error));
  const std::string method = r.method.empty() ? "GET" : r.method;
  if (!IsHeaderToken(method)) return std::unexpected(Errorf("net/http: invalid method %q", method));
  if (r.host.empty() && r.url.host.empty()) {
    return std::unexpected(util::Error("http: no Host in request URL"));
  }

  const std::string host = hostValue(r);
  const std::string target = requestTarget(r, method, host);
  if (std::ranges::any_of(target, isCtl)) {
    return std::unexpected(util::Error("net/http: can't write control character in Request.URL"));
  }
  const auto trailer = trailerLine(r);
  if (!trailer) return std::unexpected(trailer.error());

  // Without the body, a request that has one keeps the framing that announces it, and the output
  // ends after the headers.
  const bool hasBody = isChunked(r) || r.contentLength != 0 || !request.BodyBytes.empty();
  const bool headersOnly = !body && hasBody;
  if (!headersOnly && request.BodyTruncated) {
    return std::unexpected(
        Errorf("request body captured only in part (%d bytes kept)", request.BodyBytes.size()));
  }
  const std::string_view bytes = headersOnly ? std::string_view{} : request.BodyBytes;
  const auto length = outgoingLength(request, method, bytes);
  if (!headersOnly && length && *length != static_cast<std::int64_t>(bytes.size())) {
    return std::unexpected(
        Errorf("http: ContentLength=%d with Body length %d", *length, bytes.size()));
  }

  std::string out = util::Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\n", method, target, host);
  out += userAgentLine(r.header);
  out += framingLines(length, method);
  out += *trailer;
  out += otherHeaderLines(r.header);
  if (addsAcceptEncoding(r, method)) out += "Accept-Encoding: gzip\r\n";
  out += "\r\n";

  if (headersOnly) return out;
  return length ? out + std::string(bytes) : out + chunked(bytes, r.trailer);
}

}  // namespace kelvo::proto
