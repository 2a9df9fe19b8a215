/*
 * Exercises a broadcaster whose fan-out task hands each published value to the registered channels
 * one after another, so one slow listener delays all that follow. The fixture's helpers only queue
 * coroutines on a single io_context; nothing moves until settle() polls it, which lets a test look
 * at the state between two hand-offs. One test splits fan-out and publisher over two contexts to
 * see who waits for whom. The last one runs on a thread pool and synchronises through promises
 * instead.
 */
#include "util/broadcast.hpp"
#include "util/no_throw.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>
#include <vector>

namespace asio = boost::asio;
using kelvo::util::Broadcast;

namespace {

using IntBroadcast = Broadcast<int>;
using Listener = IntBroadcast::ListenerPtr;

// Single-threaded and stepped with poll(), so every test sees exactly which hand-offs happened.
class BroadcastTest : public ::testing::Test {
 protected:
  asio::io_context ioc;
  // Declared after `ioc`, so it is released before the context whose executor it was given.
  std::shared_ptr<IntBroadcast> b = IntBroadcast::NewBroadcast(ioc.get_executor());

  // Rethrowing in the completion handler lets an exception leave ioc.poll() and fail the test that
  // called settle(); otherwise it would be lost.
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  // A context that has run out of work stays stopped, and poll() then returns without running
  // anything, hence the restart. poll() runs handlers until none is ready and never blocks, so a
  // coroutine waiting for a partner simply stays suspended.
  void settle() {
    ioc.restart();
    ioc.poll();
  }

  // Registers a fresh listener and returns it once the registration was accepted.
  Listener reg() {
    Listener out;
    // The coroutine lambdas in these helpers capture nothing and take parameters instead.
    // Parameters are copied into the coroutine frame, while captures would live in the temporary
    // lambda object, which is gone before the body first resumes.
    spawn([](std::shared_ptr<IntBroadcast> bc, Listener& l) -> asio::awaitable<void> {
      l = co_await bc->Reg();
    }(b, out));
    settle();
    EXPECT_TRUE(out);
    return out;
  }

  // Publishes `v`; the flag turns true when the fan-out task took it.
  void publish(int v, bool* taken = nullptr) {
    // Only queues the publication. `taken` stays false for as long as In() is suspended, which is
    // how the tests detect a blocked publisher.
    spawn([](std::shared_ptr<IntBroadcast> bc, int value, bool* done) -> asio::awaitable<void> {
      co_await bc->In(value);
      if (done) *done = true;
    }(b, v, taken));
  }

  // Takes one value from `l` into `got`.
  void take(const Listener& l, std::vector<std::string>& got, std::string name) {
    spawn([](Listener ch, std::vector<std::string>& out, std::string who) -> asio::awaitable<void> {
      // The no-throw token delivers the error code as part of the result, so a closed channel is
      // recorded as "A:closed" rather than ending the coroutine with an exception.
      auto [ec, v] = co_await ch->async_receive(kelvo::util::kNoThrow);
      out.push_back(ec ? who + ":closed" : who + ":" + std::to_string(v));
    }(l, got, std::move(name)));
  }

  void unreg(const Listener& l, bool* done = nullptr) {
    spawn([](std::shared_ptr<IntBroadcast> bc, Listener ch, bool* flag) -> asio::awaitable<void> {
      co_await bc->UnReg(ch);
      if (flag) *flag = true;
    }(b, l, done));
  }
};

TEST_F(BroadcastTest, ValueWithoutListenersIsTakenAndLost) {
  bool taken = false;
  publish(1, &taken);
  settle();
  EXPECT_TRUE(taken);

  // Registered after value 1 was taken, so "A:2" as the first entry shows that nothing was stored
  // for later listeners.
  const Listener a = reg();
  std::vector<std::string> got;
  take(a, got, "A");
  publish(2);
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"A:2"}));
}

// A publication with nobody listening must not wait for the fan-out task at all (its thread may
// be busy elsewhere); one with a listener still waits for it. The fan-out lives on a context that
// is only run when the test says so.
TEST(BroadcastNoListener, PublicationSkipsTheHandOffOnlyWhileNobodyIsRegistered) {
  asio::io_context fanOutCtx;
  asio::io_context publisherCtx;
  auto b = IntBroadcast::NewBroadcast(fanOutCtx.get_executor());
  // Polls the publisher's context alone. The fan-out task cannot run in here, so `done` is true on
  // return only if In() finished without its help.
  auto publish = [&](int v, bool& done) {
    asio::co_spawn(publisherCtx, [](std::shared_ptr<IntBroadcast> bc, int value,
                                    bool& flag) -> asio::awaitable<void> {
      co_await bc->In(value);
      flag = true;
    }(b, v, done), asio::detached);
    publisherCtx.restart();
    publisherCtx.poll();
  };

  bool first = false;
  publish(1, first);
  EXPECT_TRUE(first) << "no listener: returns at once";

  Listener l;
  asio::co_spawn(publisherCtx, [](std::shared_ptr<IntBroadcast> bc, Listener& out) -> asio::awaitable<void> {
    out = co_await bc->Reg();
  }(b, l), asio::detached);
  publisherCtx.poll();
  fanOutCtx.poll();
  // The first publication left this context stopped; without the restart the registration
  // coroutine would not run and `l` would stay null.
  publisherCtx.restart();
  publisherCtx.poll();
  ASSERT_TRUE(l);

  bool second = false;
  publish(2, second);
  EXPECT_FALSE(second) << "a listener is registered: the fan-out task must take the value";
  // The fan-out side has to run first to take the value; only then does the publisher have
  // something to resume for.
  fanOutCtx.restart();
  fanOutCtx.poll();
  publisherCtx.restart();
  publisherCtx.poll();
  EXPECT_TRUE(second);

  // Once the listener is gone, publications skip the hand-off again.
  Broadcast<int>::Leave(l);
  // The third publication gets both contexts polled, since the closed listener still has to be
  // discovered. The fourth gets only the publisher's, so its flag proves that the hand-off was
  // skipped.
  bool third = false;
  publish(3, third);  // finds the closed listener and drops it
  fanOutCtx.restart();
  fanOutCtx.poll();
  publisherCtx.restart();
  publisherCtx.poll();
  EXPECT_TRUE(third);
  bool fourth = false;
  publish(4, fourth);
  EXPECT_TRUE(fourth);
}

TEST_F(BroadcastTest, ListenersReceiveInRegistrationOrderOneAfterTheOther) {
  const Listener a = reg();
  const Listener bl = reg();
  std::vector<std::string> got;

  publish(7);
  // B is already receiving, yet the fan-out is suspended on A, which registered first. Once A
  // takes 7, the same settle() also serves B.
  take(bl, got, "B");
  settle();
  EXPECT_TRUE(got.empty()) << "B must wait until A has taken the value";

  take(a, got, "A");
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"A:7", "B:7"}));
}

TEST_F(BroadcastTest, PublicationWaitsForThePreviousFanOut) {
  const Listener a = reg();
  bool first = false, second = false;
  publish(1, &first);
  settle();
  EXPECT_TRUE(first) << "the fan-out task took the first value";
  publish(2, &second);
  settle();
  EXPECT_FALSE(second) << "the fan-out task is still handing out the first value";

  std::vector<std::string> got;
  // Taking value 1 ends the first fan-out, so the task can accept value 2 and the second publisher
  // resumes. Value 2 then waits for the next take().
  take(a, got, "A");
  settle();
  EXPECT_TRUE(second);
  take(a, got, "A");
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"A:1", "A:2"}));
}

TEST_F(BroadcastTest, UnRegRemovesEveryEntryAndIgnoresStrangers) {
  const Listener a = reg();
  const Listener bl = reg();
  spawn([](std::shared_ptr<IntBroadcast> bc, Listener l) -> asio::awaitable<void> {
    co_await bc->Reg(l);  // a second registration of A
  }(b, a));
  settle();

  std::vector<std::string> got;
  publish(1);
  // The entries are now A, B, A, so one publication needs three receives. With a single take for
  // A, its second entry would keep the fan-out suspended.
  take(a, got, "A");
  take(a, got, "A");
  take(bl, got, "B");
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"A:1", "B:1", "A:1"})) << "one entry per registration";

  bool done = false;
  // Capacity 0 makes the channel unbuffered: a send completes only when a receive meets it.
  unreg(std::make_shared<IntBroadcast::Listener>(ioc.get_executor(), 0), &done);  // never registered
  settle();
  EXPECT_TRUE(done);
  unreg(a);
  settle();

  got.clear();
  // A no longer receives, so an entry of it left ahead of B would hold value 2 back and leave
  // `got` empty.
  publish(2);
  take(bl, got, "B");
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"B:2"}));
}

TEST_F(BroadcastTest, ListenerThatStopsTakingHoldsEverythingBack) {
  const Listener a = reg();
  publish(1);
  settle();

  bool second = false, removed = false;
  Listener late;
  publish(2, &second);
  spawn([](std::shared_ptr<IntBroadcast> bc, Listener& l) -> asio::awaitable<void> {
    l = co_await bc->Reg();
  }(b, late));
  // The fan-out is suspended on value 1 and serves no other request, so even removing the listener
  // that blocks it has to wait. Closing that listener's channel with Leave() is what releases it,
  // as the next test shows.
  unreg(a, &removed);
  settle();
  EXPECT_FALSE(second);
  EXPECT_FALSE(late);
  EXPECT_FALSE(removed);
}

TEST_F(BroadcastTest, ClosedListenerIsDroppedEvenMidDelivery) {
  const Listener a = reg();
  const Listener bl = reg();
  std::vector<std::string> got;

  bool taken = false;
  publish(1);
  take(bl, got, "B");
  settle();
  EXPECT_TRUE(got.empty());

  // Closing the channel fails the pending send to A, and the fan-out moves on to B with the same
  // value.
  IntBroadcast::Leave(a);  // A leaves without UnReg while the fan-out waits on it
  settle();
  EXPECT_EQ(got, (std::vector<std::string>{"B:1"}));

  publish(2, &taken);
  take(bl, got, "B");
  settle();
  EXPECT_TRUE(taken);
  EXPECT_EQ(got, (std::vector<std::string>{"B:1", "B:2"}));
}

// Producers and listeners on different threads: every listener sees every value, in order.
TEST(BroadcastThreads, ManyValuesAcrossThreadsArriveInOrder) {
  constexpr int kValues = 2000;
  asio::thread_pool pool(4);
  auto bc = IntBroadcast::NewBroadcast(pool.get_executor());

  // Sized up front, because the coroutines keep references to the elements. The size must match
  // the 3 that `count` is compared with, or `ready` is not set at the right moment.
  std::vector<std::promise<std::vector<int>>> results(3);
  std::vector<std::future<std::vector<int>>> futures;
  std::promise<void> allRegistered;
  std::atomic<int> registered = 0;
  for (auto& r : results) {
    futures.push_back(r.get_future());
    asio::co_spawn(
        asio::make_strand(pool),
        [](std::shared_ptr<IntBroadcast> b, std::promise<std::vector<int>>& out,
           std::atomic<int>& count, std::promise<void>& ready) -> asio::awaitable<void> {
          auto l = co_await b->Reg();
          if (++count == 3) ready.set_value();
          std::vector<int> seen;
          while (static_cast<int>(seen.size()) < kValues) {
            seen.push_back(co_await l->async_receive(asio::use_awaitable));
          }
          co_await b->UnReg(l);
          out.set_value(std::move(seen));
        }(bc, r, registered, allRegistered),
        asio::detached);
  }
  // Publishing earlier would lose values for a listener not yet registered, and its loop would
  // then wait forever for the full count.
  allRegistered.get_future().wait();

  std::promise<void> published;
  asio::co_spawn(
      asio::make_strand(pool),
      [](std::shared_ptr<IntBroadcast> b) -> asio::awaitable<void> {
        for (int i = 0; i < kValues; ++i) co_await b->In(i);
      }(bc),
      [&](std::exception_ptr) { published.set_value(); });

  for (auto& f : futures) {
    const auto seen = f.get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kValues));
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(seen[i], i);
  }
  // The completion handler refers to the local `published`, so it must have run before the pool is
  // stopped and the locals go away.
  published.get_future().wait();
  pool.stop();
  pool.join();
}

}  // namespace
