// Undoing a message body's Content-Encoding (gzip, deflate, br), bounded: a body of a few
// hundred bytes can stand for gigabytes, and the body may be only the part the capture kept.
// No I/O; the result always says what was done.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::proto {

// No decoding gives more than this, whatever limit a caller asks for.
inline constexpr std::size_t kDecodedCap = 16 * 1024 * 1024;

// More codings than this on one body are not undone: no server stacks them so.
inline constexpr std::size_t kMaxCodings = 8;

struct DecodedContent {
  // Codings were undone: Bytes holds the content, or as much of it as came out (see Note).
  bool Decoded = false;
  std::string Bytes;
  bool Whole = false;  // Bytes is all of the content: no limit, cut or error stopped it
  // What was done, for the reader: "gzip, 10,759 -> 268,000 bytes", with "; decoding stopped at
  // N bytes", "; body cut by the capture: decoded part only" or "; stopped by an error: ..."
  // after it; "gzip: not decoded (...)" where nothing came out. Empty for a body without codings.
  std::string Note;
};

// Undoes the codings listed in `encodings` (the Content-Encoding values in header order, each a
// comma-separated list; the last applied is undone first) on `body`. Known codings: gzip and
// x-gzip, deflate (zlib-wrapped as the name says, or raw deflate as some servers send it), br,
// identity. With an unknown coding among them the body is left as it is. `cut` says the body is
// a prefix of the real one, so its end is not an error. Output stops at `limit` bytes (at most
// kDecodedCap) at every layer, so the work is bounded by the limit and the number of codings.
DecodedContent DecodeContent(std::span<const std::string> encodings, std::string_view body,
                             bool cut, std::size_t limit);

}  // namespace kelvo::proto
