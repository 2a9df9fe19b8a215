// A request the user edited in the page before replaying it: read as the capture reads
// requests, then written as the replay writer writes every replay, so that it reaches the local
// service in the same form as any other replay.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kelvo::views::web {

// Larger edits are refused; a replayed request is meant to be read by a person first.
inline constexpr std::size_t kEditedRequestLimit = 1024 * 1024;

// The bytes to replay, or a sentence saying why the text is no request to send: over the
// limit, not one whole HTTP/1.x request, or a request the writer refuses (no host, a header
// that is not a token).
std::expected<std::string, std::string> PrepareEditedRequest(std::string_view text);

}  // namespace kelvo::views::web
