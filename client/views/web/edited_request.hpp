// A request the user edited in the page before replaying it. The page sends the request's bytes
// as its form shows them, and those bytes are what the local service gets: nothing is re-sorted,
// re-cased, added or decoded on the way. Only the framing is checked, so that the service reads
// one whole request and the capture pairs it with its answer.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kelvo::views::web {

// Larger edits are refused; a replayed request is meant to be read by a person first.
inline constexpr std::size_t kEditedRequestLimit = 1024 * 1024;

struct EditedRequestOptions {
  // Set the Content-Length header to the size of the body after the blank line: its value is
  // replaced where it stands, or the header is added at the end of the head when the request
  // has a body but no framing of its own. A chunked request is left as it is.
  bool fixContentLength = false;
};

// The bytes to replay, or a sentence saying why they are no request to send: empty, over the
// limit, a head whose lines do not end in CRLF, or not exactly one whole HTTP/1.x request.
std::expected<std::string, std::string> PrepareEditedRequest(std::string bytes,
                                                             EditedRequestOptions options);

}  // namespace kelvo::views::web
