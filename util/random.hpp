// The process-wide pseudo-random generator. Start-up seeds it from the system's cryptographic
// source; any task may draw from it at the same time.
#pragma once

#include <cstdint>

namespace kelvo::util {

void SeedRandom(std::int64_t seed);
std::uint32_t RandomUint32();
// A non-negative 31-bit number (connection identifiers).
std::int32_t RandomInt31();

}  // namespace kelvo::util
