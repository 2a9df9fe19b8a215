// The MD5 digest of a text in lower-case hex: what the account API's URL signatures are made of.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::util {

// Throws std::runtime_error only when OpenSSL has no MD5 (a broken installation).
std::string Md5Hex(std::string_view text);

}  // namespace kelvo::util
