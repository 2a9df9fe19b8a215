// Undoing content codings on outside bytes: any body under any list of codings, whole or cut.
//
// Invariants besides "no crash": the output never passes the limit, nothing comes out unless
// the body was decoded, and a body with codings always gets a note saying what was done.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "proto/content_coding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kEncodings[] = {
      "gzip", "deflate", "br", "gzip, gzip, gzip", "deflate, br", "br, gzip", "x-gzip, identity",
      "gzip, zstd"};
  constexpr std::size_t kLimit = 256 * 1024;
  if (size < 2) return 0;
  const std::string& encoding = kEncodings[data[0] % std::size(kEncodings)];
  const bool cut = (data[1] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const auto got = kelvo::proto::DecodeContent({&encoding, 1}, body, cut, kLimit);
  if (got.Bytes.size() > kLimit) kelvo::fuzz::Fail("output past the limit", got.Note);
  if (!got.Decoded && !got.Bytes.empty()) kelvo::fuzz::Fail("bytes without decoding", got.Note);
  if (body.empty() != got.Note.empty()) kelvo::fuzz::Fail("note missing or out of place", got.Note);
  return 0;
}
