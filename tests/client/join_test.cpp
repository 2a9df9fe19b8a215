#include "client/join.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <numeric>

#include "conn/errors.hpp"
#include "tests/support/bounded_run.hpp"
#include "tests/support/fail_matrix.hpp"
#include "tests/support/memory_conn.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::client::CopyResult;
using kelvo::testing::FailCount;
using kelvo::testing::MemoryConn;
namespace conn = kelvo::conn;
using boost::system::error_code;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
  io.run();
  io.restart();
  return future.get();
}

// One io_context for the connections of a test and the copies run on them.
class JoinTest : public ::testing::Test {
 protected:
  MemoryConn conn(std::string id) { return MemoryConn(io_.get_executor(), std::move(id)); }
  std::shared_ptr<MemoryConn> shared(std::string id) {
    return std::make_shared<MemoryConn>(io_.get_executor(), std::move(id));
  }
  CopyResult copy(MemoryConn& dst, MemoryConn& src) {
    return runOn(io_, kelvo::client::leakyCopy(dst, src));
  }

  asio::io_context io_;
};

using LeakyCopy = JoinTest;
using ClientJoin = JoinTest;

TEST_F(LeakyCopy, MovesEveryByteInStepsOfAtMost256) {
  MemoryConn src = conn("src"), dst = conn("dst");
  const std::string data = pattern(1000);
  src.Send(data);

  const CopyResult r = copy(dst, src);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.written, 1000);
  EXPECT_TRUE(dst.Written() == data);
  EXPECT_GE(src.ReadSizes().size(), 4u);
  for (std::size_t n : src.ReadSizes()) EXPECT_LE(n, 256u);
  // Both ends' idle limits are renewed on every step, the final read included, without a
  // deadline set (that would read the clock).
  EXPECT_EQ(src.IdleLimit(), kelvo::client::kJoinIdleLimit);
  EXPECT_EQ(dst.IdleLimit(), kelvo::client::kJoinIdleLimit);
  EXPECT_EQ(src.Touches(), static_cast<int>(src.ReadSizes().size()) + 1);
  EXPECT_EQ(dst.Touches(), src.Touches());
  EXPECT_EQ(src.DeadlinesSet(), 0);
  EXPECT_EQ(dst.DeadlinesSet(), 0);
}

TEST_F(LeakyCopy, GathersStepsOnlyWhileTheSourceHoldsMore) {
  struct Chunk {
    std::string bytes;
    bool queued;  // already there when the previous chunk was read
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::size_t> writes;  // sizes of the writes the destination must see
  };
  const std::vector<Case> cases = {
      // Each 100-byte chunk arrives on its own: it must go out before the next one is awaited.
      {"separate arrivals", {{pattern(100), false}, {pattern(100), false}}, {100, 100}},
      // The first step goes out at once, whatever follows it (the peer may wait for it); the
      // rest of 1000 bytes that came in together go out as one write.
      {"one arrival", {{pattern(1000), false}}, {256, 744}},
      // Waiting chunks are joined with the one before them.
      {"queued arrivals", {{pattern(300), false}, {pattern(300), true}, {pattern(10), false}},
       {256, 344, 10}},
      // Never more than 64 KiB are held back.
      {"long burst", {{pattern(150000), false}}, {256, 65536, 65536, 18672}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConn src = conn("src"), dst = conn("dst");
    std::string expected;
    for (const auto& chunk : c.chunks) {
      if (chunk.queued) {
        src.SendQueued(chunk.bytes);
      } else {
        src.Send(chunk.bytes);
      }
      expected += chunk.bytes;
    }
    const CopyResult r = copy(dst, src);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(dst.Written() == expected);
    std::vector<std::size_t> sizes;
    for (const auto& w : dst.Writes()) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes);
  }
}

TEST_F(LeakyCopy, EndsWithTheFirstFailure) {
  using boost::system::error_code;
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<error_code> writeError;
    std::size_t failAfter;
    bool shortWrites;
    error_code readEnd;
    std::int64_t written;
    error_code expected;
  };
  const error_code reset = asio::error::connection_reset;
  const std::vector<Case> cases = {
      {"end of stream is no error", 600, std::nullopt, 0, false, conn::Errc::eof, 600, {}},
      {"a read failure is returned", 600, std::nullopt, 0, false, reset, 600, reset},
      {"a write failure counts what was written", 600, reset, 400, false, conn::Errc::eof, 400,
       reset},
      {"a short write", 600, std::nullopt, 0, true, conn::Errc::eof, 100,
       conn::Errc::short_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConn src = conn("src"), dst = conn("dst");
    for (std::size_t i = 0; i < c.size; i += 200) src.Send(pattern(200));
    src.EndWith(c.readEnd);
    if (c.writeError) dst.FailWrites(*c.writeError, c.failAfter);
    if (c.shortWrites) dst.ShortWrites();
    const CopyResult r = copy(dst, src);
    EXPECT_EQ(r.error, c.expected) << r.error.message();
    EXPECT_EQ(r.written, c.written);
  }
}

// One failure moved through every read of the source and every write to the destination (they
// share the count): the copy ends with that error, counts only what the destination took, and
// hands its buffer back to the pool.
TEST_F(LeakyCopy, EveryFailureEndsTheCopyWithThatError) {
  const std::string data = pattern(450);
  const std::vector<error_code> errors = {asio::error::connection_reset, conn::Errc::timeout,
                                          conn::Errc::closed};
  for (const error_code& ec : errors) {
    const std::size_t operations = kelvo::testing::FailMatrix(ec, [&](FailCount& failing) {
      MemoryConn src = conn("src"), dst = conn("dst");
      src.SetFailCount(failing);
      dst.SetFailCount(failing);
      // A first step written at once, a burst gathered into one write, a late arrival.
      src.Send(data.substr(0, 300));
      src.SendQueued(data.substr(300, 100));
      src.Send(data.substr(400));
      const std::size_t idle = std::max<std::size_t>(kelvo::client::copyBuffers().Idle(), 1);

      const auto r = kelvo::testing::RunBounded(io_, kelvo::client::leakyCopy(dst, src));
      ASSERT_TRUE(r) << "the copy hung";
      EXPECT_EQ(kelvo::client::copyBuffers().Idle(), idle) << "the buffer was not given back";
      EXPECT_EQ(r->written, static_cast<std::int64_t>(dst.Written().size()));
      EXPECT_TRUE(dst.Written() == data.substr(0, dst.Written().size()));
      if (!failing.Fired()) {
        EXPECT_FALSE(r->error) << r->error.message();
        EXPECT_EQ(r->written, 450);
        return;
      }
      EXPECT_EQ(r->error, ec) << r->error.message();
    });
    // Five reads (the last one meets the end) and three writes.
    EXPECT_EQ(operations, 8u);
  }
}

// A write that breaks off part-way: the count is what the destination really took.
TEST_F(LeakyCopy, AWriteCutShortCountsWhatWentThrough) {
  const std::string data = pattern(450);
  for (std::size_t after = 0; after < data.size(); after += 7) {
    SCOPED_TRACE("bytes taken: " + std::to_string(after));
    MemoryConn src = conn("src"), dst = conn("dst");
    src.Send(data.substr(0, 300));
    src.SendQueued(data.substr(300, 100));
    src.Send(data.substr(400));
    dst.FailWrites(asio::error::broken_pipe, after);
    const auto r = kelvo::testing::RunBounded(io_, kelvo::client::leakyCopy(dst, src));
    ASSERT_TRUE(r) << "the copy hung";
    EXPECT_EQ(r->error, asio::error::broken_pipe);
    EXPECT_EQ(r->written, static_cast<std::int64_t>(after));
    EXPECT_TRUE(dst.Written() == data.substr(0, after));
  }
}

TEST_F(ClientJoin, CopiesBothWaysAndClosesBothEnds) {
  // The public user sends a request and waits; the local service answers and closes.
  auto a = shared("prv:a");
  auto b = shared("pxy:b");
  const std::string request = pattern(700), response = pattern(5000);
  b->Send(request);
  b->StayOpen();
  a->Send(response);

  const auto [intoA, intoB] = runOn(io_, kelvo::client::clientJoin(a, b));
  EXPECT_EQ(intoA, 700);
  EXPECT_EQ(intoB, 5000);
  EXPECT_TRUE(a->Written() == request);
  EXPECT_TRUE(b->Written() == response);
  EXPECT_TRUE(a->Closed());
  EXPECT_TRUE(b->Closed());
}

TEST_F(ClientJoin, OneSideEndingStopsTheOther) {
  // The public user ends at once, while the local service would keep its side open: the
  // pair ends all the same, both connections closed.
  auto local = shared("prv:a");
  auto pxy = shared("pxy:b");
  local->StayOpen();
  const auto [intoLocal, intoPxy] = runOn(io_, kelvo::client::clientJoin(local, pxy));
  EXPECT_EQ(intoLocal, 0);
  EXPECT_EQ(intoPxy, 0);
  EXPECT_TRUE(local->Closed());
  EXPECT_TRUE(pxy->Closed());
}

}  // namespace
