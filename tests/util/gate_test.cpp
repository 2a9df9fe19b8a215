/*
 * Checks that a closed Gate holds coroutines, that opening it releases them, and that a closing
 * time ends a wait by itself. Each test drives its own io_context on the test thread, so the plain
 * counter the coroutines share needs no lock. The counter rises only when the gate is open after
 * the wait, which tells a release from a wait that merely ended.
 */
#include "util/gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "util/no_throw.hpp"

namespace asio = boost::asio;
using kelvo::util::Gate;
using kelvo::util::kNoThrow;

namespace {

asio::awaitable<void> passThrough(Gate& gate, int& passed) {
  co_await gate.Wait(kNoThrow);
  if (gate.IsOpen()) ++passed;
}

}  // namespace

TEST(Gate, HoldsWaitersUntilOpenThenLetsEveryWaitThrough) {
  asio::io_context io;
  Gate gate(io.get_executor());
  int passed = 0;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, passThrough(gate, passed), asio::detached);
  // Runs each coroutine up to its wait without blocking, so the zero below speaks of held waits,
  // not of unstarted ones.
  io.poll();
  EXPECT_EQ(passed, 0);
  gate.Open();
  io.run_for(std::chrono::seconds(5));  // returns as soon as no wait is left
  EXPECT_EQ(passed, 3);
  // Open stays open: a later wait goes through without waiting.
  io.restart();
  asio::co_spawn(io, passThrough(gate, passed), asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(passed, 4);
}

TEST(Gate, ClosedAgainItWaitsForTheNextOpen) {
  asio::io_context io;
  Gate gate(io.get_executor());
  gate.Open();
  gate.Close();
  int passed = 0;
  asio::co_spawn(io, passThrough(gate, passed), asio::detached);
  io.poll();
  EXPECT_EQ(passed, 0);
  gate.Open();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(passed, 1);
}

TEST(Gate, AWaitEndsAtTheTimeItWasClosedUntilWithTheGateStillClosed) {
  asio::io_context io;
  Gate gate(io.get_executor(), Gate::Clock::now() + std::chrono::milliseconds(5));
  int passed = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await passThrough(gate, passed);
        ended = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  // Needed beside the zero count, which a wait that never returned would satisfy too.
  EXPECT_TRUE(ended);
  EXPECT_EQ(passed, 0);
}
