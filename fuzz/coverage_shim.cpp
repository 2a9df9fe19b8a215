// Edge feedback for libFuzzer from GCC. GCC instruments with -fsanitize-coverage=trace-pc (one
// call per basic block) and trace-cmp; the libFuzzer of clang 14 refuses trace-pc calls, so the
// link sends them (--wrap) here, where each calling address is hashed into a table of 8-bit
// counters that libFuzzer reads like clang's inline counters. The cmp hooks go to libFuzzer
// unchanged. Colliding addresses share a counter: coarser than clang's exact edges, good enough
// to steer the search.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
std::uint8_t counters[kCounters];
// libFuzzer wants one (pc, flags) pair per counter; the slot numbers stand in for the pcs.
std::uintptr_t pcTable[2 * kCounters];

struct Registration {
  __attribute__((no_sanitize_coverage)) Registration() {
    for (std::size_t i = 0; i < kCounters; ++i) pcTable[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kCounters);
  }
};
// Before any other constructor of the program runs instrumented code.
__attribute__((init_priority(101))) Registration registration;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined))
void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  ++counters[(pc * 0x9E3779B97F4A7C15ull) >> (64 - 18)];
}

// GCC also traces floating-point comparisons, for which libFuzzer has no hooks.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
