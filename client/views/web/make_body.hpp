// A message body as the inspector page shows it, with the check its content type calls for.
#pragma once

#include <string_view>

#include "client/views/web/serialized.hpp"
#include "proto/http_txn.hpp"

namespace kelvo::views::web {

// The body's bytes in Base64 and its length, its content type, and by that type:
// "application/xml" and "text/xml" are checked as XML, "application/json" as one JSON value,
// "application/x-www-form-urlencoded" parsed into Form. A failed check gives Error and, where it
// can be placed, ErrorOffset (the byte at fault for JSON, the start of the failing line for XML);
// ErrorOffset is -1 otherwise. The types are compared exactly, so "Application/JSON" is not
// checked. A body with a Content-Encoding is decoded first, bounded (Decoded, Decoding), and the
// check runs on the decoded content, ErrorOffset counting in it; where decoding stopped early,
// Error says so instead of checking a part, and a body that could not be decoded is not checked.
SerializedBody makeBody(const proto::HttpHeader& header, std::string_view body);

// The same for a body the capture kept only in part: the kept bytes, decoded as far as they go,
// whose check would only report the cut, so Error says that the body is cut instead; Length is
// the whole body's `size`.
SerializedBody makeBody(const proto::HttpHeader& header, std::string_view body, bool truncated,
                        std::uint64_t size);

}  // namespace kelvo::views::web
