/*
 * Covers random ids, the generator behind them, the system seed and the crash report. The
 * generator keeps its state between calls and SeedRandom restarts its sequence, so tests that need
 * known draws seed it right before drawing; an extra draw in between would shift the results.
 */
#include "util/id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "util/panic_trace.hpp"
#include "util/random.hpp"

using namespace kelvo::util;

TEST(RandId, LengthAndAlphabet) {
  EXPECT_EQ(RandId(0), "");
  for (std::size_t n : {1u, 3u, 4u, 5u, 8u}) {
    const std::string id = RandId(n);
    EXPECT_EQ(id.size(), 2 * n);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(RandId, BytesOfEachDrawAreLowestFirst) {
  SeedRandom(42);
  const std::uint32_t first = RandomUint32();
  const std::uint32_t second = RandomUint32();
  SeedRandom(42);
  // Six bytes make twelve digits and a terminator. They take one full draw and the low two bytes
  // of the next: a first draw of 0x04030201 would give "01020304".
  char expected[13];
  std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x%02x%02x", first & 0xff,
                (first >> 8) & 0xff, (first >> 16) & 0xff, first >> 24, second & 0xff,
                (second >> 8) & 0xff);
  EXPECT_EQ(RandId(6), expected) << "a final partial group uses the low bytes of its draw";
}

TEST(RandId, SameSeedSameIds) {
  SeedRandom(7);
  const std::string a = RandId(8);
  SeedRandom(7);
  EXPECT_EQ(RandId(8), a);
}

TEST(RandomGenerator, ConcurrentDrawsAreDistinctEnough) {
  SeedRandom(1);
  std::vector<std::vector<std::string>> ids(4);
  {
    // Leaving this block joins the jthreads, so the ids are complete before they are read below.
    // Each thread fills its own vector, and `ids` is not resized while they run.
    std::vector<std::jthread> threads;
    for (auto& out : ids) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 500; ++i) out.push_back(RandId(8));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 2000u);
  for (int i = 0; i < 1000; ++i) EXPECT_GE(RandomInt31(), 0);
}

TEST(RandomSeed, ReadsTheSystemSource) {
  auto a = RandomSeed();
  auto b = RandomSeed();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(MakePanicTrace, Layout) {
  const std::string report = MakePanicTrace(Error("boom"), "goroutine 1 [running]:\nmain.main()");
  EXPECT_EQ(report.rfind("panic: boom\n\ngoroutine 1 [running]:\nmain.main()\n\n", 0), 0u) << report;
  EXPECT_NE(report.find("\n\nOh noes! kelvo crashed!\n\nPlease submit the stack trace and any "
                        "relevant information to:\n"),
            std::string::npos);
}

TEST(MakePanicTrace, StackIsCutTo4096Bytes) {
  const std::string stack(10000, 's');
  const std::string report = MakePanicTrace("x", stack);
  EXPECT_NE(report.find(std::string(4096, 's') + "\n\n"), std::string::npos);
  // One more byte must not be found: together with the check above this fixes the cut at exactly
  // 4096.
  EXPECT_EQ(report.find(std::string(4097, 's')), std::string::npos);

  const std::string live = MakePanicTrace("boom");
  EXPECT_EQ(live.rfind("panic: boom\n\n", 0), 0u);
  EXPECT_GT(live.size(), 200u) << "holds the current stack";
}
