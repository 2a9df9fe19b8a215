// The replay writer: a captured request turned back into the bytes that an HTTP/1.1 client
// sends for it. The web inspector shows these bytes as the request's raw form, and a replay
// writes them unchanged to a new connection to the local service.
#pragma once

#include <expected>
#include <string>

#include "proto/http_txn.hpp"
#include "util/error.hpp"

namespace kelvo::proto {

// The request as the platform's HTTP/1.1 client writes it: request line (always HTTP/1.1),
// Host, User-Agent, the body framing
// (Content-Length or chunked, then Trailer), the other headers sorted by name, an added
// "Accept-Encoding: gzip" where the client would ask for compression, the blank line and the
// body (chunk-framed when chunked).
//
// A Malformed request is written as it came instead: RawHead, then the body.
//
// With `body` false, a request that has a body keeps the framing of its headers but the result
// ends right after the blank line.
//
// Fails, with the client's own messages, where the client refuses to send: a header name that
// is not a token, a header value holding control characters other than line breaks (which become blanks), a method
// that is not a token, no host at all, a control character in the request target, a body whose
// length differs from its Content-Length. It also fails when the capture kept only part of the
// body, as those bytes cannot be written whole.
std::expected<std::string, util::Error> DumpRequestOut(const HttpRequest& request, bool body);

}  // namespace kelvo::proto
