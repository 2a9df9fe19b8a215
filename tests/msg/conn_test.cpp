/*
 * Checks how messages travel over a connection as frames: an 8-byte length prefix followed by a
 * JSON body. Each test scripts an in-memory connection with the bytes that arrive or the error
 * that ends them, runs one coroutine to completion through the fixture, and compares the decoded
 * record, error text, written bytes or log lines. Reads cover split arrivals, streams that end
 * early, lengths out of range and bodies that do not decode; writes cover framing, redaction and
 * recovery after an error.
 */
#include "msg/conn.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/msg/test_support.hpp"

using namespace kelvo;
using namespace kelvo::msg;
namespace mt = kelvo::msg::testing;
using mt::Frame;
using kelvo::testing::MemoryConn;

namespace {

// 28 bytes long, which is the 0x1c in the expected prefix and the length in the read log.
constexpr std::string_view kPingBody = R"({"Type":"Ping","Payload":{}})";

// Turns success into a fixed text, so one string comparison covers both outcomes and a failing
// test prints the actual error.
std::string errorOf(const util::MaybeError& error) {
  return error ? error->Message() : "<no error>";
}

template <class T>
std::string errorOf(const std::expected<T, util::Error>& result) {
  return result ? "<no error>" : result.error().Message();
}

// Also checks that each line was logged at Debug level; a wrong level is reported without cutting
// the list short.
std::vector<std::string> texts(const std::vector<MemoryConn::LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::Debug) << line.text;
    out.push_back(line.text);
  }
  return out;
}

// The empty subclasses give reads and writes their own suite names while sharing one fixture.
class WriteMsgTest : public mt::MsgTest {};
class ReadMsgTest : public mt::MsgTest {};

}  // namespace

TEST_F(WriteMsgTest, PingIsOnePrefixedFrame) {
  const Ping ping;
  EXPECT_EQ(errorOf(Run(WriteMsg(conn_, ping))), "<no error>");
  // The explicit size of 8 is needed because the prefix contains zero bytes: built from the
  // pointer alone, the string would end after \x1c. The low byte comes first, so 28 is 1c followed
  // by seven zeros.
  EXPECT_EQ(conn_.Written(), std::string("\x1c\0\0\0\0\0\0\0", 8) + std::string(kPingBody));
  // Prefix and body go out in one write.
  EXPECT_EQ(conn_.Writes().size(), 1u);
  EXPECT_EQ(texts(conn_.Log()),
            std::vector<std::string>{"Writing message: " + std::string(kPingBody)});
}

TEST_F(WriteMsgTest, AnyMessageWritesItsRecord) {
  const Message message = RegProxy{"c1"};
  EXPECT_EQ(errorOf(Run(WriteMsg(conn_, message))), "<no error>");
  EXPECT_EQ(conn_.Written(), Frame(R"({"Type":"RegProxy","Payload":{"ClientId":"c1"}})"));
}

TEST_F(WriteMsgTest, AuthCredentialsAreRedactedInTheLogOnly) {
  const Auth auth{"4", "2.3", "secret<1", "", "linux", "amd64", "", 0, "secret<1", ""};
  const Message message = auth;
  EXPECT_EQ(errorOf(Run(WriteMsg(conn_, message))), "<no error>");

  const std::string wire = conn_.Written().substr(8);
  EXPECT_NE(wire.find(R"("User":"secret\u003c1")"), std::string::npos) << wire;
  EXPECT_NE(wire.find(R"("AuthToken":"secret\u003c1")"), std::string::npos) << wire;

  ASSERT_EQ(conn_.Log().size(), 1u);
  const std::string& line = conn_.Log()[0].text;
  // The user name is masked as well as the token, while fields such as the version and platform
  // stay readable.
  EXPECT_EQ(line, R"(Writing message: {"Type":"Auth","Payload":{"Version":"4","MmVersion":"2.3",)"
                  R"("User":"[redacted]","Password":"","OS":"linux","Arch":"amd64","ClientId":"",)"
                  R"("UserId":0,"AuthToken":"[redacted]","ClientToken":""}})");
}

TEST_F(WriteMsgTest, WriteErrorIsReturned) {
  conn_.FailWrites(conn::Errc::closed);
  const Ping ping;
  EXPECT_EQ(errorOf(Run(WriteMsg(conn_, ping))), "use of closed network connection");
  // The failed writer let go of the connection: the next one is not held up.
  conn_.FailWrites({});
  EXPECT_EQ(errorOf(Run(WriteMsg(conn_, ping))), "<no error>");
  // Just one frame is present, so the failed attempt left no bytes behind.
  EXPECT_EQ(conn_.Written(), Frame(kPingBody));
}

TEST_F(ReadMsgTest, ReadsAFrameAndLogsIt) {
  conn_.Send(Frame(kPingBody));
  const auto message = Run(ReadMsg(conn_));
  ASSERT_EQ(errorOf(message), "<no error>");
  EXPECT_EQ(*message, Message(Ping{}));
  EXPECT_EQ(texts(conn_.Log()),
            (std::vector<std::string>{"Waiting to read message", "Reading message with length: 28",
                                      "Read message " + std::string(kPingBody)}));
}

TEST_F(ReadMsgTest, BodyIsGatheredFromEverySplit) {
  const std::string frame = Frame(R"({"Type":"StartProxy","Payload":{"Url":"http://a.example"}})");
  // Cuts 1 to 7 fall inside the prefix, cut 8 falls between prefix and body, and later ones fall
  // inside the body. Stopping before the full size keeps both pieces non-empty.
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    MemoryConn conn(context_.get_executor());
    conn.Send(frame.substr(0, cut));
    conn.Send(frame.substr(cut));
    StartProxy start;
    EXPECT_EQ(errorOf(Run(ReadMsgInto(conn, start))), "<no error>") << "cut at " << cut;
    EXPECT_EQ(start.Url, "http://a.example") << "cut at " << cut;
  }

  MemoryConn trickle(context_.get_executor());
  for (const char byte : frame) trickle.Send(std::string(1, byte));
  StartProxy start;
  EXPECT_EQ(errorOf(Run(ReadMsgInto(trickle, start))), "<no error>");
  EXPECT_EQ(start.Url, "http://a.example");
}

TEST_F(ReadMsgTest, FramesFollowEachOther) {
  // Both frames arrive together, so the first read must leave the second frame's bytes for the
  // next call. The third read then meets the end of the stream on a frame boundary, which is a
  // plain EOF.
  conn_.Send(Frame(kPingBody) + Frame(R"({"Type":"Pong","Payload":{}})"));
  EXPECT_EQ(*Run(ReadMsg(conn_)), Message(Ping{}));
  EXPECT_EQ(*Run(ReadMsg(conn_)), Message(Pong{}));
  EXPECT_EQ(errorOf(Run(ReadMsg(conn_))), "EOF");
}

// The end of the stream reads differently by position: EOF before any byte, "unexpected EOF" after
// 1 to 7 prefix bytes, and a count of body bytes once the prefix is complete. With 10 of 40 body
// bytes the count is 10. Time-outs and closes keep their own text wherever they strike.
TEST_F(ReadMsgTest, StreamEndsAndFailures) {
  // The second argument overrides the declared length, giving a prefix that promises 40 bytes with
  // no body behind it.
  const std::string prefix40 = Frame("", 40);
  struct {
    const char* name;
    std::string sent;
    boost::system::error_code end;
    const char* want;
  } const cases[] = {
      {"end before any byte", "", conn::Errc::eof, "EOF"},
      {"end after 4 prefix bytes", prefix40.substr(0, 4), conn::Errc::eof, "unexpected EOF"},
      {"end after 7 prefix bytes", prefix40.substr(0, 7), conn::Errc::eof, "unexpected EOF"},
      {"end after the prefix", prefix40, conn::Errc::eof,
       "Expected to read 40 bytes, but only read 0"},
      {"end inside the body", prefix40 + std::string(10, 'x'), conn::Errc::eof,
       "Expected to read 40 bytes, but only read 10"},
      {"time-out inside the prefix", prefix40.substr(0, 3), conn::Errc::timeout, "i/o timeout"},
      {"time-out inside the body", prefix40 + "{", conn::Errc::timeout, "i/o timeout"},
      {"closed before any byte", "", conn::Errc::closed, "use of closed network connection"},
  };
  for (const auto& c : cases) {
    MemoryConn conn(context_.get_executor());
    conn.Send(c.sent);
    conn.EndWith(c.end);
    EXPECT_EQ(errorOf(Run(ReadMsg(conn))), c.want) << c.name;
  }
}

// The length is a signed 64-bit number, so negative values can arrive and must be refused along
// with those above 16777216.
TEST_F(ReadMsgTest, LengthsOutsideTheLimitFailTheFrame) {
  struct {
    std::int64_t length;
    const char* want;
  } const cases[] = {
      {-1, "Message length -1 is out of range"},
      {std::numeric_limits<std::int64_t>::min(),
       "Message length -9223372036854775808 is out of range"},
      {kMaxBodySize + 1, "Message length 16777217 is out of range"},
      {std::numeric_limits<std::int64_t>::max(),
       "Message length 9223372036854775807 is out of range"},
      // The largest allowed length is taken: the frame then fails for its missing body.
      {kMaxBodySize, "Expected to read 16777216 bytes, but only read 2"},
  };
  for (const auto& c : cases) {
    MemoryConn conn(context_.get_executor());
    // Two body bytes follow whatever length is declared. A refused length is reported as such, not
    // as a short body, which shows that the range check comes before the body is read.
    conn.Send(Frame("{}", c.length));
    EXPECT_EQ(errorOf(Run(ReadMsg(conn))), c.want) << c.length;
  }
}

TEST_F(ReadMsgTest, EmptyBodyAndMissingPayloadFailToDecode) {
  // A zero length passes the range check, so the empty body fails in the decoder, with the same
  // text as an envelope that lacks its payload.
  for (const std::string_view body : {std::string_view(), std::string_view(R"({"Type":"Ping"})")}) {
    MemoryConn conn(context_.get_executor());
    conn.Send(Frame(body));
    EXPECT_EQ(errorOf(Run(ReadMsg(conn))), "unexpected end of JSON input") << body;
  }
}

TEST_F(ReadMsgTest, UnknownTypeIsNamed) {
  conn_.Send(Frame(R"({"Type":"Hello","Payload":{}})"));
  EXPECT_EQ(errorOf(Run(ReadMsg(conn_))), "Unsupported message type Hello");
}

TEST_F(ReadMsgTest, IntoARecordOfAnotherType) {
  // ReadMsgInto takes the target type from its argument and does not compare it with the
  // envelope's type. The empty payload has no keys, so the record keeps its defaults.
  conn_.Send(Frame(R"({"Type":"Pong","Payload":{}})"));
  StartProxy start;
  EXPECT_EQ(errorOf(Run(ReadMsgInto(conn_, start))), "<no error>");
  EXPECT_EQ(start, StartProxy{});
}
