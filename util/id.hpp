// Random seeds and identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "util/error.hpp"

namespace kelvo::util {

// 8 bytes of the system's cryptographic source as a little-endian signed number.
std::expected<std::int64_t, Error> RandomSeed();

// n random bytes from the process-wide generator, as 2n lower-case hex digits.
std::string RandId(std::size_t n);

}  // namespace kelvo::util
