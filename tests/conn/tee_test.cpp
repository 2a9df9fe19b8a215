#include "conn/tee.hpp"

#include <gtest/gtest.h>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"

namespace kelvo::conn::testing {
namespace {

using namespace std::chrono_literals;

// Keeps what passed, in order, per direction.
class Recorder final : public TeeObserver {
 public:
  std::string written, read;
  boost::system::error_code end;
  int closed = 0;
  int reads = 0;  // calls of Read

  void Written(std::span<const char> bytes) override { written.append(bytes.data(), bytes.size()); }
  void Read(std::span<const char> bytes, boost::system::error_code ec) override {
    ++reads;
    read.append(bytes.data(), bytes.size());
    if (ec) end = ec;
  }
  void Closed() override { ++closed; }
};

class TeeTest : public ConnTest {
 protected:
  // A tee around a dialled connection, and the accepted far end.
  struct Pair {
    std::shared_ptr<Tee> tee;
    std::shared_ptr<LoggedConn> far;
    std::shared_ptr<LoggedConn> near;
  };
  Pair Open(std::chrono::milliseconds idleLimit) {
    auto acceptor = loop_.Listen();
    auto strand = loop_.NewStrand();
    auto accepted = loop_.Spawn(AcceptConn(acceptor));
    auto dialed = Loopback::RunOn(strand, Dial(strand, Loopback::AddressOf(acceptor), "prv", nullptr));
    EXPECT_TRUE(dialed.has_value());
    Pair pair{NewTee(*dialed, recorder_, idleLimit), Loopback::Wait(accepted), *dialed};
    return pair;
  }

  // One Read, on the connection's strand.
  template <class C>
  static IoResult readOnce(const std::shared_ptr<C>& connection) {
    return Loopback::RunOn(connection->get_executor(), readOn(connection));
  }
  template <class C>
  static asio::awaitable<IoResult> readOn(std::shared_ptr<C> connection) {
    std::array<char, 16> buf{};
    co_return co_await connection->Read(buf);
  }

  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(TeeTest, BothDirectionsReachTheObserverUnchanged) {
  auto pair = Open(Tee::kHttpIdleLimit);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n", response = "HTTP/1.1 200 OK\r\n\r\n";
  Loopback::RunOn(pair.tee->get_executor(), WriteAll(*pair.tee, request));
  EXPECT_EQ(Loopback::RunOn(pair.far->get_executor(), ReadExactly(*pair.far, request.size())), request);
  Loopback::RunOn(pair.far->get_executor(), WriteAll(*pair.far, response));
  pair.far->Close();
  EXPECT_EQ(Loopback::RunOn(pair.tee->get_executor(), ReadExactly(*pair.tee, response.size())),
            response);
  const IoResult last =
      Loopback::RunOn(pair.tee->get_executor(), [](std::shared_ptr<Tee> t) -> asio::awaitable<IoResult> {
        std::array<char, 16> buf{};
        co_return co_await t->Read(buf);
      }(pair.tee));
  EXPECT_EQ(last.ec, Errc::eof);
  EXPECT_EQ(recorder_->written, request);
  EXPECT_EQ(recorder_->read, response);
  EXPECT_EQ(recorder_->end, Errc::eof);
  EXPECT_EQ(pair.tee->Id(), pair.near->Id());
}

TEST_F(TeeTest, IdleLimitClosesThePairBeforeAnotherByteGoesOut) {
  auto pair = Open(200ms);
  // As in a join, a read waits on the tee all along.
  auto pending = asio::co_spawn(pair.tee->get_executor(), readOn(pair.tee), asio::use_future);
  // Activity (a deadline set, as on every copy step) postpones the limit; a deadline beyond the
  // limit does not lift it.
  for (int i = 0; i < 4; ++i) {
    loop_.Run(Pause(100ms));
    pair.tee->SetDeadline(Clock::now() + 1h);
  }
  EXPECT_FALSE(pair.tee->TimedOut());
  loop_.Run(Pause(400ms));
  EXPECT_TRUE(pair.tee->TimedOut());
  EXPECT_EQ(recorder_->closed, 1);
  EXPECT_EQ(Loopback::Wait(pending).ec, Errc::http_timeout);

  const IoResult wrote =
      Loopback::RunOn(pair.tee->get_executor(), [](std::shared_ptr<Tee> t) -> asio::awaitable<IoResult> {
        co_return co_await t->Write(std::string_view("late request"));
      }(pair.tee));
  EXPECT_EQ(wrote.ec, Errc::http_timeout);
  EXPECT_EQ(wrote.ec.message(), "time out");
  // The far end sees the connection end without the late bytes.
  const IoResult farRead = Loopback::RunOn(
      pair.far->get_executor(), [](std::shared_ptr<LoggedConn> f) -> asio::awaitable<IoResult> {
    std::array<char, 64> buf{};
    co_return co_await f->Read(buf);
  }(pair.far));
  EXPECT_EQ(farRead.n, 0u);
  EXPECT_EQ(farRead.ec, Errc::eof);
  EXPECT_TRUE(recorder_->written.empty());
}

TEST_F(TeeTest, AnIdleTeeFailsItsNextOperationAndClosesThePair) {
  auto pair = Open(100ms);
  loop_.Run(Pause(300ms));
  EXPECT_EQ(readOnce(pair.tee).ec, Errc::http_timeout);
  EXPECT_TRUE(pair.tee->TimedOut());
  EXPECT_EQ(recorder_->closed, 1);
  EXPECT_EQ(readOnce(pair.far).ec, Errc::eof);
}

// A caller's idle limit beside the tee's: a longer one (a join's) leaves the HTTP limit in force,
// a shorter one is the caller's own and fails only its operation, as on any connection.
TEST_F(TeeTest, TheShorterIdleLimitRulesAndOnlyTheTeesClosesThePair) {
  const struct {
    const char* name;
    std::chrono::milliseconds tees, callers;
    boost::system::error_code expected;
    bool closed;
  } cases[] = {
      {"the caller's is longer", 100ms, 1h, Errc::http_timeout, true},
      {"the caller's is shorter", 1h, 100ms, Errc::timeout, false},
  };
  for (const auto& c : cases) {
    recorder_ = std::make_shared<Recorder>();
    auto pair = Open(c.tees);
    pair.tee->SetIdleLimit(c.callers);
    EXPECT_EQ(readOnce(pair.tee).ec, c.expected) << c.name;
    EXPECT_EQ(pair.tee->TimedOut(), c.closed) << c.name;
    EXPECT_EQ(recorder_->closed, c.closed ? 1 : 0) << c.name;
    pair.tee->Close();
  }
}

// The caller's own deadline is not the idle limit: it fails only that operation, as on any
// connection, and leaves the pair open.
TEST_F(TeeTest, TheCallersOwnDeadlineIsAnOrdinaryTimeOut) {
  auto pair = Open(Tee::kHttpIdleLimit);
  pair.tee->SetReadDeadline(Clock::now() + 50ms);
  EXPECT_EQ(readOnce(pair.tee).ec, Errc::timeout);
  EXPECT_FALSE(pair.tee->TimedOut());
  EXPECT_EQ(recorder_->closed, 0);

  pair.tee->SetReadDeadline(Clock::time_point{});
  Loopback::RunOn(pair.far->get_executor(), WriteAll(*pair.far, "late answer"));
  EXPECT_EQ(Loopback::RunOn(pair.tee->get_executor(), ReadExactly(*pair.tee, 11)), "late answer");
}

// Reads in copy steps of 256 bytes, as a join does, until `n` bytes came; counts the steps.
asio::awaitable<std::pair<std::string, int>> readInSteps(std::shared_ptr<Tee> tee, std::size_t n) {
  std::string out;
  int steps = 0;
  std::array<char, 256> step{};
  while (out.size() < n) {
    const IoResult r = co_await tee->Read(step);
    ThrowIf(r.ec);
    out.append(step.data(), r.n);
    ++steps;
  }
  co_return std::pair{out, steps};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// A response is observed a burst at a time (what one read of the connection gives, up to
// 64 KiB), not once per 256-byte step, and byte for byte as the reader got it.
TEST_F(TeeTest, ReadBytesAreObservedOncePerBurstAndUnchanged) {
  struct Case {
    std::size_t size;
    int maxObserved;  // calls of the observer's Read
  };
  for (const Case c : {Case{1, 1}, Case{256, 1}, Case{3 * 256 + 7, 1}, Case{16 * 1024, 2},
                       Case{200 * 1024, 16}}) {
    SCOPED_TRACE(c.size);
    recorder_ = std::make_shared<Recorder>();
    auto pair = Open(Tee::kHttpIdleLimit);
    const std::string response = pattern(c.size);
    // Everything is at the tee's end before it reads, so each burst is a full socket read.
    Loopback::RunOn(pair.far->get_executor(), WriteAll(*pair.far, response));
    loop_.Run(Pause(20ms));
    auto [got, steps] =
        Loopback::RunOn(pair.tee->get_executor(), readInSteps(pair.tee, response.size()));
    EXPECT_EQ(got, response);
    EXPECT_EQ(recorder_->read, response);
    EXPECT_LE(recorder_->reads, c.maxObserved);
    EXPECT_EQ(steps, static_cast<int>((c.size + 255) / 256));
    EXPECT_EQ(pair.tee->Buffered(), 0u);
  }
}

// A close in the middle of a burst: the observer has exactly what the reader took, and the
// reader gets nothing more of the burst.
TEST_F(TeeTest, ACloseInsideABurstObservesWhatTheReaderTook) {
  auto pair = Open(Tee::kHttpIdleLimit);
  const std::string response = pattern(4096);
  Loopback::RunOn(pair.far->get_executor(), WriteAll(*pair.far, response));
  loop_.Run(Pause(20ms));
  auto [got, steps] = Loopback::RunOn(pair.tee->get_executor(), readInSteps(pair.tee, 512));
  EXPECT_EQ(got, response.substr(0, 512));
  EXPECT_EQ(pair.tee->Buffered(), response.size() - 512);
  Loopback::RunOn(pair.tee->get_executor(), [](std::shared_ptr<Tee> t) -> asio::awaitable<void> {
    t->Close();
    co_return;
  }(pair.tee));
  EXPECT_EQ(readOnce(pair.tee).ec, Errc::closed);
  EXPECT_EQ(recorder_->read, got);
  EXPECT_EQ(recorder_->closed, 1);
}

// The end of the stream reaches the observer and the reader after the burst's last byte.
TEST_F(TeeTest, TheEndOfTheStreamFollowsTheLastBurst) {
  auto pair = Open(Tee::kHttpIdleLimit);
  const std::string response = pattern(1000);
  Loopback::RunOn(pair.far->get_executor(), WriteAll(*pair.far, response));
  pair.far->Close();
  loop_.Run(Pause(20ms));
  auto [got, steps] = Loopback::RunOn(pair.tee->get_executor(), readInSteps(pair.tee, 1000));
  EXPECT_EQ(got, response);
  EXPECT_EQ(readOnce(pair.tee).ec, Errc::eof);
  EXPECT_EQ(recorder_->read, response);
  EXPECT_EQ(recorder_->end, Errc::eof);
}

}  // namespace
}  // namespace kelvo::conn::testing
