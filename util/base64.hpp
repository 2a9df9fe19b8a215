// Standard Base64 (alphabet A-Z a-z 0-9 + /, padded with '='), with the decoder's rules and error
// text of the Go platform: line feeds and carriage returns in the input are skipped, and an error
// names the offset of the first byte that cannot be right.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::util {

std::string Base64Encode(std::string_view data);

struct Base64Decoded {
  std::string data;  // every byte decoded before the error, or all of them
  MaybeError error;  // "illegal base64 data at input byte N"
};

Base64Decoded Base64Decode(std::string_view text);

}  // namespace kelvo::util
