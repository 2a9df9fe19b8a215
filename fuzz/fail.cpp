/*
 * Prints both texts to standard error and aborts; `%.*s` takes explicit lengths because a
 * string_view need not end in NUL.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

namespace kelvo::fuzz {

void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace kelvo::fuzz
