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

TEST(WsLog, KeepsTheFirstStopReasonPerDirection) {
  WsLog log(CaptureBudget::New());
  log.Stopped(WsDirection::kFromService, "first");
  log.Stopped(WsDirection::kFromService, "second");
  const auto read = log.Read();
  EXPECT_EQ(read.FromServiceStopped, "first");
  EXPECT_FALSE(read.ToServiceStopped);
}

}  // namespace
