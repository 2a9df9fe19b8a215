// Decoding a gzip stream (an HTTP answer, an embedded file), bounded so that a small input
// cannot unpack into gigabytes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::util {

// The content of the gzip stream `data` (members one after another are joined). Errors read as
// the gzip reader's usual texts: "EOF", "unexpected EOF", "gzip: invalid header",
// "gzip: invalid checksum", "flate: corrupt input (...)", or "gzip: content larger than N bytes"
// once the content passes `limit`.
std::expected<std::string, Error> Gunzip(std::string_view data, std::size_t limit);

}  // namespace kelvo::util
