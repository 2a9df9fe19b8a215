// Where new proxy tasks are placed among the client's threads.
#include "client/proxy_placement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <vector>

namespace kelvo::client {
namespace {

namespace asio = boost::asio;

// The controller's threads: strands handed out on the contexts in turn.
class Threads {
 public:
  explicit Threads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<asio::io_context>());
  }
  asio::any_io_executor NewStrand() {
    return asio::make_strand(*contexts_[next_++ % contexts_.size()]);
  }
  ProxyPlacement::Placed Place(ProxyPlacement& placement) {
    return placement.Place([this] { return NewStrand(); });
  }
  // Which thread `executor` runs on.
  std::size_t Index(const asio::any_io_executor& executor) const {
    const auto& context = asio::query(executor, asio::execution::context);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (&context == contexts_[i].get()) return i;
    }
    return contexts_.size();
  }
  std::size_t Size() const { return contexts_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::size_t next_ = 0;
};

// Tasks go to the threads without any first, then two to a thread, whatever the thread count.
TEST(ProxyPlacementTest, FillsEveryThreadBeforeAnyGetsASecondTask) {
  for (const std::size_t count : {1U, 2U, 3U, 5U}) {
    SCOPED_TRACE(count);
    Threads threads(count);
    ProxyPlacement placement;
    std::vector<ProxyPlacement::Placed> placed;
    for (std::size_t round = 1; round <= 2; ++round) {
      for (std::size_t i = 0; i < count; ++i) placed.push_back(threads.Place(placement));
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(placement.LoadOn(placed[i].executor).tasks, round)
            << "thread " << threads.Index(placed[i].executor);
      }
    }
  }
}

// The server takes its idle connections oldest first and asks for a replacement of each at once;
// a pair lives on while its replacement is dialled. Whatever the pool and thread count, no
// replacement lands on a pair's thread while another thread has none. Handed out in turn, with
// as many threads as idle connections (or half as many), every one landed on its pair's thread.
TEST(ProxyPlacementTest, AReplacementAvoidsThePairsThreads) {
  struct Case {
    std::size_t threads;
    std::size_t pool;
  };
  for (const Case c : {Case{2, 4}, Case{4, 4}, Case{5, 4}, Case{8, 4}, Case{4, 1}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, pool " << c.pool);
    Threads threads(c.threads);
    ProxyPlacement placement;
    std::vector<ProxyPlacement::Placed> idle;
    for (std::size_t i = 0; i < c.pool; ++i) idle.push_back(threads.Place(placement));
    for (int taken = 0; taken < 12; ++taken) {
      const ProxyPlacement::Placed pair = idle.front();
      idle.erase(idle.begin());
      pair.claim->Working();
      idle.push_back(threads.Place(placement));
      EXPECT_NE(threads.Index(idle.back().executor), threads.Index(pair.executor)) << taken;
      EXPECT_EQ(placement.LoadOn(idle.back().executor).pairs, 0U) << taken;
    }  // the pair ends
  }
}

// A pair weighs twice, no more: under a burst of public connections, a thread with a pair still
// takes a new task before one with four idle connections, so the handshakes do not pile up on
// the threads that happen to have no pair.
TEST(ProxyPlacementTest, APairWeighsTwoTasks) {
  Threads threads(2);
  ProxyPlacement placement;
  std::vector<ProxyPlacement::Placed> placed;
  for (int i = 0; i < 4; ++i) placed.push_back(threads.Place(placement));  // two on each
  placed[0].claim->Working();  // thread 0: a pair and an idle one; thread 1: two idle ones
  const std::size_t pairs = threads.Index(placed[0].executor);
  // Loads (tasks + pairs) 3 against 2, then 3 against 3 (the fewer pairs win): the thread without.
  for (int i = 0; i < 2; ++i) {
    placed.push_back(threads.Place(placement));
    EXPECT_NE(threads.Index(placed.back().executor), pairs) << i;
  }
  // 3 against 4: the pair's thread.
  placed.push_back(threads.Place(placement));
  EXPECT_EQ(threads.Index(placed.back().executor), pairs);
}

// A claim counts until the task lets it go (as a pair too), and may outlive the placement that
// made it.
TEST(ProxyPlacementTest, AnEndedTaskFreesItsThread) {
  Threads threads(3);
  auto placement = std::make_unique<ProxyPlacement>();
  auto first = threads.Place(*placement);
  auto second = threads.Place(*placement);
  auto third = threads.Place(*placement);
  const std::size_t freed = threads.Index(second.executor);
  second.claim->Working();
  second.claim->Working();
  EXPECT_EQ(placement->LoadOn(second.executor), (ProxyPlacement::Load{1, 1}));
  second.claim.reset();
  EXPECT_EQ(placement->LoadOn(second.executor), ProxyPlacement::Load{});
  auto next = threads.Place(*placement);
  EXPECT_EQ(threads.Index(next.executor), freed);

  placement.reset();
  first.claim.reset();  // after the placement is gone
  SUCCEED();
}

}  // namespace
}  // namespace kelvo::client
