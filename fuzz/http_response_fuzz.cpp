// The response side of the HTTP capture: fuzzed bytes read back from the local service, in
// fuzzer-chosen pieces, after well-formed requests. The first payload byte chooses the requests
// (plain, HEAD, a body with "Expect: 100-continue", a WebSocket upgrade), so interim answers,
// bodiless answers and upgrades are all reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/capture_driver.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

std::string requestsFor(unsigned char choice) {
  const std::string get = "GET /a HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
  const std::string head = "HEAD /h HTTP/1.1\r\nHost: demo.localhost\r\n\r\n";
  const std::string post =
      "POST /p HTTP/1.1\r\nHost: demo.localhost\r\nExpect: 100-continue\r\n"
      "Content-Length: 5\r\n\r\nhello";
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: demo.localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  switch (choice % 5) {
    case 0: return get + get + get;
    case 1: return head + get;
    case 2: return post + get;
    case 3: return upgrade + get;
    default: return get + head + post;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = kelvo::fuzz::ReadSplitInput(data, size);
  if (input.payload.empty()) return 0;
  const auto choice = static_cast<unsigned char>(input.payload.front());
  input.payload.remove_prefix(1);
  kelvo::fuzz::CheckCapture(requestsFor(choice), std::string(input.payload), {}, input.sizes);
  return 0;
}
