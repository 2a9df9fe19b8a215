/*
 * Hashes the text in one OpenSSL call, then writes each digest byte as two digits, high nibble
 * first, so 0x0a becomes "0a".
 */
#include "util/md5.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace kelvo::util {

std::string Md5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  // OpenSSL sets size to the 16 bytes of MD5, giving 32 digits.
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace kelvo::util
