#include "conn/logged_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <regex>
#include <thread>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"

namespace kelvo::conn::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Tests unpack this as `[client, server]`, so the member order matters: both have the same type,
// and the compiler would not notice a swap.
struct Pair {
  std::shared_ptr<LoggedConn> client;
  std::shared_ptr<LoggedConn> server;
};

// A dialled connection and its accepted end, both on the calling coroutine's strand.
asio::awaitable<Pair> Connect(tcp::acceptor& acceptor, std::string type = "prv") {
  auto strand = co_await asio::this_coro::executor;
  // Dialling before accepting works within one coroutine because the listening socket completes
  // the TCP handshake by itself and queues the connection for AcceptConn.
  auto dialled = co_await Dial(strand, Loopback::AddressOf(acceptor), type, nullptr);
  if (!dialled) throw std::runtime_error(dialled.error().Message());
  auto server = co_await AcceptConn(acceptor);
  co_return Pair{std::move(*dialled), std::move(server)};
}

// Does one Read of up to 256 bytes and returns its error to the caller, where ReadExactly would
// throw. `into` is replaced even on failure, so it ends up empty when nothing was read.
asio::awaitable<IoResult> ReadSome(Conn& conn, std::string& into) {
  std::array<char, 256> buffer{};
  const IoResult r = co_await conn.Read(buffer);
  into.assign(buffer.data(), r.n);
  co_return r;
}

// Repeats a to z, so index 27 is 'b' again. Losing or doubling a 100-byte piece shifts what
// follows by 22 letters and shows in the comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::vector<std::string> Containing(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

class LoggedConnTest : public ConnTest {
 protected:
  tcp::acceptor acceptor_ = loop_.Listen();
};

TEST_F(LoggedConnTest, SmallReadsAreServedFromOneSocketRead) {
  const std::string data = Pattern(1000);
  auto body = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await Connect(acceptor_);
    co_await WriteAll(*server, data);
    std::string got;
    int servedFromBuffer = 0;
    std::array<char, 100> piece{};
    while (got.size() < data.size()) {
      // Taken before the Read, this tells where the bytes will come from. If one socket read
      // fetches the whole 1000 bytes, the first Read hands out 100 and leaves 900, and the next
      // nine are served from the buffer.
      const std::size_t before = client->Buffered();
      const IoResult r = co_await client->Read(piece);
      EXPECT_FALSE(r.ec) << r.ec.message();
      got.append(piece.data(), r.n);
      if (before > 0) {
        // Handed out of the buffer: exactly as much as asked for (or was left), nothing read.
        EXPECT_EQ(r.n, std::min(before, piece.size()));
        EXPECT_EQ(client->Buffered(), before - r.n);
        ++servedFromBuffer;
      }
    }
    EXPECT_EQ(got, data);
    EXPECT_GT(servedFromBuffer, 0);
    EXPECT_EQ(client->Buffered(), 0u);
  };
  loop_.Run(body());
}

// A message that comes while a read waits (the socket was emptied before) arrives in the first
// step and, past the step's size, buffered behind it, so that a copy step can pass it on whole;
// then a second one the same way, and the end of the stream behind the last byte.
TEST_F(LoggedConnTest, MessagesThatComeWhileAReadWaitsAreBufferedBehindTheFirstStep) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{256}, std::size_t{1000},
                                 std::size_t{40000}}) {
    SCOPED_TRACE(size);
    auto body = [&]() -> asio::awaitable<void> {
      auto [client, server] = co_await Connect(acceptor_);
      for (const bool last : {false, true}) {
        const std::string data = Pattern(size);
        auto later = [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
          co_await timer.async_wait(asio::use_awaitable);
          co_await WriteAll(*server, data);
          if (last) server->Close();
        };
        std::string got;
        co_await (ReadSome(*client, got) && later());
        EXPECT_EQ(got.size(), std::min<std::size_t>(size, 256));
        if (size > 256) {
          EXPECT_GT(client->Buffered(), 0u) << "the rest of the message was left in the socket";
        }
        got += co_await ReadExactly(*client, size - got.size());
        EXPECT_EQ(got, data);
      }
      std::string after;
      EXPECT_EQ((co_await ReadSome(*client, after)).ec, Errc::eof);
    };
    loop_.Run(body());
  }
}

TEST_F(LoggedConnTest, PeerCloseIsEof) {
  auto body = [&]() -> asio::awaitable<IoResult> {
    auto [client, server] = co_await Connect(acceptor_);
    // The peer closes, so the client's Read ends with eof; closing its own side gives
    // Errc::closed, as the next test shows.
    server->Close();
    std::string ignored;
    co_return co_await ReadSome(*client, ignored);
  };
  const IoResult r = loop_.Run(body());
  EXPECT_EQ(r.ec, Errc::eof);
  EXPECT_EQ(r.ec.message(), "EOF");
}

TEST_F(LoggedConnTest, CloseFromAnotherThreadEndsPendingRead) {
  std::promise<std::shared_ptr<LoggedConn>> reading;
  auto reader = [&]() -> asio::awaitable<IoResult> {
    auto [client, server] = co_await Connect(acceptor_);
    // Set just before the Read starts, so the Close on the other thread may come slightly before
    // it or while it waits; both must end in Errc::closed. The shared pointer also keeps the
    // connection alive for the checks after the coroutine.
    reading.set_value(client);
    std::string ignored;
    co_return co_await ReadSome(*client, ignored);
  };
  auto result = loop_.Spawn(reader());
  const auto conn = reading.get_future().get();
  conn->Close();
  const IoResult r = Loopback::Wait(result);
  EXPECT_EQ(r.ec, Errc::closed);
  EXPECT_EQ(r.ec.message(), "use of closed network connection");

  auto later = [&]() -> asio::awaitable<IoResult> { co_return co_await conn->Write("x"); };
  EXPECT_EQ(Loopback::RunOn(conn->get_executor(), later()).ec, Errc::closed);
  EXPECT_FALSE(conn->Close()) << "closing again still succeeds";
}

TEST_F(LoggedConnTest, ClosingTwiceLogsOnce) {
  CaptureLog();
  auto body = [&]() -> asio::awaitable<std::shared_ptr<LoggedConn>> {
    auto [client, server] = co_await Connect(acceptor_);
    // The accepted end is released here without a Close, so the log should hold the client's
    // "Closing" line alone.
    co_return client;
  };
  const auto conn = loop_.Run(body());
  // Two threads race to close, and a third call follows once both are done. The join also makes
  // sure that the racing calls have finished logging before the log is read.
  std::thread other([&] { conn->Close(); });
  conn->Close();
  other.join();
  conn->Close();

  const auto lines = LogMessages();
  EXPECT_EQ(Containing(lines, "Closing"), std::vector<std::string>{"[" + conn->Id() + "] Closing"});
  EXPECT_EQ(Containing(lines, "New connection to: ").size(), 1u);
}

TEST_F(LoggedConnTest, SetTypeKeepsTheNumberAndLogsTheOldId) {
  CaptureLog();
  auto body = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [client, server] = co_await Connect(acceptor_, "ctl");
    // Has to be taken before SetType, because Id() gives the new type afterwards.
    const std::string oldId = client->Id();
    client->SetType("pxy");
    client->Close();
    co_return std::pair{oldId, client->Id()};
  };
  const auto [oldId, newId] = loop_.Run(body());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(oldId, m, std::regex("ctl:([0-9a-f]+)"))) << oldId;
  // The hex number captured from the old id must return unchanged: "ctl:1f" would become "pxy:1f".
  EXPECT_EQ(newId, "pxy:" + m[1].str());

  const auto lines = LogMessages();
  EXPECT_EQ(Containing(lines, "Renamed"),
            std::vector<std::string>{"[" + newId + "] Renamed connection " + oldId});
  EXPECT_EQ(Containing(lines, "Closing"), std::vector<std::string>{"[" + newId + "] Closing"});
}

TEST_F(LoggedConnTest, CloseReadEndsReadingButNotWriting) {
  auto body = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await Connect(acceptor_);
    // The server has not closed, so the eof below comes from the client's own CloseRead.
    EXPECT_FALSE(client->CloseRead());
    std::string ignored;
    EXPECT_EQ((co_await ReadSome(*client, ignored)).ec, Errc::eof);
    co_await WriteAll(*client, "still writing");
    EXPECT_EQ(co_await ReadExactly(*server, 13), "still writing");
  };
  loop_.Run(body());
}

// A relay cancels the loser of `a || b`; a pending Read must end on that, and the connection
// stays usable.
TEST_F(LoggedConnTest, ReadCancelledByItsCoroutine) {
  auto body = [&]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await Connect(acceptor_);
    std::string got;
    // Nothing has been sent yet, so the pause wins and the Read is cancelled. `||` resumes only
    // when both sides have ended, so no old Read is left to take "after" from the next one.
    co_await (ReadSome(*client, got) || Pause(2ms));
    co_await WriteAll(*server, "after");
    co_await ReadSome(*client, got);
    co_return got;
  };
  EXPECT_EQ(loop_.Run(body()), "after");
}

TEST_F(LoggedConnTest, PendingReadTimesOut) {
  auto body = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await Connect(acceptor_);
    client->SetReadDeadline(Clock::now() + 5ms);
    std::string got;
    const IoResult r = co_await ReadSome(*client, got);
    EXPECT_EQ(r.ec, Errc::timeout);
    EXPECT_EQ(r.ec.message(), "i/o timeout");
    // Until the deadline moves, every Read fails at once, even with data waiting.
    co_await WriteAll(*server, "data");
    EXPECT_EQ((co_await ReadSome(*client, got)).ec, Errc::timeout);
    // An empty time point lifts the deadline. The refused Read consumed nothing, so "data" is
    // still there in full.
    client->SetReadDeadline({});
    EXPECT_FALSE((co_await ReadSome(*client, got)).ec);
    EXPECT_EQ(got, "data");
  };
  loop_.Run(body());
}

TEST_F(LoggedConnTest, PassedDeadlineFailsAtOnceInItsDirectionOnly) {
  enum class Setter { both, read, write };
  const struct {
    const char* name;
    Setter setter;
    bool readFails;
    bool writeFails;
  } cases[] = {
      {"SetDeadline", Setter::both, true, true},
      {"SetReadDeadline", Setter::read, true, false},
      {"SetWriteDeadline", Setter::write, false, true},
  };
  for (const auto& c : cases) {
    auto body = [&]() -> asio::awaitable<void> {
      auto [client, server] = co_await Connect(acceptor_);
      // With data already sent, a Read without a deadline has something to return; otherwise the
      // SetWriteDeadline case would hang.
      co_await WriteAll(*server, "waiting");
      const Clock::time_point now = Clock::now();
      if (c.setter == Setter::both) client->SetDeadline(now);
      if (c.setter == Setter::read) client->SetReadDeadline(now);
      if (c.setter == Setter::write) client->SetWriteDeadline(now);
      std::string got;
      const IoResult read = co_await ReadSome(*client, got);
      EXPECT_EQ(read.ec == Errc::timeout, c.readFails) << c.name << ": " << read.ec.message();
      const IoResult write = co_await client->Write("x");
      EXPECT_EQ(write.ec == Errc::timeout, c.writeFails) << c.name << ": " << write.ec.message();
    };
    loop_.Run(body());
  }
}

// The watchdog wakes at the first deadline, finds it moved and sleeps again.
TEST_F(LoggedConnTest, DeadlineMovedLaterDoesNotFire) {
  auto body = [&]() -> asio::awaitable<std::string> {
    auto [client, server] = co_await Connect(acceptor_);
    const Clock::time_point start = Clock::now();
    client->SetReadDeadline(start + 2ms);
    // The last call puts the deadline 1000 s later, while the data arrives after 20 ms. Had the
    // first deadline of 2 ms still fired, the Read would have failed and left `got` empty.
    for (int i = 1; i <= 1000; ++i) client->SetReadDeadline(start + 2ms + i * 1s);
    std::string got;
    auto writeLater = [&]() -> asio::awaitable<void> {
      co_await Pause(20ms);
      co_await WriteAll(*server, "late");
    };
    co_await (ReadSome(*client, got) && writeLater());
    co_return got;
  };
  EXPECT_EQ(loop_.Run(body()), "late");
}

TEST_F(LoggedConnTest, DeadlineMovedEarlierFires) {
  auto body = [&]() -> asio::awaitable<IoResult> {
    auto [client, server] = co_await Connect(acceptor_);
    client->SetReadDeadline(Clock::now() + 1h);
    std::string got;
    auto moveEarlier = [&]() -> asio::awaitable<void> {
      client->SetReadDeadline(Clock::now() + 2ms);
      co_return;
    };
    // The Read comes first so that the deadline shrinks from an hour to 2 ms while it waits. A
    // watchdog that slept on until the old deadline would keep it hanging until Loopback::Wait
    // aborts after a minute.
    const IoResult r = co_await (ReadSome(*client, got) && moveEarlier());
    co_return r;
  };
  EXPECT_EQ(loop_.Run(body()).ec, Errc::timeout);
}

// Activity keeps the idle limit away from a pending Read; without it the Read fails no earlier
// than the limit after the last activity and no later than one check period after that.
TEST_F(LoggedConnTest, IdleLimitMovesWithActivityAndHoldsWithinOneCheckPeriod) {
  constexpr auto kLimit = 200ms;
  constexpr auto kPeriod = kLimit / 8;  // late by an eighth of the limit at most
  const struct {
    const char* name;
    std::chrono::milliseconds touchAt;  // zero: never
  } cases[] = {{"never touched", 0ms}, {"touched once halfway", 100ms}, {"touched late", 190ms}};
  for (const auto& c : cases) {
    auto body = [&]() -> asio::awaitable<void> {
      auto [client, server] = co_await Connect(acceptor_);
      Clock::time_point last = Clock::now();
      client->SetIdleLimit(kLimit);
      auto touch = [&]() -> asio::awaitable<void> {
        if (c.touchAt == 0ms) co_return;
        co_await Pause(c.touchAt);
        client->Touch();
        last = Clock::now();
      };
      std::string got;
      const IoResult r = co_await (ReadSome(*client, got) && touch());
      const auto idle = Clock::now() - last;
      EXPECT_EQ(r.ec, Errc::timeout) << c.name;
      EXPECT_GE(idle, kLimit) << c.name;
      // Some room for a busy machine, well below a second check period.
      EXPECT_LT(idle, kLimit + kPeriod + 40ms) << c.name;
    };
    loop_.Run(body());
  }
}

// Steady traffic over many limits never times out.
TEST_F(LoggedConnTest, IdleLimitNeverPassesWhileTouched) {
  auto body = [&]() -> asio::awaitable<IoResult> {
    auto [client, server] = co_await Connect(acceptor_);
    client->SetIdleLimit(40ms);
    std::string got;
    auto touchThenWrite = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) {
        co_await Pause(10ms);
        client->Touch();
      }
      co_await WriteAll(*server, "still here");
    };
    co_return co_await (ReadSome(*client, got) && touchThenWrite());
  };
  const IoResult r = loop_.Run(body());
  EXPECT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.n, 10u);
}

// An idle limit that passed while nothing was pending fails the next Read and Write at once, even
// with data waiting; activity does not lift it, setting the limit again does.
TEST_F(LoggedConnTest, PassedIdleLimitFailsTheNextOperationsUntilSetAgain) {
  auto body = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await Connect(acceptor_);
    client->SetIdleLimit(20ms);
    co_await WriteAll(*server, "waiting");
    co_await Pause(100ms);
    client->Touch();
    std::string got;
    const IoResult first = co_await ReadSome(*client, got);
    EXPECT_EQ(first.ec, Errc::timeout);
    EXPECT_EQ((co_await client->Write("x")).ec, Errc::timeout);
    if (!first.ec) co_return;  // the data is gone: the rest cannot be checked
    client->SetIdleLimit(1h);
    const IoResult r = co_await ReadSome(*client, got);
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(got, "waiting");
    EXPECT_FALSE((co_await client->Write("x")).ec);
  };
  loop_.Run(body());
}

// A deadline that passes while nothing is pending fails the next operation at once, though the
// data it would read is there.
TEST_F(LoggedConnTest, DeadlinePassedWhileIdleFailsTheNextReadAtOnce) {
  auto body = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await Connect(acceptor_);
    client->SetReadDeadline(Clock::now() + 10ms);
    co_await WriteAll(*server, "waiting");
    co_await Pause(60ms);
    std::string got;
    EXPECT_EQ((co_await ReadSome(*client, got)).ec, Errc::timeout);
    EXPECT_FALSE((co_await client->Write("x")).ec);
  };
  loop_.Run(body());
}

// A write stuck on a peer that does not read times out; the pending Read of the same
// connection is left alone.
TEST_F(LoggedConnTest, WriteTimeoutLeavesPendingReadAlone) {
  auto body = [&]() -> asio::awaitable<void> {
    auto [client, server] = co_await Connect(acceptor_);
    client->SetWriteDeadline(Clock::now() + 20ms);
    // 64 MiB is meant to exceed what the socket buffers of both ends take in, so the Write stalls
    // partway and its count stays below the full size.
    const std::string huge(64 << 20, 'w');
    std::string got;
    auto writeThenAnswer = [&]() -> asio::awaitable<void> {
      const IoResult r = co_await client->Write(huge);
      EXPECT_EQ(r.ec, Errc::timeout);
      EXPECT_LT(r.n, huge.size());
      // Sent only after the timeout, so the client's Read was pending throughout and has to
      // survive it to receive this.
      co_await WriteAll(*server, "answer");
    };
    const IoResult r = co_await (ReadSome(*client, got) && writeThenAnswer());
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(got, "answer");
  };
  loop_.Run(body());
}

}  // namespace
}  // namespace kelvo::conn::testing
