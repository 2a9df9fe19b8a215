/*
 * One engine behind one mutex serves all callers, so concurrent draws interleave in a single
 * sequence and seeding restarts it for everyone.
 */
#include "util/random.hpp"

#include <mutex>
#include <random>

namespace kelvo::util {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{1};  // unseeded runs are repeatable, as with any seedable source
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

void SeedRandom(std::int64_t seed) {
  Generator& g = generator();
  std::lock_guard lock(g.mu);
  g.engine.seed(static_cast<std::uint64_t>(seed));
}

std::uint32_t RandomUint32() {
  Generator& g = generator();
  std::lock_guard lock(g.mu);
  return static_cast<std::uint32_t>(g.engine() >> 32);
}

// Dropping the lowest bit leaves at most 0x7fffffff, which keeps the cast non-negative.
std::int32_t RandomInt31() { return static_cast<std::int32_t>(RandomUint32() >> 1); }

}  // namespace kelvo::util
