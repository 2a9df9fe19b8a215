// The inspector's body checks: a captured body under each content type that is checked (XML,
// JSON, form) and one that is not, whole or cut, plain or content-coded.
//
// Invariants besides "no crash": the body's length and Base64 are those of the bytes, and an
// error's offset lies inside the content checked, the decoded one where a coding applied (or is
// -1).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/views/web/make_body.hpp"
#include "fuzz/fuzz_input.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kTypes[] = {
      "application/json", "application/xml", "text/xml", "application/x-www-form-urlencoded",
      "application/json; charset=utf-8", "text/plain"};
  if (size < 2) return 0;
  constexpr std::string_view kEncodings[] = {"", "gzip", "br", "deflate, gzip"};
  const std::string_view type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view encoding = kEncodings[data[0] / std::size(kTypes) % std::size(kEncodings)];
  const bool truncated = (data[1] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  kelvo::proto::HttpHeader header;
  header["Content-Type"].emplace_back(type);
  if (!encoding.empty()) header["Content-Encoding"].emplace_back(encoding);

  const std::uint64_t whole = body.size() + (truncated ? 1000 : 0);
  const auto made = kelvo::views::web::makeBody(header, body, truncated, whole);
  if (made.Length != static_cast<std::int64_t>(truncated ? whole : body.size())) {
    kelvo::fuzz::Fail("wrong length");
  }
  if (made.Text != kelvo::util::Base64Encode(body)) kelvo::fuzz::Fail("wrong Base64");
  const std::size_t checked =
      made.Decoded.empty() ? body.size() : kelvo::util::Base64Decode(made.Decoded).data.size();
  if (!made.Error.empty() &&
      (made.ErrorOffset < -1 || made.ErrorOffset > static_cast<std::int64_t>(checked))) {
    kelvo::fuzz::Fail("error offset outside the body", made.Error);
  }
  return 0;
}
