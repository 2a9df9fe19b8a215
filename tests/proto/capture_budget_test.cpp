// The capture budget: charges taken and given back, drops past the limit with one log line per
// episode, the store's reclaim asked first, and the byte counts a user writes in config.ini.
#include "proto/capture_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "proto/http_txn.hpp"
#include "tests/log/test_support.hpp"

namespace {

using kelvo::proto::CaptureBudget;
using kelvo::proto::ParseByteSize;

class CaptureBudgetTest : public ::testing::Test {
 protected:
  CaptureBudgetTest() { kelvo::log::LogTo(dir_.File("log"), "DEBUG"); }
  ~CaptureBudgetTest() override { kelvo::log::LogTo("none", ""); }

  std::vector<std::string> logged() {
    kelvo::log::Flush(std::chrono::seconds(30));
    return kelvo::log::testing::FileMessages(dir_.File("log"));
  }

  kelvo::log::testing::TempDir dir_;
  std::shared_ptr<CaptureBudget> budget_ =
      CaptureBudget::New(1000, kelvo::log::NewPrefixLogger("http", "capture"));
};

TEST_F(CaptureBudgetTest, ChargesAreGivenBackWhenTheirHoldersGo) {
  {
    auto a = budget_->Take(400);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a.Grow(100));
    EXPECT_EQ(a.bytes(), 500u);
    auto b = budget_->Take(500);  // exactly full
    ASSERT_TRUE(b);
    EXPECT_EQ(budget_->Used(), 1000u);
    CaptureBudget::Charge moved = std::move(b);
    EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): a moved-from charge is empty
    EXPECT_EQ(budget_->Used(), 1000u);
    moved = CaptureBudget::Charge();  // assigning gives the old charge back
    EXPECT_EQ(budget_->Used(), 500u);
  }
  EXPECT_EQ(budget_->Used(), 0u);
  EXPECT_EQ(budget_->Dropped(), 0);
  EXPECT_FALSE(CaptureBudget::Charge().Grow(1));
}

TEST_F(CaptureBudgetTest, PastTheLimitCapturesAreDroppedWithOneLineAnEpisode) {
  auto held = budget_->Take(900);
  ASSERT_TRUE(held);
  // Too much for what is left, and more than the whole budget.
  for (const std::size_t bytes : {200u, 101u, 5000u}) EXPECT_FALSE(budget_->Take(bytes)) << bytes;
  EXPECT_FALSE(held.Grow(101));
  EXPECT_EQ(held.bytes(), 900u);
  EXPECT_EQ(budget_->Used(), 900u);
  EXPECT_EQ(budget_->Dropped(), 4);
  EXPECT_TRUE(budget_->Dropping());
  // What fits still goes in, and within the episode's gap it stays one episode.
  EXPECT_TRUE(budget_->Take(100));
  EXPECT_FALSE(budget_->Take(200));
  EXPECT_EQ(budget_->Dropped(), 5);
  const std::vector<std::string> oneLine = {
      "[http] [capture] Capture memory of 1000 bytes used up: captures are dropped, the traffic "
      "goes on (see kelvo_http_captures_dropped_total)"};
  EXPECT_EQ(logged(), oneLine);

  // A capture that fits a second after the last drop ends the episode; the next drop is a new
  // one, with its own line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(budget_->Take(100));
  EXPECT_FALSE(budget_->Dropping());
  EXPECT_FALSE(budget_->Take(200));
  EXPECT_EQ(logged().size(), 2u);
}

TEST_F(CaptureBudgetTest, TheReclaimerIsAskedFirstAndOnlyWhenNeeded) {
  std::vector<CaptureBudget::Charge> stored;
  for (int i = 0; i < 4; ++i) stored.push_back(budget_->Take(200));
  std::vector<std::size_t> asked;
  budget_->SetReclaimer([&](std::size_t wanted) {
    asked.push_back(wanted);
    // Gives back the oldest until the wanted bytes fit.
    while (!stored.empty() && budget_->Used() + wanted > budget_->Limit()) {
      stored.erase(stored.begin());
    }
  });
  EXPECT_TRUE(budget_->Take(200));  // fits without help
  EXPECT_TRUE(asked.empty());
  auto big = budget_->Take(500);  // 800 used: two of the stored go
  EXPECT_TRUE(big);
  EXPECT_EQ(asked, std::vector<std::size_t>{500});
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(budget_->Dropped(), 0);
  // A charge larger than the whole budget is dropped without emptying the store for nothing.
  EXPECT_FALSE(budget_->Take(2000));
  EXPECT_EQ(stored.size(), 2u);
  budget_->SetReclaimer({});
  EXPECT_FALSE(budget_->Take(400));
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(CaptureBudgetTest, ChargesFromManyThreadsNeverPassTheLimit) {
  std::atomic<std::size_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto charge = budget_->Take(300);
        const std::size_t used = budget_->Used();
        std::size_t seen = highest.load();
        while (used > seen && !highest.compare_exchange_weak(seen, used)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(highest.load(), 1000u);
  EXPECT_EQ(budget_->Used(), 0u);
}

TEST(ParseByteSize, ReadsCountsWithBinaryUnits) {
  struct Case {
    const char* text;
    std::size_t bytes;  // 0: an error
  };
  const Case cases[] = {
      {"64MiB", 64u << 20}, {"16M", 16u << 20},   {"512kib", 512u << 10}, {"1GiB", 1u << 30},
      {"1048576", 1u << 20}, {" 8 MB ", 8u << 20}, {"100b", 100},          {"2K", 2048},
      {"", 0},               {"MiB", 0},           {"-1M", 0},             {"0", 0},
      {"64 TiB", 0},         {"1.5M", 0},          {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseByteSize(c.text);
    if (c.bytes == 0) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.bytes) << c.text;
    }
  }
}

}  // namespace

namespace {

// Every copy of a request's bytes the capture keeps is charged: the body, the bytes as they came
// and the head of a request a strict parser refused.
TEST(ApproxSize, CountsEveryCopyOfARequestsBytes) {
  kelvo::proto::HttpRequest plain;
  plain.BodyBytes = std::string(200 << 10, 'b');
  const std::size_t base = kelvo::proto::ApproxSize(plain);
  EXPECT_GE(base, std::size_t{200} << 10);

  kelvo::proto::HttpRequest kept = plain;
  kept.Wire = std::string(210 << 10, 'w');
  kept.RawHead = std::string(4 << 10, 'h');
  EXPECT_GE(kelvo::proto::ApproxSize(kept), std::size_t{200 + 210 + 4} << 10);
}

}  // namespace
