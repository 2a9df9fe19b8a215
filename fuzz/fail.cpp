#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

namespace kelvo::fuzz {

void Fail(std::string_view what, std::string_view detail) {
  // Written whole: captured bytes in the detail may hold NULs.
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace kelvo::fuzz
