// The HTTP proxy's answer to CONNECT: the head is cut into lines as the dialer cuts it (at line
// feeds, a CR before the feed dropped, at most 4096 bytes) and each line is checked.
//
// Invariant besides "no crash": a head that is accepted has a three-digit status code that the
// status text begins with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conn/proxy_response.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxHead = 4096;
  const std::string_view bytes(reinterpret_cast<const char*>(data), std::min(size, kMaxHead));
  kelvo::conn::ProxyResponse response;
  std::string line;
  for (const char c : bytes) {
    if (response.Done()) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.ends_with('\r')) line.pop_back();
    if (response.Line(line)) return 0;
    line.clear();
  }
  if (!response.Done()) return 0;
  const int code = response.StatusCode();
  if (code < 0 || code > 999) kelvo::fuzz::Fail("status code out of range", response.Status());
  const std::string digits = std::to_string(code);
  const std::string padded = std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
  if (!response.Status().starts_with(padded)) {
    kelvo::fuzz::Fail("status text does not begin with its code", response.Status());
  }
  return 0;
}
