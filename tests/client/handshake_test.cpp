#include "client/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/errors.hpp"
#include "msg/conn.hpp"
#include "tests/client/scripted_conn.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = kelvo::conn;
namespace msg = kelvo::msg;
using kelvo::client::testing::ScriptedConn;

// The frame writer takes its lock on the connection's executor: every connection of a test
// lives on one io_context.
asio::io_context& testContext() {
  static asio::io_context io;
  return io;
}

ScriptedConn connection(std::string id) {
  return ScriptedConn(std::move(id), testContext().get_executor());
}

template <class T>
T runOn(asio::awaitable<T> task) {
  asio::io_context& io = testContext();
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// A connection whose peer sends `bytes`, then ends the stream.
ScriptedConn peerSending(std::string id, std::string bytes) {
  ScriptedConn conn = connection(std::move(id));
  if (!bytes.empty()) conn.incoming.push_back({std::move(bytes), false});
  return conn;
}

// The bytes a record makes on the wire.
template <class R>
std::string frameOf(const R& record) {
  ScriptedConn sink = connection("sink");
  EXPECT_FALSE(runOn(msg::WriteMsg(sink, record)));
  return sink.written;
}

// The record that `bytes` carry.
template <class R>
R recordOf(const std::string& bytes) {
  ScriptedConn source = peerSending("source", bytes);
  R record;
  EXPECT_FALSE(runOn(msg::ReadMsgInto(source, record)));
  return record;
}

msg::Auth someAuth() {
  msg::Auth auth;
  auth.Version = "4";
  auth.ClientId = "previous-id";
  auth.AuthToken = "token";
  return auth;
}

TEST(Authenticate, SendsTheAuthAndReturnsTheServersAnswer) {
  msg::AuthResp answer;
  answer.ClientId = "new-id";
  answer.MmVersion = "2.1";
  ScriptedConn ctl = peerSending("ctl", frameOf(answer));
  const auto resp = runOn(kelvo::client::Authenticate(ctl, someAuth(), "server:4443"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(*resp, answer);
  EXPECT_EQ(recordOf<msg::Auth>(ctl.written), someAuth());
  // One limit for the handshake, one for the answer, each cleared after its step.
  EXPECT_EQ(ctl.deadlinesSet, 4);
}

TEST(RegisterProxy, WritesTheClientIdAndReturnsTheStartProxy) {
  msg::StartProxy start;
  start.Url = "http://a.example";
  start.ClientAddr = "203.0.113.5:4000";
  ScriptedConn pxy = peerSending("pxy", frameOf(start));
  EXPECT_FALSE(runOn(kelvo::client::RegisterProxy(pxy, "client-id", "server:4443")));
  EXPECT_EQ(recordOf<msg::RegProxy>(pxy.written).ClientId, "client-id");
  const auto got = runOn(kelvo::client::AwaitStartProxy(pxy));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, start);
}

// A step that fails reports the connection's error and claims nothing.
TEST(Handshakes, AFailedStepIsReported) {
  msg::AuthResp answer;
  answer.ClientId = "id";
  const std::string frame = frameOf(answer);
  struct Case {
    const char* name;
    bool writeFails;
    std::string incoming;  // then the end of stream
    std::string error;
  };
  const std::size_t body = frame.size() - 8;  // after the length
  const Case cases[] = {
      {"write refused", true, frame, "use of closed network connection"},
      {"no answer", false, "", "EOF"},
      {"answer cut short", false, frame.substr(0, frame.size() - 1),
       "Expected to read " + std::to_string(body) + " bytes, but only read " +
           std::to_string(body - 1)},
  };
  for (const Case& c : cases) {
    ScriptedConn ctl = peerSending("ctl", c.incoming);
    if (c.writeFails) ctl.writeError = conn::Errc::closed;
    const auto resp = runOn(kelvo::client::Authenticate(ctl, someAuth(), "server:4443"));
    ASSERT_FALSE(resp.has_value()) << c.name;
    EXPECT_EQ(resp.error().Message(), c.error) << c.name;
    if (c.writeFails) {
      EXPECT_TRUE(ctl.reads.empty()) << c.name << ": read after a failed write";
    }

    ScriptedConn pxy = peerSending("pxy", c.incoming);
    if (c.writeFails) pxy.writeError = conn::Errc::closed;
    const auto registered = runOn(kelvo::client::RegisterProxy(pxy, "id", "server:4443"));
    EXPECT_EQ(registered.has_value(), c.writeFails) << c.name;
    if (c.writeFails) {
      EXPECT_EQ(registered->Message(), c.error) << c.name;
      continue;
    }
    const auto start = runOn(kelvo::client::AwaitStartProxy(pxy));
    ASSERT_FALSE(start.has_value()) << c.name;
    EXPECT_EQ(start.error().Message(), c.error) << c.name;
  }
}

}  // namespace
