#include "client/join.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <numeric>

#include "conn/errors.hpp"
#include "tests/client/scripted_conn.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::client::CopyResult;
using kelvo::client::testing::ScriptedConn;
namespace conn = kelvo::conn;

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

CopyResult copy(ScriptedConn& dst, ScriptedConn& src) {
  asio::io_context io;
  return runOn(io, kelvo::client::leakyCopy(dst, src));
}

TEST(LeakyCopy, MovesEveryByteInStepsOfAtMost256) {
  ScriptedConn src("src"), dst("dst");
  const std::string data = pattern(1000);
  src.incoming.push_back({data, false});

  const CopyResult r = copy(dst, src);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.written, 1000);
  EXPECT_TRUE(dst.written == data);
  EXPECT_GE(src.reads.size(), 4u);
  for (std::size_t n : src.reads) EXPECT_LE(n, 256u);
  // Both ends' deadlines are renewed on every step, the final read included.
  EXPECT_EQ(src.deadlinesSet, static_cast<int>(src.reads.size()) + 1);
  EXPECT_EQ(dst.deadlinesSet, src.deadlinesSet);
}

TEST(LeakyCopy, GathersStepsOnlyWhileTheSourceHoldsMore) {
  struct Case {
    const char* name;
    std::vector<ScriptedConn::Chunk> chunks;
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
    ScriptedConn src("src"), dst("dst");
    std::string expected;
    for (const auto& chunk : c.chunks) {
      src.incoming.push_back(chunk);
      expected += chunk.bytes;
    }
    const CopyResult r = copy(dst, src);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(dst.written == expected);
    std::vector<std::size_t> sizes;
    for (const auto& w : dst.writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.writes);
  }
}

TEST(LeakyCopy, EndsWithTheFirstFailure) {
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
    ScriptedConn src("src"), dst("dst");
    for (std::size_t i = 0; i < c.size; i += 200) src.incoming.push_back({pattern(200), false});
    src.end = c.readEnd;
    dst.writeError = c.writeError;
    dst.failAfter = c.failAfter;
    dst.shortWrites = c.shortWrites;
    const CopyResult r = copy(dst, src);
    EXPECT_EQ(r.error, c.expected) << r.error.message();
    EXPECT_EQ(r.written, c.written);
  }
}

TEST(ClientJoin, CopiesBothWaysAndClosesBothEnds) {
  // The public user sends a request and waits; the local service answers and closes.
  auto a = std::make_shared<ScriptedConn>("prv:a");
  auto b = std::make_shared<ScriptedConn>("pxy:b");
  const std::string request = pattern(700), response = pattern(5000);
  b->incoming.push_back({request, false});
  b->hangAtEnd = true;
  a->incoming.push_back({response, false});

  asio::io_context io;
  const auto [intoA, intoB] = runOn(io, kelvo::client::clientJoin(a, b));
  EXPECT_EQ(intoA, 700);
  EXPECT_EQ(intoB, 5000);
  EXPECT_TRUE(a->written == request);
  EXPECT_TRUE(b->written == response);
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
}

TEST(ClientJoin, OneSideEndingStopsTheOther) {
  // The public user ends at once, while the local service would keep its side open: the
  // pair ends all the same, both connections closed.
  auto local = std::make_shared<ScriptedConn>("prv:a");
  auto pxy = std::make_shared<ScriptedConn>("pxy:b");
  local->hangAtEnd = true;
  asio::io_context io;
  const auto [intoLocal, intoPxy] = runOn(io, kelvo::client::clientJoin(local, pxy));
  EXPECT_EQ(intoLocal, 0);
  EXPECT_EQ(intoPxy, 0);
  EXPECT_TRUE(local->closed);
  EXPECT_TRUE(pxy->closed);
}

}  // namespace
