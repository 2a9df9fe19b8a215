#include "proto/ws_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo::proto::CaptureBudget;
using kelvo::proto::WsDirection;
using kelvo::proto::WsLog;
using kelvo::proto::WsMessage;

WsMessage message(std::string bytes) {
  WsMessage m;
  m.Size = bytes.size();
  m.Bytes = std::move(bytes);
  return m;
}

// The newest messages stay within both budgets; what went is counted.
TEST(WsLog, KeepsTheNewestWithinItsBudgets) {
  struct Case {
    const char* name;
    std::size_t maxMessages, maxBytes;
    std::vector<std::string> added;
    std::vector<std::string> kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"within both", 3, 100, {"a", "b"}, {"a", "b"}, 0},
      {"by number", 2, 100, {"a", "b", "c"}, {"b", "c"}, 1},
      {"by bytes", 10, 5, {"aaa", "bb", "c"}, {"bb", "c"}, 1},
      {"one message over the byte budget stays", 10, 2, {"a", "bbbb"}, {"bbbb"}, 1},
  };
  for (const auto& c : cases) {
    WsLog log(CaptureBudget::New(), c.maxMessages, c.maxBytes);
    for (const auto& bytes : c.added) log.Add({message(bytes)});
    const auto read = log.Read();
    std::vector<std::string> kept;
    for (const auto& m : read.Messages) kept.push_back(m.Message.Bytes);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(read.Dropped, c.dropped) << c.name;
  }
}

// Messages are numbered as they come; a reader asks from the number after the last it has and
// gets only what came since and is still kept.
TEST(WsLog, ReadsFromANumberOn) {
  WsLog log(CaptureBudget::New(), 3, 100);
  for (const char* bytes : {"a", "b", "c", "d", "e"}) log.Add({message(bytes)});
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> seqs;
  };
  const Case cases[] = {{0, {2, 3, 4}}, {3, {3, 4}}, {5, {}}, {99, {}}};
  for (const auto& c : cases) {
    const auto read = log.Read(c.from);
    std::vector<std::uint64_t> seqs;
    for (const auto& m : read.Messages) seqs.push_back(m.Seq);
    EXPECT_EQ(seqs, c.seqs) << c.from;
    EXPECT_EQ(read.Next, 5u);
    EXPECT_EQ(read.Dropped, 2u);
  }
  EXPECT_EQ(log.Count(), 5u);
}

// Each kept message is charged and given back when it goes; one the budget cannot take is
// refused and still numbered.
TEST(WsLog, ChargesWhatItKeepsAndRefusesWhatDoesNotFit) {
  const auto budget = CaptureBudget::New(2000);
  {
    WsLog log(budget, 2, 100000);
    log.Add({message(std::string(600, 'a'))});
    const std::size_t one = budget->Used();
    EXPECT_GE(one, 600u);
    log.Add({message(std::string(600, 'b')), message(std::string(600, 'c'))});
    EXPECT_LE(budget->Used(), 2000u);
    auto read = log.Read();
    EXPECT_EQ(read.Next, 3u);
    EXPECT_EQ(read.Refused, 1u);
    log.Add({message("d")});  // the oldest goes for the bound of two, and its charge with it
    read = log.Read();
    ASSERT_EQ(read.Messages.size(), 2u);
    EXPECT_EQ(read.Messages.back().Seq, 3u);
    EXPECT_LT(budget->Used(), 2 * one);
  }
  EXPECT_EQ(budget->Used(), 0u);
}

TEST(WsLog, KeepsTheFirstStopReasonPerDirection) {
  WsLog log(CaptureBudget::New());
  log.Stopped(WsDirection::kFromService, "first");
  log.Stopped(WsDirection::kFromService, "second");
  const auto read = log.Read();
  EXPECT_EQ(read.FromServiceStopped, "first");
  EXPECT_FALSE(read.ToServiceStopped);
}

}  // namespace
