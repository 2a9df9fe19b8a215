/*
 * Checks a time limit that covers one step of connection setup: a stalled read fails under the
 * step's name, another error keeps its text, and the limit ends with the step. Each test hands
 * Exchange two coroutines, one for the accepted connection and one for the dialled one, and
 * compares the text the client side returns. Limits and pauses run in real time.
 */
#include "conn/setup_deadline.hpp"

#include <gtest/gtest.h>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"

namespace kelvo::conn::testing {
namespace {

using namespace std::chrono_literals;

class SetupDeadlineTest : public ConnTest {
 protected:
  // Dials the listener and runs `client` on the connection, while `server` has the other end.
  template <class T>
  T Exchange(std::function<asio::awaitable<void>(Conn&)> server,
             std::function<asio::awaitable<T>(Conn&)> client) {
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // and Exchange waits for `served` before it returns.
    auto serve = [&]() -> asio::awaitable<void> {
      auto peer = co_await AcceptConn(acceptor_);
      co_await server(*peer);
      peer->Close();
    };
    // Started before the client, since Run comes back only with the client's result and the client
    // needs a peer meanwhile.
    auto served = loop_.Spawn(serve());
    auto body = [&]() -> asio::awaitable<T> {
      auto dialled = co_await Dial(co_await asio::this_coro::executor,
                                   Loopback::AddressOf(acceptor_), "ctl", nullptr);
      if (!dialled) throw std::runtime_error(dialled.error().Message());
      T result = co_await client(**dialled);
      (*dialled)->Close();
      co_return result;
    };
    T result = loop_.Run(body());
    Loopback::Wait(served);
    return result;
  }

  tcp::acceptor acceptor_ = loop_.Listen();
};

// A read that succeeds also yields text, such as "read 2 bytes", so a wrong outcome shows up in
// the comparison.
std::string readFailure(const SetupDeadline& step, const IoResult& read) {
  if (!read.ec) return "read " + std::to_string(read.n) + " bytes";
  return step.Failure(util::Error(read.ec.message())).Message();
}

TEST_F(SetupDeadlineTest, SilentPeerFailsTheStepUnderItsName) {
  const std::string failure = Exchange<std::string>(
      [](Conn&) -> asio::awaitable<void> { co_await Pause(500ms); },
      [](Conn& conn) -> asio::awaitable<std::string> {
        // The peer stays silent for 500 ms, five times this limit, so the deadline ends the read
        // before the peer's close can.
        const SetupDeadline step(conn, 100ms, "greeting from the peer");
        std::array<char, 16> buffer{};
        co_return readFailure(step, co_await conn.Read(buffer));
      });
  EXPECT_EQ(failure, "greeting from the peer: i/o timeout");
}

// A failure of its own before the deadline keeps its text.
TEST_F(SetupDeadlineTest, OtherFailuresKeepTheirText) {
  const std::string failure = Exchange<std::string>(
      [](Conn&) -> asio::awaitable<void> { co_return; },
      [](Conn& conn) -> asio::awaitable<std::string> {
        const SetupDeadline step(conn, 5s, "greeting from the peer");
        std::array<char, 16> buffer{};
        // The server returns at once and Exchange closes its end, so the read meets the end of the
        // stream long before 5 s.
        co_return readFailure(step, co_await conn.Read(buffer));
      });
  EXPECT_EQ(failure, make_error_code(Errc::eof).message());
}

// Once the step is over, the connection waits as long as its peer likes.
TEST_F(SetupDeadlineTest, LaterReadsHaveNoLimit) {
  const std::string got = Exchange<std::string>(
      [](Conn& peer) -> asio::awaitable<void> {
        co_await WriteAll(peer, "hi");
        co_await Pause(300ms);
        co_await WriteAll(peer, "there");
      },
      [](Conn& conn) -> asio::awaitable<std::string> {
        std::string first;
        {
          // The inner block ends the step: "there" follows some 300 ms after "hi", so a limit
          // outliving `step` would fail the second read.
          const SetupDeadline step(conn, 100ms, "greeting from the peer");
          first = co_await ReadExactly(conn, 2);
        }
        co_return first + co_await ReadExactly(conn, 5);
      });
  EXPECT_EQ(got, "hithere");
}

}  // namespace
}  // namespace kelvo::conn::testing
