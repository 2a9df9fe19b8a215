#include "client/views/web/make_body.hpp"

#include "client/views/web/query.hpp"
#include "client/views/web/xml_check.hpp"
#include "proto/content_coding.hpp"
#include "util/base64.hpp"
#include "util/format.hpp"
#include "util/json_reader.hpp"
#include "util/strings.hpp"

namespace kelvo::views::web {
namespace {

// How much a coded body may decode to: 8 times what the capture keeps of a body, so that a kept
// prefix of a compressed page comes out in full, and a bomb stops there.
constexpr std::size_t kDecodeLimit = 8 * proto::kBodyLimit;

// The check the content type calls for, on the body's content (decoded where it was coded).
void check(SerializedBody& b, std::string_view content) {
  if (b.ContentType == "application/xml" || b.ContentType == "text/xml") {
    if (auto failure = CheckXml(content)) {
      b.Error = std::move(failure->message);
      // The parser names a line only: point at where that line begins.
      if (failure->line > 0) {
        b.ErrorOffset = static_cast<std::int64_t>(LineOffset(content, failure->line));
      }
    }
  } else if (b.ContentType == "application/json") {
    if (auto failure = util::CheckJson(content)) {
      b.Error = failure->error.Message();
      b.ErrorOffset = static_cast<std::int64_t>(failure->offset);
    }
  } else if (b.ContentType == "application/x-www-form-urlencoded") {
    auto parsed = ParseQuery(content);
    b.Form = std::move(parsed.values);
    if (parsed.error) b.Error = parsed.error->Message();
  }
}

}  // namespace

SerializedBody makeBody(const proto::HttpHeader& header, std::string_view body) {
  return makeBody(header, body, false, body.size());
}

SerializedBody makeBody(const proto::HttpHeader& header, std::string_view body, bool truncated,
                        std::uint64_t size) {
  SerializedBody b;
  b.Length = static_cast<std::int64_t>(truncated ? size : body.size());
  b.Text = util::Base64Encode(body);
  b.ErrorOffset = -1;

  std::string_view content = body;
  proto::DecodedContent decoded;
  if (const auto it = header.find("Content-Encoding"); it != header.end()) {
    decoded = proto::DecodeContent(it->second, body, truncated, kDecodeLimit);
    b.Decoding = decoded.Note;
    if (decoded.Decoded) {
      b.Decoded = util::Base64Encode(decoded.Bytes);
      content = decoded.Bytes;
    }
  }

  if (const auto it = header.find("Content-Type"); it != header.end() && !it->second.empty()) {
    b.RawContentType = it->second.front();
  }
  if (!b.RawContentType.empty()) {
    const std::string_view raw = b.RawContentType;
    b.ContentType = std::string(util::TrimSpace(raw.substr(0, raw.find(';')), util::kAsciiSpace));
    // Coded bytes that could not be decoded say nothing about their content.
    if (decoded.Decoded || b.Decoding.empty()) check(b, content);
  }

  // A check of a part would only report where the part ends.
  if (truncated) {
    b.Error = util::Sprintf("Body captured only in part: the first %d of %d bytes are shown",
                            body.size(), size);
    b.ErrorOffset = -1;
  } else if (decoded.Decoded && !decoded.Whole && !b.ContentType.empty()) {
    b.Error = util::Sprintf("Body decoded only in part: the first %d bytes are shown",
                            decoded.Bytes.size());
    b.ErrorOffset = -1;
  }
  return b;
}

}  // namespace kelvo::views::web
