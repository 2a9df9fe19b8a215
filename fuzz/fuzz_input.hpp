// How the stream targets read their input: a first byte n (mod 9) that says how many piece
// sizes follow, the n sizes (1 to 256 bytes each, used in turn), then the payload. n = 0 hands
// the payload over in one piece. So the fuzzer chooses the splits together with the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::fuzz {

struct SplitInput {
  std::vector<std::size_t> sizes;  // empty: one piece
  std::string_view payload;
};

inline SplitInput ReadSplitInput(const std::uint8_t* data, std::size_t size) {
  SplitInput in;
  if (size == 0) return in;
  std::size_t count = data[0] % 9;
  std::size_t pos = 1;
  for (; count > 0 && pos < size; --count, ++pos) in.sizes.push_back(std::size_t{data[pos]} + 1);
  in.payload = std::string_view(reinterpret_cast<const char*>(data) + pos, size - pos);
  return in;
}

// `text` cut into pieces of the given sizes, taken in turn.
inline std::vector<std::string> Pieces(std::string_view text, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  if (sizes.empty()) {
    if (!text.empty()) out.emplace_back(text);
    return out;
  }
  for (std::size_t i = 0; !text.empty(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], text.size());
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// A finding that is not a crash (a broken invariant): print it and abort, so the fuzzer keeps
// the input and the replay test fails on it.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

}  // namespace kelvo::fuzz
