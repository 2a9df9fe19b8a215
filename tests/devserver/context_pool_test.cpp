// Which contexts each lane of the devserver's pool hands out.
#include "devserver/context_pool.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelvo::devserver {
namespace {

std::set<boost::asio::io_context*> handedOut(ContextPool& pool, ContextPool::Lane lane) {
  std::set<boost::asio::io_context*> seen;
  for (int i = 0; i < 32; ++i) seen.insert(&pool.Next(lane));
  return seen;
}

// The tunnel side's handshakes and the public users never share a thread once there are two;
// together the lanes use every context, and `any` hands out all of them.
TEST(ContextPoolTest, TheTunnelSideAndThePublicUsersHaveThreadsOfTheirOwn) {
  struct Case {
    unsigned threads;
    std::size_t tunnel;
    std::size_t publicUsers;
  };
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 1}, Case{3, 2, 1}, Case{8, 4, 4}}) {
    SCOPED_TRACE(c.threads);
    ContextPool pool(c.threads);
    const auto tunnel = handedOut(pool, ContextPool::Lane::tunnel);
    const auto users = handedOut(pool, ContextPool::Lane::publicUsers);
    const auto any = handedOut(pool, ContextPool::Lane::any);
    EXPECT_EQ(tunnel.size(), c.tunnel);
    EXPECT_EQ(users.size(), c.publicUsers);
    EXPECT_EQ(any.size(), c.threads);
    std::set<boost::asio::io_context*> both = tunnel;
    both.insert(users.begin(), users.end());
    EXPECT_EQ(both.size(), c.threads == 1 ? 1 : c.tunnel + c.publicUsers);
  }
}

}  // namespace
}  // namespace kelvo::devserver
