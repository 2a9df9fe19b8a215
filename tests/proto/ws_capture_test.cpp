#include "proto/ws_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <thread>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using kelvo::proto::CaptureBudget;
using kelvo::proto::HttpResponse;
using kelvo::proto::HttpTxn;
using kelvo::proto::WsCapture;
using kelvo::proto::WsDirection;

// An unmasked text frame of up to 125 bytes.
std::string text(const std::string& payload) {
  return std::string("\x81", 1) + static_cast<char>(payload.size()) + payload;
}

std::shared_ptr<HttpTxn> switched() {
  auto txn = std::make_shared<HttpTxn>();
  auto response = std::make_shared<HttpResponse>();
  response->Response.status = "101 Switching Protocols";
  response->Response.statusCode = 101;
  txn->SetResp(std::move(response));
  return txn;
}

std::vector<std::string> texts(const HttpTxn& txn) {
  std::vector<std::string> out;
  for (const auto& [seq, m] : txn.WebSocket()->Read().Messages) out.push_back(m.Bytes);
  return out;
}

// The tee's call only copies: the frames are read when the machine's executor runs, in order,
// and the capture is told once per batch.
TEST(WsCapture, TheBytesAreReadOnTheMachinesExecutorNotTheCallers) {
  asio::io_context machine;
  const auto budget = CaptureBudget::New();
  const auto txn = switched();
  int told = 0;
  const auto capture = WsCapture::New(txn, budget, machine.get_executor(), [&] { ++told; });
  const std::string frames = text("one") + text("two");
  capture->Written(std::span(frames).first(4), WsCapture::Clock::now());
  capture->Written(std::span(frames).subspan(4), WsCapture::Clock::now());
  capture->Read(text("back"), WsCapture::Clock::now());
  EXPECT_TRUE(texts(*txn).empty());
  EXPECT_GE(budget->Used(), frames.size() + 6);  // the bytes waiting are charged
  machine.run();
  EXPECT_EQ(texts(*txn), (std::vector<std::string>{"one", "two", "back"}));
  EXPECT_EQ(told, 1);
}

// The machine on a thread of its own while the traffic's thread hands bytes over, as in the
// client: every message is read, in order, and told.
TEST(WsCapture, TheMachineReadsOnAnotherThreadWhileBytesComeIn) {
  asio::io_context machine;
  auto work = asio::make_work_guard(machine);
  std::thread runner([&] { machine.run(); });
  const auto budget = CaptureBudget::New();
  const auto txn = switched();
  std::atomic<int> told{0};
  const auto capture = WsCapture::New(txn, budget, machine.get_executor(), [&] { ++told; });
  constexpr int kMessages = 400;  // within the log's bound of 500
  for (int i = 0; i < kMessages; ++i) {
    capture->Written(text(std::to_string(i)), WsCapture::Clock::now());
    if (i % 50 == 0) std::this_thread::yield();
  }
  work.reset();
  runner.join();
  const auto got = texts(*txn);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_GE(told.load(), 1);
  EXPECT_FALSE(txn->WebSocket()->Read().ToServiceStopped);
}

// A reader that falls behind by more than the inbox holds stops that direction, after what was
// handed over before; the other direction goes on, and the waiting bytes are given back.
TEST(WsCapture, FallingBehindStopsTheDirectionAndKeepsWhatCameBefore) {
  asio::io_context machine;
  const auto budget = CaptureBudget::New();
  const auto txn = switched();
  const auto capture = WsCapture::New(txn, budget, machine.get_executor(), [] {});
  capture->Written(text("first"), WsCapture::Clock::now());
  const std::string frame = text(std::string(100, 'x'));
  std::string burst;
  while (burst.size() <= WsCapture::kInboxLimit) burst += frame;
  capture->Written(burst, WsCapture::Clock::now());
  capture->Written(text("after"), WsCapture::Clock::now());
  capture->Read(text("back"), WsCapture::Clock::now());
  machine.run();
  EXPECT_EQ(texts(*txn), (std::vector<std::string>{"first", "back"}));
  const auto read = txn->WebSocket()->Read();
  EXPECT_EQ(read.ToServiceStopped, "the capture fell behind the traffic");
  EXPECT_FALSE(read.FromServiceStopped);
  capture->Read(text("more"), WsCapture::Clock::now());
  machine.restart();
  machine.run();
  EXPECT_EQ(texts(*txn).back(), "more");
}

// Many connections talking at once stay within the one budget: the store gives back its oldest
// transactions, their logs with them, and what still does not fit is refused, never the traffic.
// Once nobody holds the transactions, every byte is given back.
TEST(WsCapture, ManyConnectionsStayWithinTheBudget) {
  constexpr std::size_t kLimit = 256 * 1024;
  asio::io_context machine;
  const auto budget = CaptureBudget::New(kLimit);
  std::deque<std::shared_ptr<HttpTxn>> store;  // oldest first, as the inspector's
  budget->SetReclaimer([&](std::size_t) {
    if (!store.empty()) store.pop_front();
  });
  std::vector<std::shared_ptr<WsCapture>> captures;
  std::vector<std::weak_ptr<HttpTxn>> all;
  std::size_t peak = 0;
  for (int c = 0; c < 40; ++c) {
    auto txn = switched();
    captures.push_back(WsCapture::New(txn, budget, machine.get_executor(), [] {}));
    all.push_back(txn);
    store.push_back(std::move(txn));
  }
  const std::string frame = text(std::string(120, 'm'));
  for (int round = 0; round < 200; ++round) {
    for (const auto& capture : captures) {
      capture->Written(frame, WsCapture::Clock::now());
      capture->Read(frame, WsCapture::Clock::now());
    }
    machine.restart();
    machine.run();
    peak = std::max(peak, budget->Used());
  }
  EXPECT_LE(peak, kLimit);
  EXPECT_GT(budget->Dropped(), 0);
  // The newest connections are still read; the evicted ones no longer hold anything.
  ASSERT_FALSE(store.empty());
  EXPECT_FALSE(store.back()->WebSocket()->Read().Messages.empty());
  EXPECT_TRUE(all.front().expired());
  // What the logs keep is what the budget counts.
  std::size_t kept = 0;
  for (const auto& txn : store) {
    for (const auto& [seq, m] : txn->WebSocket()->Read().Messages) kept += m.Bytes.size();
  }
  EXPECT_GT(kept, kLimit / 4);
  EXPECT_GE(budget->Used(), kept);
  store.clear();
  machine.restart();
  machine.run();
  EXPECT_EQ(budget->Used(), 0u);
}

// Once the views let the transaction go, nothing more is handed over or charged.
TEST(WsCapture, NothingIsReadAfterTheTransactionIsLetGo) {
  asio::io_context machine;
  const auto budget = CaptureBudget::New();
  auto txn = switched();
  int told = 0;
  const auto capture = WsCapture::New(txn, budget, machine.get_executor(), [&] { ++told; });
  capture->Written(text("kept"), WsCapture::Clock::now());
  txn.reset();
  EXPECT_EQ(capture->Txn(), nullptr);
  machine.run();
  capture->Written(text("not kept"), WsCapture::Clock::now());
  machine.restart();
  machine.run();
  EXPECT_EQ(told, 0);
  EXPECT_EQ(budget->Used(), 0u);
}

}  // namespace
