/*
 * Fills small rings and checks what they keep, in which order, and what an add pushes out. The
 * last test adds and slices from four threads at once.
 */
#include "util/ring.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

using kelvo::util::Ring;

TEST(Ring, KeepsCapacityMinusOneNewestFirst) {
  Ring<int> ring(10);
  std::vector<std::optional<int>> returned;
  for (int i = 1; i <= 12; ++i) returned.push_back(ring.Add(i));

  EXPECT_EQ(ring.Slice(), (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(returned[8], std::nullopt) << "the ninth add fits";
  // The tenth add exceeds the nine that fit, so it hands back the oldest value, 1.
  EXPECT_EQ(returned[9], 1);
  EXPECT_EQ(returned[10], 2);
  EXPECT_EQ(returned[11], 3);
}

// With no room for even one value, an add returns its own argument at once.
TEST(Ring, TinyCapacitiesStayEmpty) {
  for (long capacity : {1L, 0L, -3L}) {
    Ring<int> ring(capacity);
    EXPECT_EQ(ring.Add(5), 5) << "capacity " << capacity;
    EXPECT_TRUE(ring.Slice().empty()) << "capacity " << capacity;
  }
}

TEST(Ring, SliceIsASnapshot) {
  Ring<int> ring(3);
  EXPECT_TRUE(ring.Slice().empty());
  ring.Add(1);
  const auto before = ring.Slice();
  ring.Add(2);
  ring.Add(3);
  EXPECT_EQ(before, (std::vector<int>{1}));
  EXPECT_EQ(ring.Slice(), (std::vector<int>{3, 2}));
}

TEST(Ring, AddAndSliceFromManyThreads) {
  Ring<int> ring(20);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < 1000; ++i) {
        ring.Add(t * 1000 + i);
        EXPECT_LE(ring.Slice().size(), 19u);
      }
    });
  }
  // Destroying the threads joins them, so the final slice sees all 4000 adds.
  threads.clear();
  EXPECT_EQ(ring.Slice().size(), 19u);
}
