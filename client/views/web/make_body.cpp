/*
 * Packs a message body for the inspector page and runs the check that its content type calls for.
 * The three-argument-free base form does the encoding and checking; the form for cut bodies calls
 * it first and then replaces the length and the error.
 */
#include "client/views/web/make_body.hpp"

#include "client/views/web/query.hpp"
#include "client/views/web/xml_check.hpp"
#include "util/base64.hpp"
#include "util/format.hpp"
#include "util/json_reader.hpp"
#include "util/strings.hpp"

namespace kelvo::views::web {

SerializedBody makeBody(const proto::HttpHeader& header, std::string_view body) {
  SerializedBody b;
  b.Length = static_cast<std::int64_t>(body.size());
  b.Text = util::Base64Encode(body);
  b.ErrorOffset = -1;

  if (const auto it = header.find("Content-Type"); it != header.end() && !it->second.empty()) {
    b.RawContentType = it->second.front();
  }
  // Without a content type there is nothing to check, and the result holds only the length, the
  // Base64 text and an offset of -1.
  if (b.RawContentType.empty()) return b;
  const std::string_view raw = b.RawContentType;
  // Parameters are cut off before comparing: "text/xml; charset=utf-8" becomes "text/xml". With no
  // semicolon, find gives npos and substr keeps everything.
  b.ContentType = std::string(util::TrimSpace(raw.substr(0, raw.find(';')), util::kAsciiSpace));

  if (b.ContentType == "application/xml" || b.ContentType == "text/xml") {
    if (auto failure = CheckXml(body)) {
      b.Error = std::move(failure->message);
      // The parser names a line only: point at where that line begins.
      if (failure->line > 0) {
        b.ErrorOffset = static_cast<std::int64_t>(LineOffset(body, failure->line));
      }
    }
  } else if (b.ContentType == "application/json") {
    if (auto failure = util::CheckJson(body)) {
      b.Error = failure->error.Message();
      b.ErrorOffset = static_cast<std::int64_t>(failure->offset);
    }
  } else if (b.ContentType == "application/x-www-form-urlencoded") {
    auto parsed = ParseQuery(body);
    // The parsed values are kept even when the query also has an error.
    b.Form = std::move(parsed.values);
    if (parsed.error) b.Error = parsed.error->Message();
  }
  return b;
}

SerializedBody makeBody(const proto::HttpHeader& header, std::string_view body, bool truncated,
                        std::uint64_t size) {
  SerializedBody b = makeBody(header, body);
  // Must come after the check, whose error and offset it overwrites.
  if (truncated) {
    b.Length = static_cast<std::int64_t>(size);
    b.Error = util::Sprintf("Body captured only in part: the first %d of %d bytes are shown",
                            body.size(), size);
    b.ErrorOffset = -1;
  }
  return b;
}

}  // namespace kelvo::views::web
