// Decompressing one stored gzip stream.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::assets {

// The content of the gzip stream `data` (members one after another are joined). Every failure
// reads "Read <name quoted>: <reason>", the reason worded as the gzip reader's usual texts: "EOF",
// "unexpected EOF", "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input (...)".
std::expected<std::string, util::Error> bindataRead(std::span<const unsigned char> data,
                                                    std::string_view name);

}  // namespace kelvo::assets
