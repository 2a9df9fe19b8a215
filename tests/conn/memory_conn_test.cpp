// The in-memory test connection keeps the Conn contract where other tests lean on it: a read
// the peer leaves waiting ends at its deadline or at Close, and a shared fail count breaks the
// Nth operation of either connection and every one after it.
#include "tests/support/memory_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "tests/support/bounded_run.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = kelvo::conn;
using namespace std::chrono_literals;
using boost::system::error_code;
using kelvo::testing::FailCount;
using kelvo::testing::MemoryConn;
using kelvo::testing::RunBounded;

// Asks for up to 16 bytes and returns just the result; the buffer goes away with the coroutine, so
// callers check the count and the error, not the content.
asio::awaitable<conn::IoResult> readSome(MemoryConn& connection) {
  std::string buffer(16, '\0');
  co_return co_await connection.Read(buffer);
}

TEST(MemoryConn, AWaitingReadEndsAtWhatEndsTheWait) {
  const struct {
    const char* name;
    std::function<void(MemoryConn&)> end;  // runs while the read waits
    error_code want;
    std::size_t n;
  } cases[] = {
      {"a chunk arrives", [](MemoryConn& c) { c.Send("abc"); }, {}, 3},
      {"the peer ends the stream", [](MemoryConn& c) { c.EndWith(conn::Errc::eof); },
       conn::Errc::eof, 0},
      {"the connection is closed", [](MemoryConn& c) { c.Close(); }, conn::Errc::closed, 0},
      {"its reading half is shut", [](MemoryConn& c) { c.CloseRead(); }, conn::Errc::eof, 0},
      {"a deadline set meanwhile passes",
       [](MemoryConn& c) { c.SetReadDeadline(conn::Clock::now() + 20ms); }, conn::Errc::timeout,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryConn connection(io.get_executor());
    // Called before the Read starts, so that it finds an open stream with nothing in it and has to
    // wait for `end`.
    connection.StayOpen();
    auto test = [&]() -> asio::awaitable<conn::IoResult> {
      // Once the read is waiting.
      asio::steady_timer later(io, 5ms);
      // The timer belongs to the coroutine. If the Read returns before the 5 ms are over,
      // destroying the timer cancels the wait, and the error check keeps `end` from running.
      later.async_wait([&](error_code ec) {
        if (!ec) c.end(connection);
      });
      co_return co_await readSome(connection);
    };
    const auto got = RunBounded(io, test());
    ASSERT_TRUE(got) << "the read hung";
    EXPECT_EQ(got->ec, c.want) << got->ec.message();
    EXPECT_EQ(got->n, c.n);
  }
}

TEST(MemoryConn, APassedDeadlineFailsEveryLaterOperation) {
  asio::io_context io;
  MemoryConn connection(io.get_executor());
  connection.Send("abc");
  // The deadline has passed before the first operation, so the Read fails although "abc" is
  // queued. Lifting it later yields the same 3 bytes, so the failed Read consumed none of them.
  connection.SetDeadline(conn::Clock::now() - 1ms);
  EXPECT_EQ(RunBounded(io, readSome(connection))->ec, conn::Errc::timeout);
  EXPECT_EQ(RunBounded(io, connection.Write(std::string_view("x")))->ec, conn::Errc::timeout);
  connection.SetDeadline({});
  EXPECT_EQ(RunBounded(io, readSome(connection))->n, 3u);
}

TEST(MemoryConn, ASharedFailCountBreaksTheNthOperationAndAllAfter) {
  asio::io_context io;
  // The count runs across both connections: the Read on `a` is operation 1 and passes, the Write
  // on `b` is operation 2 and fails. Both later Reads fail as well, even though "def" is still
  // queued on `b`.
  FailCount failing(2, conn::Errc::closed);
  MemoryConn a(io.get_executor()), b(io.get_executor());
  a.SetFailCount(failing);
  b.SetFailCount(failing);
  a.Send("abc");
  b.Send("def");
  EXPECT_FALSE(RunBounded(io, readSome(a))->ec);
  EXPECT_FALSE(failing.Fired());
  EXPECT_EQ(RunBounded(io, b.Write(std::string_view("x")))->ec, conn::Errc::closed);
  EXPECT_TRUE(failing.Fired());
  EXPECT_EQ(RunBounded(io, readSome(b))->ec, conn::Errc::closed);
  EXPECT_EQ(RunBounded(io, readSome(a))->ec, conn::Errc::closed);
  // Four operations were tried, but the count stops at the one that fired.
  EXPECT_EQ(failing.Count(), 2u);
  EXPECT_EQ(b.Written(), "");
}

}  // namespace
