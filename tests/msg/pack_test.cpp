/*
 * Checks the conversion between message records and their JSON envelope, which holds a type name
 * and a payload. Pack is compared with exact text, then its output is fed to Unpack to show that
 * records survive the round trip. Unpack chooses the record from the envelope's type, whereas
 * UnpackInto fills a record the caller supplies. The remaining tests fix the error texts, the key
 * matching rules and the printed form, so a change in wording or field order fails here.
 */
#include "msg/pack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "msg/msg.hpp"

using namespace kelvo::msg;

namespace {

std::string errorOf(const kelvo::util::MaybeError& error) {
  return error ? error->Message() : "<no error>";
}

// One filled record of every registered type.
std::vector<Message> samples() {
  // The numbers include the largest values their fields hold, 4294967295 for UserId and 65535 for
  // RemotePort. The first three UdpPacket fields stay at their defaults because they are not
  // written to the wire; a filled one would be lost and break the round-trip comparison.
  return {
      Auth{"4", "2.3", "tok", "", "linux", "mipsle", "id-1", 4294967295u, "tok", "ctok"},
      AuthResp{"4", "2.1", "c1", "Server Error"},
      ReqTunnel{"r", "d.example", "tcp", "h", "s", "u:p", 65535, 9, "127.0.0.1:22", true},
      NewTunnel{"", "tcp://t.example:4000", "tcp", "127.0.0.1:22", "", true},
      RegProxy{"c1"},
      ReqProxy{},
      StartProxy{"http://a.example", "198.51.100.1:5555", "udp"},
      Ping{},
      Pong{},
      UdpPacket{"", {}, {}, "YWJj", "203.0.113.5:40000", "198.51.100.7:6000"},
      TunnelAlready{},
  };
}

}  // namespace

TEST(Pack, RegistryHoldsTheElevenTypesInOrder) {
  // Comparing whole arrays fixes the order as well as the names, so adding, removing or moving a
  // type fails here.
  const std::array<std::string_view, 11> want = {
      "Auth",       "AuthResp", "ReqTunnel", "NewTunnel", "RegProxy",     "ReqProxy",
      "StartProxy", "Ping",     "Pong",      "UdpPacket", "TunnelAlready"};
  EXPECT_EQ(kMessageTypes, want);
}

TEST(Pack, WritesFieldsInOrderUnderTheirNames) {
  struct {
    Message message;
    const char* want;
  } const cases[] = {
      {Ping{}, R"({"Type":"Ping","Payload":{}})"},
      {TunnelAlready{}, R"({"Type":"TunnelAlready","Payload":{}})"},
      {RegProxy{"c1"}, R"({"Type":"RegProxy","Payload":{"ClientId":"c1"}})"},
      {Auth{"4", "2.3", "u", "", "linux", "amd64", "", 7, "a<b>&c", ""},
       R"({"Type":"Auth","Payload":{"Version":"4","MmVersion":"2.3","User":"u","Password":"",)"
       R"("OS":"linux","Arch":"amd64","ClientId":"","UserId":7,)"
       R"("AuthToken":"a\u003cb\u003e\u0026c","ClientToken":""}})"},
      {NewTunnel{"", "http://a.example", "http", "127.0.0.1:80", "", true},
       R"({"Type":"NewTunnel","Payload":{"ReqId":"","Url":"http://a.example","Protocol":"http",)"
       R"("LocalAddr":"127.0.0.1:80","Error":"","IsTls":true}})"},
      {ReqTunnel{"", "", "", "", "", "", 443, 1, "", false},
       R"({"Type":"ReqTunnel","Payload":{"ReqId":"","ReqServerDomain":"","Protocol":"",)"
       R"("Hostname":"","Subdomain":"","HttpAuth":"","RemotePort":443,"TunnelId":1,)"
       R"("LocalAddr":"","Https":false}})"},
      {UdpPacket{"not sent", {}, {}, "YWJj", "203.0.113.5:40000", "198.51.100.7:6000"},
       R"({"Type":"UdpPacket","Payload":{"content":"YWJj","src":"203.0.113.5:40000",)"
       R"("dst":"198.51.100.7:6000"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pack(c.message), c.want) << TypeName(c.message);
}

TEST(Pack, EveryTypeReadsBackAsWritten) {
  for (const auto& message : samples()) {
    const auto read = Unpack(Pack(message));
    // The assertion must come first, since the next line dereferences the result.
    ASSERT_TRUE(read) << TypeName(message) << ": " << read.error().Message();
    EXPECT_EQ(*read, message) << TypeName(message);
  }
}

// A missing Type is reported as an unsupported type with an empty name, while a missing Payload is
// treated like input that stops early. Wrong value types name the record and field. Numbers are
// checked against the field's range: 65536 is one more than a uint16 holds, and -1 does not fit a
// uint32.
TEST(Unpack, FailsOnUnusableEnvelopes) {
  struct {
    const char* body;
    const char* want;
  } const cases[] = {
      {R"({"Type":"Hello","Payload":{}})", "Unsupported message type Hello"},
      {R"({"Payload":{}})", "Unsupported message type "},
      {R"({"Type":"Ping"})", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"Type":"Ping","Payload":{})", "unexpected end of JSON input"},
      {R"(<html>)", "invalid character '<' looking for beginning of value"},
      {R"({"Type":7,"Payload":{}})",
       "json: cannot unmarshal number into Go struct field Envelope.Type of type string"},
      {R"({"Type":"Ping","Payload":"x"})",
       "json: cannot unmarshal string into Go value of type Ping"},
      {R"({"Type":"NewTunnel","Payload":{"IsTls":"yes"}})",
       "json: cannot unmarshal string into Go struct field NewTunnel.IsTls of type bool"},
      {R"({"Type":"Auth","Payload":{"UserId":-1}})",
       "json: cannot unmarshal number -1 into Go struct field Auth.UserId of type uint32"},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":65536}})",
       "json: cannot unmarshal number 65536 into Go struct field ReqTunnel.RemotePort of type "
       "uint16"},
  };
  for (const auto& c : cases) {
    const auto message = Unpack(c.body);
    ASSERT_FALSE(message) << c.body;
    EXPECT_EQ(message.error().Message(), c.want) << c.body;
  }
}

TEST(Unpack, BindsKeysByTheDecodingRules) {
  // Keys match without regard to case, in the envelope and in the payload. "Protocol" and
  // "protocol" therefore set the same field and the later value, "http", wins. The unknown key
  // "Extra" is skipped, and null leaves LocalAddr at its default.
  const auto message = Unpack(
      R"({"type":"NewTunnel","PAYLOAD":{"url":"http://a.example","Extra":[1],"Protocol":"tcp",)"
      R"("protocol":"http","LocalAddr":null,"istls":true}})");
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(*message, Message(NewTunnel{"", "http://a.example", "http", "", "", true}));
}

TEST(Unpack, NullPayloadDecodesToAnEmptyRecord) {
  // An explicit null is a valid payload that sets nothing, unlike an absent Payload key, which is
  // an error.
  const auto message = Unpack(R"({"Type":"StartProxy","Payload":null})");
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(*message, Message(StartProxy{}));
}

TEST(UnpackInto, IgnoresTheEnvelopeType) {
  StartProxy start;
  EXPECT_EQ(errorOf(UnpackInto(R"({"Type":"Pong","Payload":{}})", start)), "<no error>");
  EXPECT_EQ(start, StartProxy{});

  // The same mismatched type, now with keys that StartProxy has: they are filled in, so the
  // payload's keys decide the result.
  EXPECT_EQ(errorOf(UnpackInto(R"({"Type":"Pong","Payload":{"Url":"u","ClientAddr":"c"}})", start)),
            "<no error>");
  EXPECT_EQ(start, (StartProxy{"u", "c", ""}));
}

TEST(UnpackInto, KeepsFieldsWithoutKeysAndFillsUpToAnError) {
  // Decoding writes straight into the record without rolling back. Version and MmVersion have no
  // keys and keep their old values, ClientId becomes "new", and then the number for Error fails.
  // After an error the caller may hold a partly updated record.
  AuthResp resp{"4", "2.1", "old", ""};
  const auto error =
      UnpackInto(R"({"Type":"AuthResp","Payload":{"ClientId":"new","Error":5}})", resp);
  EXPECT_EQ(errorOf(error),
            "json: cannot unmarshal number into Go struct field AuthResp.Error of type string");
  EXPECT_EQ(resp, (AuthResp{"4", "2.1", "new", ""}));
}

TEST(MessageText, PrintsTheWireFieldsLikeThePlatform) {
  // Values are printed in field order without names, separated by single spaces, so an empty
  // string shows up as an extra space.
  EXPECT_EQ(String(NewTunnel{"", "http://a.example", "tcp", "127.0.0.1:80", "", false}),
            "&{ http://a.example tcp 127.0.0.1:80  false}");
  // Five empty strings lie between "r" and 80, which gives six spaces in a row.
  EXPECT_EQ(String(ReqTunnel{"r", "", "", "", "", "", 80, 3, "", true}), "&{r      80 3  true}");
  EXPECT_EQ(String(TunnelAlready{}), "&{}");
}
