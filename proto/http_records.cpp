#include "proto/http_records.hpp"

#include "proto/canonical_header.hpp"
#include "util/strings.hpp"
#include "util/url.hpp"

namespace kelvo::proto {

namespace {

std::string protoText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// The header section as the platform keeps it: canonical names, values in order of arrival,
// without the framing the parser already took care of. The first `headerFields` fields are the
// header; any after them came as trailers of a chunked body.
template <class Fields>
void splitFields(const Fields& fields, std::size_t headerFields, bool isRequest,
                 HttpHeader& header, HttpHeader& trailer) {
  std::size_t index = 0;
  for (const auto& field : fields) {
    std::string name = CanonicalHeaderKey(field.name_string());
    if (index++ >= headerFields) {
      trailer[name].emplace_back(field.value());
      continue;
    }
    if (name == "Transfer-Encoding" || (isRequest && name == "Host")) continue;
    header[name].emplace_back(field.value());
  }
}

// The path and query of a target; a target that is no URI at all is kept whole as the path.
bool readTarget(ParsedRequest& r) {
  auto url = util::ParseRequestUri(r.target);
  if (!url) {
    const std::size_t query = r.target.find('?');
    r.url = {};
    r.url.path = r.target.substr(0, query);
    if (query != std::string::npos) r.url.rawQuery = r.target.substr(query + 1);
    return false;
  }
  r.url = std::move(*url);
  return true;
}

// The fields of a leniently read head as they came, in place of the tidied ones.
void lenientHeader(const LenientHead& head, bool isRequest, HttpHeader& header) {
  header.clear();
  for (const auto& [field, value] : head.fields) {
    std::string name = CanonicalHeaderKey(field);
    if (name == "Transfer-Encoding" || (isRequest && name == "Host")) continue;
    header[name].push_back(value);
  }
}

}  // namespace

ParsedRequest parsedRequest(const RequestParser& parser, std::size_t headerFields,
                            bool& targetRead) {
  const auto& m = parser.get();
  ParsedRequest r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  targetRead = readTarget(r);
  r.protoMajor = static_cast<int>(m.version() / 10);
  r.protoMinor = static_cast<int>(m.version() % 10);
  r.proto = protoText(m.version());
  splitFields(m.base(), headerFields, true, r.header, r.trailer);
  // An absolute-form target names the host itself; the Host header is then only a copy.
  r.host = r.url.host.empty() ? std::string(m[http::field::host]) : r.url.host;
  r.url.scheme = "http";
  r.url.host = r.host;
  if (m.chunked()) {
    r.contentLength = -1;
    r.transferEncoding = {"chunked"};
  } else if (const auto length = parser.content_length()) {
    r.contentLength = static_cast<std::int64_t>(*length);
  }
  return r;
}

// A request the strict parser refused: what the service got, as a lenient reading found it.
void lenientRequest(const LenientHead& head, ParsedRequest& r) {
  r.method = head.first;
  r.target = head.second;
  readTarget(r);
  lenientHeader(head, true, r.header);
  r.host = r.url.host;
  if (r.host.empty()) {
    for (const auto& [name, value] : head.fields) {
      if (util::EqualFold(name, "Host")) {
        r.host = value;
        break;
      }
    }
  }
  r.url.scheme = "http";
  r.url.host = r.host;
}

void lenientResponse(const LenientHead& head, ParsedResponse& r) {
  r.status = head.second + " " + head.third;
  lenientHeader(head, false, r.header);
}

ParsedResponse parsedResponse(const ResponseParser& parser, std::size_t headerFields) {
  const auto& m = parser.get();
  ParsedResponse r;
  r.statusCode = static_cast<int>(m.result_int());
  r.status = std::to_string(r.statusCode) + " " + std::string(m.reason());
  r.protoMajor = static_cast<int>(m.version() / 10);
  r.protoMinor = static_cast<int>(m.version() % 10);
  r.proto = protoText(m.version());
  splitFields(m.base(), headerFields, false, r.header, r.trailer);
  if (m.chunked()) {
    r.contentLength = -1;
    r.transferEncoding = {"chunked"};
  } else if (const auto length = parser.content_length()) {
    r.contentLength = static_cast<std::int64_t>(*length);
  } else {
    r.contentLength = parser.need_eof() ? -1 : 0;
  }
  return r;
}

}  // namespace kelvo::proto
