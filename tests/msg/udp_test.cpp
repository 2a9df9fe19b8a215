/*
 * Checks how UDP datagrams travel as JSON frames over a connection, and how the address text
 * inside those frames is resolved. The fixture cases run one write or read coroutine to its end on
 * the fixture's io_context, then look at the bytes the in-memory connection recorded or at the
 * packet that was filled. Expected frames are literal JSON, so writer and reader are each held to
 * the exact wire text and not merely to each other. The address tests call the resolver directly
 * and need no connection.
 */
#include "msg/udp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "msg/pack.hpp"
#include "tests/msg/test_support.hpp"

using namespace kelvo;
using namespace kelvo::msg;
namespace mt = kelvo::msg::testing;
using mt::Frame;
using kelvo::testing::MemoryConn;

namespace {

conn::Addr udpAddr(const char* ip, std::uint16_t port) {
  return {"udp", boost::asio::ip::make_address(ip), port};
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and an unexpected
// error prints its message.
std::string errorOf(const util::MaybeError& error) {
  return error ? error->Message() : "<no error>";
}

// The payload goes in as raw JSON, which lets a case put a broken or wrongly typed object inside a
// valid envelope. The length prefix counts the whole envelope.
std::string packetFrame(std::string_view payload) {
  return Frame(R"({"Type":"UdpPacket","Payload":)" + std::string(payload) + "}");
}

class UdpTest : public mt::MsgTest {};

}  // namespace

TEST_F(UdpTest, DatagramIsWrittenSilentlyAsOneFrame) {
  const std::string payload = "abc";
  const UdpPacket packet =
      NewUdpPacket(payload, udpAddr("203.0.113.5", 40000), udpAddr("198.51.100.7", 6000));
  // The bytes to send are held in encoded form only, so the plain field stays empty: "abc" appears
  // on the wire as "YWJj".
  EXPECT_EQ(packet.Content, "");
  EXPECT_EQ(packet.Src, udpAddr("203.0.113.5", 40000));

  EXPECT_EQ(errorOf(Run(WriteMsgUDP(conn_, packet))), "<no error>");
  EXPECT_EQ(
      conn_.Written(),
      packetFrame(R"({"content":"YWJj","src":"203.0.113.5:40000","dst":"198.51.100.7:6000"})"));
  // Length prefix and body must leave in one write call, so that nothing can come between them.
  EXPECT_EQ(conn_.Writes().size(), 1u);
  EXPECT_TRUE(conn_.Log().empty());
}

TEST_F(UdpTest, ReadFillsEveryField) {
  conn_.Send(
      packetFrame(R"({"content":"YWJj","src":"203.0.113.5:40000","dst":"[2001:db8::7]:6000"})"));
  UdpPacket packet;
  EXPECT_EQ(errorOf(Run(ReadMsgOfUDP(conn_, packet))), "<no error>");
  EXPECT_EQ(packet.Content, "abc");
  // The base64 text is dropped once it has been decoded into Content.
  EXPECT_EQ(packet.EncodeContent, "");
  EXPECT_EQ(packet.SrcStr, "203.0.113.5:40000");
  EXPECT_EQ(packet.Src, udpAddr("203.0.113.5", 40000));
  EXPECT_EQ(packet.Dst, udpAddr("2001:db8::7", 6000));
  EXPECT_TRUE(conn_.Log().empty());
}

TEST_F(UdpTest, EmptyDatagramTravelsAsEmptyContent) {
  const UdpPacket sent = NewUdpPacket({}, udpAddr("127.0.0.1", 1), udpAddr("127.0.0.1", 2));
  EXPECT_EQ(sent.EncodeContent, "");
  EXPECT_EQ(errorOf(Run(WriteMsgUDP(conn_, sent))), "<no error>");

  // A second connection plays the peer and is fed exactly the bytes that were written, which makes
  // this a round trip.
  MemoryConn reader(context_.get_executor());
  reader.Send(conn_.Written());
  UdpPacket got;
  // A reused packet must not keep old bytes when the decoded content is empty.
  got.Content = "stale";
  EXPECT_EQ(errorOf(Run(ReadMsgOfUDP(reader, got))), "<no error>");
  EXPECT_EQ(got.Content, "");
  EXPECT_EQ(got.Src, udpAddr("127.0.0.1", 1));
}

// The failures come from different stages: framing, JSON, base64 and address parsing. In the short
// body the prefix announces 40 bytes but the stream ends after 10.
TEST_F(UdpTest, BadPacketsFail) {
  struct {
    const char* name;
    std::string sent;
    const char* want;
  } const cases[] = {
      {"content not a multiple of four", packetFrame(R"({"content":"YWJ"})"),
       "illegal base64 data at input byte 0"},
      {"content of the wrong type", packetFrame(R"({"content":7})"),
       "json: cannot unmarshal number into Go struct field UdpPacket.content of type string"},
      {"body cut short", Frame("", 40) + std::string(10, 'x'),
       "Expected to read 40 bytes, but only read 10"},
      {"source without a port", packetFrame(R"({"content":"","src":"203.0.113.5"})"),
       "address 203.0.113.5: missing port in address"},
      {"destination port out of range", packetFrame(R"({"content":"","dst":"203.0.113.5:70000"})"),
       "address 203.0.113.5:70000: invalid port"},
  };
  for (const auto& c : cases) {
    MemoryConn conn(context_.get_executor());
    conn.Send(c.sent);
    UdpPacket packet;
    EXPECT_EQ(errorOf(Run(ReadMsgOfUDP(conn, packet))), c.want) << c.name;
  }
}

// An absent "src" leaves the text empty, and empty text resolves to no IP and port 0 instead of
// failing the read.
TEST_F(UdpTest, MissingSourceIsAnAddressWithoutIp) {
  conn_.Send(packetFrame(R"({"content":"eA==","dst":"198.51.100.7:6000"})"));
  UdpPacket packet;
  EXPECT_EQ(errorOf(Run(ReadMsgOfUDP(conn_, packet))), "<no error>");
  EXPECT_EQ(packet.Content, "x");
  EXPECT_EQ(packet.SrcStr, "");
  EXPECT_FALSE(packet.Src.ip);
  EXPECT_EQ(packet.Src.port, 0);
}

// A missing host gives no IP and an empty port gives 0; neither is an error. IPv6 hosts stand in
// brackets and keep their zone.
TEST(ResolveUdpAddr, TextForms) {
  struct {
    const char* text;
    const char* ip;  // nullptr: no IP
    std::uint16_t port;
  } const cases[] = {
      {"", nullptr, 0},
      {":53", nullptr, 53},
      {"203.0.113.5:40000", "203.0.113.5", 40000},
      {"[2001:db8::1]:53", "2001:db8::1", 53},
      {"[fe80::1%1]:5", "fe80::1%1", 5},
      {"127.0.0.1:", "127.0.0.1", 0},
      {"localhost:53", "127.0.0.1", 53},
  };
  for (const auto& c : cases) {
    const auto addr = resolveUdpAddr(c.text);
    ASSERT_TRUE(addr) << c.text << ": " << addr.error().Message();
    EXPECT_EQ(addr->network, "udp");
    if (c.ip) {
      EXPECT_EQ(addr->ip, boost::asio::ip::make_address(c.ip)) << c.text;
    } else {
      EXPECT_FALSE(addr->ip) << c.text;
    }
    EXPECT_EQ(addr->port, c.port) << c.text;
  }
}

// Without brackets the colons of "::1:53" are ambiguous, 65536 is one above the largest port, and
// a port that is not a number is looked up as a service name.
TEST(ResolveUdpAddr, Errors) {
  struct {
    const char* text;
    const char* want;
  } const cases[] = {
      {"203.0.113.5", "address 203.0.113.5: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"203.0.113.5:65536", "address 203.0.113.5:65536: invalid port"},
      {"203.0.113.5:dns", "lookup udp/dns: unknown port"},
  };
  for (const auto& c : cases) {
    const auto addr = resolveUdpAddr(c.text);
    ASSERT_FALSE(addr) << c.text;
    EXPECT_EQ(addr.error().Message(), c.want) << c.text;
  }
}
