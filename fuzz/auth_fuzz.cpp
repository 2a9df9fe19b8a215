// The account service's answer: the body of the /auth response decoded into a fresh AuthRespon
// by the platform's JSON rules (tunnels map, nested records, integer ranges, case-insensitive
// keys). The decoder must reject or accept, never crash, whatever the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/auth.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = kelvo::client::decodeAuthRespon(body);
  // Decoding keeps no state between answers.
  auto second = kelvo::client::decodeAuthRespon(body);
  if (first.has_value() != second.has_value()) kelvo::fuzz::Fail("two decodings of one answer differ");
  return 0;
}
