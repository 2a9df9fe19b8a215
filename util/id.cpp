/*
 * Produces random values: a 64-bit seed straight from the kernel, and hex identifiers drawn from
 * RandomUint32.
 */
#include "util/id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "util/format.hpp"
#include "util/random.hpp"

namespace kelvo::util {

std::expected<std::int64_t, Error> RandomSeed() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::strerror(errno)));
    }
    // A call may deliver fewer bytes than asked for; the loop fetches the rest.
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t value = 0;
  // Runs from the last byte down, so bytes[0] ends up lowest.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<std::int64_t>(value);
}

std::string RandId(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  std::uint32_t draw = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // One 32-bit draw serves four bytes, lowest first: 0x0403020a gives "0a020304".
    if (i % 4 == 0) draw = RandomUint32();
    const auto byte = static_cast<unsigned>((draw >> (8 * (i % 4))) & 0xff);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace kelvo::util
