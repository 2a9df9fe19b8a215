#include "msg/framed_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <memory>
#include <string>
#include <vector>

#include "conn/errors.hpp"
#include "tests/msg/test_support.hpp"

using namespace kelvo;
using namespace kelvo::msg;
namespace mt = kelvo::msg::testing;
using mt::Frame;

namespace {

std::string errorOf(const util::MaybeError& error) {
  return error ? error->Message() : "<no error>";
}

template <class T>
std::string errorOf(const std::expected<T, util::Error>& result) {
  return result ? "<no error>" : result.error().Message();
}

// The fixture's connection, shared without ownership: the fixture outlives every operation.
class FramedConnTest : public mt::MsgTest {
 protected:
  FramedConn framed_{conn::ConnPtr(std::shared_ptr<void>(), &conn_)};
};

// Writers on one connection whose writes reach the wire in small pieces, each letting the other
// writers run: every frame must still arrive whole, in each writer's own order.
TEST_F(FramedConnTest, ConcurrentWritersNeverInterleave) {
  conn_.SplitWrites(3);
  constexpr int kWriters = 3;
  constexpr int kFrames = 20;
  std::vector<util::MaybeError> errors;
  auto writer = [&](int id) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kFrames; ++i) {
      const RegProxy message{std::to_string(id) + ":" + std::to_string(i)};
      errors.push_back(co_await framed_.WriteMsg(message));
    }
  };
  for (int id = 0; id < kWriters; ++id)
    boost::asio::co_spawn(context_, writer(id), boost::asio::detached);
  context_.run();

  ASSERT_EQ(errors.size(), std::size_t{kWriters * kFrames});
  for (const auto& error : errors) EXPECT_EQ(errorOf(error), "<no error>");

  kelvo::testing::MemoryConn reader(context_.get_executor());
  reader.Send(conn_.Written());
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kFrames; ++n) {
    RegProxy got;
    ASSERT_EQ(errorOf(Run(ReadMsgInto(reader, got))), "<no error>") << "frame " << n;
    const int id = std::stoi(got.ClientId.substr(0, got.ClientId.find(':')));
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kWriters);
    EXPECT_EQ(got.ClientId, std::to_string(id) + ":" + std::to_string(next[id]++));
  }
  EXPECT_EQ(errorOf(Run(readMsgShared(reader))), "EOF");
}

// Frames, datagram frames and raw bytes share the one lock: none lands inside another.
TEST_F(FramedConnTest, EveryKindOfWriteTakesTheSameLock) {
  conn_.SplitWrites(2);
  const std::string raw(16, 'x');
  auto frames = [&]() -> boost::asio::awaitable<void> {
    const Ping ping;
    co_await framed_.WriteMsg(ping);
    co_await framed_.WriteFrame("abc", "");
  };
  auto rawBytes = [&]() -> boost::asio::awaitable<void> {
    co_await framed_.WriteRaw(raw);
  };
  boost::asio::co_spawn(context_, frames(), boost::asio::detached);
  boost::asio::co_spawn(context_, rawBytes(), boost::asio::detached);
  context_.run();
  EXPECT_EQ(conn_.Written(), Frame(R"({"Type":"Ping","Payload":{}})") + raw + Frame("abc"));
}

// A failed write gives the lock back: the writers queued behind it get their turn (and their
// own error), and a later write goes out once the connection works again.
TEST_F(FramedConnTest, FailedWriteReleasesTheLock) {
  conn_.FailWrites(conn::Errc::closed);
  std::vector<util::MaybeError> errors;
  auto writer = [&]() -> boost::asio::awaitable<void> {
    const Ping ping;
    errors.push_back(co_await framed_.WriteMsg(ping));
  };
  for (int i = 0; i < 3; ++i) boost::asio::co_spawn(context_, writer(), boost::asio::detached);
  context_.run();
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& error : errors) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), "use of closed network connection");
    EXPECT_EQ(error->Code(), conn::Errc::closed);
  }

  conn_.FailWrites({});
  const Pong pong;
  EXPECT_EQ(errorOf(Run(framed_.WriteMsg(pong))), "<no error>");
  EXPECT_EQ(conn_.Written(), Frame(R"({"Type":"Pong","Payload":{}})"));
}

// A caller learns why the stream ended from the code: the connection's own, or unexpected_eof
// where the stream ended inside a frame.
TEST_F(FramedConnTest, ReadErrorsKeepTheirCode) {
  const struct {
    const char* name;
    std::string bytes;
    boost::system::error_code end;
    std::string message;
    boost::system::error_code code;
  } cases[] = {
      {"end between frames", "", conn::Errc::eof, "EOF", conn::Errc::eof},
      {"closed", "", conn::Errc::closed, "use of closed network connection", conn::Errc::closed},
      {"timeout in the body", Frame("{}", 10), conn::Errc::timeout, "i/o timeout",
       conn::Errc::timeout},
      {"end in the prefix", std::string(3, '\0'), conn::Errc::eof, "unexpected EOF",
       conn::Errc::unexpected_eof},
      {"end in the body", Frame("{}", 10), conn::Errc::eof,
       "Expected to read 10 bytes, but only read 2", conn::Errc::unexpected_eof},
  };
  for (const auto& c : cases) {
    auto connection = std::make_shared<kelvo::testing::MemoryConn>(context_.get_executor());
    if (!c.bytes.empty()) connection->Send(c.bytes);
    connection->EndWith(c.end);
    FramedConn framed(connection);
    const auto message = Run(framed.ReadMsg());
    ASSERT_FALSE(message) << c.name;
    EXPECT_EQ(message.error().Message(), c.message) << c.name;
    EXPECT_EQ(message.error().Code(), c.code) << c.name;
  }
}

// A body that is no message is our own finding: it has a text and no code.
TEST_F(FramedConnTest, UndecodableBodyHasNoCode) {
  conn_.Send(Frame(R"({"Type":"Hello","Payload":{}})"));
  const auto message = Run(framed_.ReadMsg());
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().Message(), "Unsupported message type Hello");
  EXPECT_FALSE(message.error().Code());
}

}  // namespace
