// The request side of the HTTP capture: fuzzed bytes written to the local service, in
// fuzzer-chosen pieces, answered by a well-formed service. Requests end the capture, carry
// bodies in every framing, ask for upgrades; the response side stays simple.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/capture_driver.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = kelvo::fuzz::ReadSplitInput(data, size);
  std::string responses;
  for (int i = 0; i < 4; ++i) responses += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  kelvo::fuzz::CheckCapture(std::string(input.payload), responses, input.sizes, {});
  return 0;
}
