// The greetings with the tunnel server: the control connection's Auth and AuthResp, the proxy
// connection's RegProxy and StartProxy, also with one failure moved through every step.
#include "client/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "conn/errors.hpp"
#include "msg/conn.hpp"
#include "tests/support/bounded_run.hpp"
#include "tests/support/fail_matrix.hpp"
#include "tests/support/memory_conn.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = kelvo::conn;
namespace msg = kelvo::msg;
namespace util = kelvo::util;
using boost::system::error_code;
using kelvo::testing::FailCount;
using kelvo::testing::FailMatrix;
using kelvo::testing::MemoryConn;
using kelvo::testing::RunBounded;

constexpr std::size_t kPrefixSize = 8;

// The bytes a record makes on the wire.
template <class R>
std::string frameOf(const R& record) {
  asio::io_context io;
  MemoryConn sink(io.get_executor());
  const auto written = RunBounded(io, msg::WriteMsg(sink, record));
  EXPECT_TRUE(written && !*written);
  return sink.Written();
}

// The record that `bytes` carry.
template <class R>
R recordOf(const std::string& bytes) {
  asio::io_context io;
  MemoryConn source(io.get_executor());
  source.Send(bytes);
  R record;
  const auto read = RunBounded(io, msg::ReadMsgInto(source, record));
  EXPECT_TRUE(read && !*read);
  return record;
}

msg::Auth someAuth() {
  msg::Auth auth;
  auth.Version = "4";
  auth.ClientId = "previous-id";
  auth.AuthToken = "token";
  return auth;
}

msg::AuthResp someAnswer() {
  msg::AuthResp answer;
  answer.ClientId = "new-id";
  answer.MmVersion = "2.1";
  return answer;
}

msg::StartProxy someStart() {
  msg::StartProxy start;
  start.Url = "http://a.example";
  start.ClientAddr = "203.0.113.5:4000";
  return start;
}

// A proxy connection's registration as the proxy task makes it: RegProxy, then the StartProxy.
asio::awaitable<std::expected<msg::StartProxy, util::Error>> registration(conn::Conn& pxy) {
  if (auto err = co_await kelvo::client::RegisterProxy(pxy, "client-id", "server:4443")) {
    co_return std::unexpected(*err);
  }
  co_return co_await kelvo::client::AwaitStartProxy(pxy);
}

// No step leaves its time limit on the connection.
void expectNoDeadlineLeft(const MemoryConn& connection) {
  EXPECT_EQ(connection.ReadDeadline(), conn::Clock::time_point{});
  EXPECT_EQ(connection.WriteDeadline(), conn::Clock::time_point{});
}

TEST(Authenticate, SendsTheAuthAndReturnsTheServersAnswer) {
  asio::io_context io;
  MemoryConn ctl(io.get_executor());
  ctl.Send(frameOf(someAnswer()));

  const auto resp = RunBounded(io, kelvo::client::Authenticate(ctl, someAuth(), "server:4443"));
  ASSERT_TRUE(resp) << "hung";
  ASSERT_TRUE(resp->has_value()) << resp->error().Message();
  EXPECT_EQ(**resp, someAnswer());
  EXPECT_EQ(recordOf<msg::Auth>(ctl.Written()), someAuth());
  // One limit for the handshake, one for the answer, each cleared after its step.
  EXPECT_EQ(ctl.DeadlinesSet(), 4);
  expectNoDeadlineLeft(ctl);
}

TEST(RegisterProxy, WritesTheClientIdAndReturnsTheStartProxy) {
  asio::io_context io;
  MemoryConn pxy(io.get_executor(), "pxy:1");
  pxy.Send(frameOf(someStart()));

  const auto start = RunBounded(io, registration(pxy));
  ASSERT_TRUE(start) << "hung";
  ASSERT_TRUE(start->has_value()) << start->error().Message();
  EXPECT_EQ(**start, someStart());
  EXPECT_EQ(recordOf<msg::RegProxy>(pxy.Written()).ClientId, "client-id");
  expectNoDeadlineLeft(pxy);
}

// A peer that refuses the greeting, says nothing or breaks off its answer.
TEST(Handshakes, AFailedStepIsReported) {
  const std::string frame = frameOf(someAnswer());
  const std::size_t body = frame.size() - kPrefixSize;
  struct Case {
    const char* name;
    bool writeFails;
    std::string incoming;  // then the end of stream
    std::string error;
  };
  const Case cases[] = {
      {"write refused", true, frame, "use of closed network connection"},
      {"no answer", false, "", "EOF"},
      {"answer cut short", false, frame.substr(0, frame.size() - 1),
       "Expected to read " + std::to_string(body) + " bytes, but only read " +
           std::to_string(body - 1)},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    MemoryConn ctl(io.get_executor());
    MemoryConn pxy(io.get_executor(), "pxy:1");
    for (MemoryConn* connection : {&ctl, &pxy}) {
      if (c.writeFails) connection->FailWrites(conn::Errc::closed);
      if (!c.incoming.empty()) connection->Send(c.incoming);
    }

    const auto resp = RunBounded(io, kelvo::client::Authenticate(ctl, someAuth(), "server:4443"));
    ASSERT_TRUE(resp) << c.name << ": hung";
    ASSERT_FALSE(resp->has_value()) << c.name;
    EXPECT_EQ(resp->error().Message(), c.error) << c.name;
    if (c.writeFails) {
      EXPECT_TRUE(ctl.ReadSizes().empty()) << c.name << ": read after a failed write";
    }

    const auto start = RunBounded(io, registration(pxy));
    ASSERT_TRUE(start) << c.name << ": hung";
    ASSERT_FALSE(start->has_value()) << c.name;
    EXPECT_EQ(start->error().Message(), c.error) << c.name;
  }
}

// One failure moved through every read and write of `greet` on a connection whose peer sends
// `answer`: the failure is reported as it came, nothing hangs, no answer is made up and no time
// limit stays behind. Returns the operations of the clean run.
template <class Greet, class Answer>
std::size_t failEveryStep(const error_code& ec, const char* id, Greet greet, const Answer& answer) {
  return FailMatrix(ec, [&](FailCount& failing) {
    asio::io_context io;
    MemoryConn connection(io.get_executor(), id);
    connection.SetFailCount(failing);
    connection.Send(frameOf(answer));
    const auto got = RunBounded(io, greet(connection));
    ASSERT_TRUE(got) << "hung";
    expectNoDeadlineLeft(connection);
    if (!failing.Fired()) {
      ASSERT_TRUE(got->has_value()) << got->error().Message();
      EXPECT_EQ(**got, answer);
      return;
    }
    ASSERT_FALSE(got->has_value()) << "an answer claimed";
    EXPECT_EQ(got->error().Message(), ec.message());
  });
}

TEST(Handshakes, EveryFailingStepIsReportedAndNothingIsClaimed) {
  const auto authenticate = [auth = someAuth(), server = std::string("server:4443")](conn::Conn& c) {
    return kelvo::client::Authenticate(c, auth, server);
  };
  for (const error_code& ec : {error_code(asio::error::connection_reset),
                               error_code(conn::Errc::timeout), error_code(conn::Errc::closed)}) {
    SCOPED_TRACE(ec.message());
    // At least the greeting written and the answer read.
    EXPECT_GE(failEveryStep(ec, "ctl:1", authenticate, someAnswer()), 2u);
    EXPECT_GE(failEveryStep(ec, "pxy:1", registration, someStart()), 2u);
  }
}

}  // namespace
