// The heartbeat with short timings on an in-memory control connection: when it judges the
// connection stale, and that it ends (closing the connection) when a ping cannot be written.
#include "client/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msg/framed_conn.hpp"
#include "msg/pack.hpp"
#include "tests/support/bounded_run.hpp"
#include "tests/support/memory_conn.hpp"

namespace kelvo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::testing::MemoryConn;
using kelvo::testing::RunBounded;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The frames written on a connection: 8 bytes of little-endian length, then the body.
std::vector<std::string> frameBodies(const std::string& written) {
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while (written.size() - at >= 8) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(written[at + i]);
    at += 8;
    bodies.push_back(written.substr(at, length));
    at += length;
  }
  return bodies;
}

bool logged(const MemoryConn& logger, std::string_view prefix) {
  for (const auto& line : logger.Log()) {
    if (line.text.starts_with(prefix)) return true;
  }
  return false;
}

// How the test's server behaves.
enum class Server {
  kSilent,     // never answers a ping
  kAnswering,  // answers every ping at once
  kBroken,     // its connection takes no write
};

struct Case {
  const char* name;
  Server server;
  HeartbeatTiming timing;
  // The test closes the connection after this long (zero: never), as the message loop does when
  // its read fails.
  std::chrono::milliseconds closeAfter;
  bool stale;            // the connection was judged stale
  bool pingFailed;       // a ping could not be written
  std::size_t minPings;  // pings the server got
  std::size_t maxPings;
  std::chrono::milliseconds minLifetime;  // the heartbeat lived at least this long
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HeartbeatTest : public ::testing::TestWithParam<Case> {};

TEST_P(HeartbeatTest, EndsWhenStaleOrUnwritable) {
  const Case& c = GetParam();
  asio::io_context io;
  auto connection = std::make_shared<MemoryConn>(io.get_executor());
  connection->StayOpen();
  if (c.server == Server::kBroken) connection->FailWrites(asio::error::broken_pipe);
  auto framed = std::make_shared<msg::FramedConn>(connection);
  auto lastPong = std::make_shared<PongTime>(nowNanos());
  auto modelLog = std::make_shared<MemoryConn>(io.get_executor(), "log:1");

  // The server's side: a pong for every ping that arrived, stored as the message loop would.
  std::size_t answered = 0;
  asio::steady_timer poll(io);
  std::function<void()> watch = [&] {
    poll.expires_after(1ms);
    poll.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      if (c.server == Server::kAnswering) {
        const std::size_t pings = frameBodies(connection->Written()).size();
        if (pings > answered) {
          answered = pings;
          lastPong->store(nowNanos());
        }
      }
      if (!connection->Closed()) watch();
    });
  };
  watch();
  asio::steady_timer closer(io);
  if (c.closeAfter > 0ms) {
    closer.expires_after(c.closeAfter);
    closer.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) connection->Close();
    });
  }

  const auto start = std::chrono::steady_clock::now();
  auto run = [&]() -> asio::awaitable<bool> {
    co_await Heartbeat(framed, lastPong, c.timing, modelLog);
    co_return true;
  };
  const auto ended = RunBounded(io, run());
  const auto lifetime = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(ended) << "the heartbeat never ended";
  EXPECT_TRUE(connection->Closed()) << "the heartbeat ended without closing its connection";
  EXPECT_EQ(logged(*modelLog, "Connection stale, haven't gotten PongMsg in "), c.stale);
  EXPECT_EQ(logged(*modelLog, "Last ping: "), c.stale);
  EXPECT_EQ(logged(*connection, "Got error "), c.pingFailed);
  const auto bodies = frameBodies(connection->Written());
  EXPECT_GE(bodies.size(), c.minPings);
  EXPECT_LE(bodies.size(), c.maxPings);
  for (const auto& body : bodies) EXPECT_EQ(body, msg::Pack(msg::Ping{}));
  EXPECT_GE(lifetime, c.minLifetime);
}

constexpr HeartbeatTiming kShort{.pingInterval = 40ms, .checkPeriod = 5ms, .maxPongLatency = 30ms};

INSTANTIATE_TEST_SUITE_P(
    Timings, HeartbeatTest,
    ::testing::Values(
        // One ping, then stale at the first check more than the latency after it.
        Case{"SilentServerIsStaleAfterTheLatency", Server::kSilent, kShort, 0ms, true, false, 1, 1,
             70ms},
        // Pongs keep it going past many latencies; it ends at the first ping after the close.
        // (The latency leaves the test's server room to be late on a loaded machine.)
        Case{"AnsweringServerKeepsItOpen", Server::kAnswering,
             {.pingInterval = 60ms, .checkPeriod = 5ms, .maxPongLatency = 50ms}, 400ms, false,
             true, 3, 7, 400ms},
        // However long the silence, nothing is awaited before the first ping.
        Case{"NoStalenessBeforeTheFirstPing",
             Server::kSilent,
             {.pingInterval = 200ms, .checkPeriod = 5ms, .maxPongLatency = 10ms},
             120ms,
             false,
             true,
             0,
             0,
             200ms},
        // The first ping that cannot be written ends it at once.
        Case{"UnwritablePingEndsIt", Server::kBroken, kShort, 0ms, false, true, 0, 0, 40ms}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelvo::client
