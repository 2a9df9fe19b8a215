/*
 * Takes three zeroed 256-byte buffers from a pool with room for two and returns them: the third is
 * not kept, and a buffer of another size is refused with an exception.
 */
#include "conn/leakybuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

namespace conn = kelvo::conn;

TEST(LeakyBuf, KeepsAtMostItsCapacityAndRefusesForeignBuffers) {
  conn::LeakyBuf pool(256, 2);
  auto a = pool.Get(), b = pool.Get(), c = pool.Get();
  EXPECT_EQ(a.size(), 256u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char x) { return x == 0; }));
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.Put(std::move(c));
  EXPECT_EQ(pool.Idle(), 2u);
  EXPECT_THROW(pool.Put(std::vector<char>(4096)), std::logic_error);
}

}  // namespace
