// The signed token of an account API URL ("_upt"): eight hex digits of an MD5 over the salt, the
// expiry and the path, followed by the expiry in Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::devserver {

// Digits [12, 20) of the lower-case hex MD5 of "<salt>&<expiry>&<path>".
std::string SignatureDigits(std::string_view salt, std::string_view expiry, std::string_view path);

// Accepts `upt` when its digits match and its expiry is not before `now`.
util::MaybeError CheckSignature(std::string_view salt, std::string_view path, std::string_view upt,
                                std::chrono::system_clock::time_point now);

}  // namespace kelvo::devserver
