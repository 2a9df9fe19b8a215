/*
 * Builds WebSocket streams byte by byte and checks which messages and stop reason WsFrames reads
 * from them. frame() writes a FrameSpec in wire form, while Deflater and finishedDeflate make
 * compressed payloads with zlib itself, so the reader is not tested against its own code. feed()
 * runs the pieces of a stream through one new reader, and show() turns a message into a line of
 * text that the table can compare. The other tests cover message times, the emptying of the
 * reader's queue and the parsing of extension headers.
 */
#include "proto/ws_frames.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using kelvo::proto::ParseWsExtensions;
using kelvo::proto::WsDeflate;
using kelvo::proto::WsDirection;
using kelvo::proto::WsFrames;
using kelvo::proto::WsMessage;
using kelvo::proto::WsOpcode;

// Plain bytes rather than WsOpcode, so a frame can also carry a number outside these six, as the
// unknown opcode case does with 0x3.
constexpr std::uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;

// The fields are not checked against one another, so a spec can describe a frame that breaks the
// protocol, such as a fragmented ping. Their order matters: {kText, "hi"} fills the first two by
// position, and designated initializers must follow the order of declaration.
struct FrameSpec {
  std::uint8_t opcode;
  std::string payload;
  bool fin = true;
  bool rsv1 = false;
  bool masked = false;
  int lengthBytes = -1;  // -1: the shortest form; 0, 2 or 8 to force one
  // Goes into the first byte as it is, so the bits must already be in place: 0x20 is RSV2 and 0x10
  // is RSV3.
  std::uint8_t rsv23 = 0;
};

std::string frame(const FrameSpec& f) {
  std::string out;
  // A final compressed text frame gives 0x80 | 0x40 | 0x1 = 0xC1; the same frame with fin off
  // gives 0x41.
  out += static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv1 ? 0x40 : 0) | f.rsv23 | f.opcode);
  const std::uint64_t n = f.payload.size();
  int width = f.lengthBytes;
  // The seven-bit length field holds 0 to 125 itself, while 126 and 127 announce a longer field.
  // So 125 bytes need no extra field, 300 take two bytes and 70000 take eight.
  if (width < 0) width = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  const char maskBit = f.masked ? static_cast<char>(0x80) : 0;
  // A forced width of 0 needs a payload of at most 125 bytes, or the length would run into the
  // marks 126 and 127 or the mask bit.
  if (width == 0) out += static_cast<char>(maskBit | n);
  if (width == 2) out += static_cast<char>(maskBit | 126);
  if (width == 8) out += static_cast<char>(maskBit | 127);
  // The highest byte goes first, as the protocol wants: 300 in two bytes becomes 01 2c. With a
  // width of 0 the loop starts at -1 and writes nothing.
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  // A fixed key makes the streams the same on every run. It stands between the length and the
  // payload.
  const unsigned char mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (f.masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < n; ++i) {
    // The key position starts again at 0 with each frame. A reader given the payload in pieces
    // must therefore carry the position from one piece to the next, which the cut runs of a masked
    // stream exercise.
    out += f.masked ? static_cast<char>(f.payload[i] ^ mask[i % 4]) : f.payload[i];
  }
  return out;
}

std::string frames(const std::vector<FrameSpec>& specs) {
  std::string out;
  for (const auto& f : specs) out += frame(f);
  return out;
}

// A permessage-deflate sender: each message flushed and its 00 00 ff ff tail taken off; with
// context takeover the deflater lives on between messages.
class Deflater {
 public:
  explicit Deflater(bool takeover) : takeover_(takeover) { init(); }
  ~Deflater() { deflateEnd(&stream_); }
  // A z_stream owns memory inside zlib, so a copied Deflater would end the same state twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string Message(const std::string& text) {
    // The reset empties the window, so equal texts give equal bytes. Without it a message can
    // point back into earlier ones, and then it decodes only after them.
    if (!takeover_) deflateReset(&stream_);
    // The spare 64 bytes leave room for block headers and the flush marker, even for an empty or
    // tiny text. deflate is called once and not in a loop, so the whole output has to fit here.
    std::string out(text.size() + 64, '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream_.avail_in = static_cast<uInt>(text.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends on a byte boundary with an empty stored block, whose last four bytes are
    // the 00 00 ff ff checked below before they are cut off.
    EXPECT_EQ(deflate(&stream_, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - stream_.avail_out);
    EXPECT_EQ(out.substr(out.size() - 4), std::string("\x00\x00\xff\xff", 4));
    out.resize(out.size() - 4);
    return out;
  }

 private:
  // The negative window size asks for raw deflate with a 32 KB window and no zlib header or
  // checksum, which is the form permessage-deflate carries.
  void init() { deflateInit2(&stream_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  bool takeover_;
  // Must be zeroed before init(): deflateInit2 reads the allocator fields, and null there selects
  // zlib's own.
  z_stream stream_{};
};

// A message ended by a final deflate block, as some senders do: nothing is stripped from it.
std::string finishedDeflate(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END also proves that the output fitted. The last block has its final bit set, so an
  // inflater reports the end of the stream here and has to be made ready again before the next
  // message.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Optional parts appear only when set, so an unexpected flag changes the text and fails the
// comparison. With a kept limit of 4, "0123456789" reads as: text 10 '0123' truncated(4).
std::string show(const WsMessage& m) {
  std::string out;
  switch (m.Opcode) {
    case WsOpcode::kText: out = "text"; break;
    case WsOpcode::kBinary: out = "binary"; break;
    case WsOpcode::kClose: out = "close"; break;
    case WsOpcode::kPing: out = "ping"; break;
    case WsOpcode::kPong: out = "pong"; break;
  }
  out += " " + std::to_string(m.Size);
  if (m.CloseCode) out += " code=" + std::to_string(*m.CloseCode) + " '" + m.CloseReason + "'";
  // 24 bytes keep the expected lines short: the 27-byte hello shows without its last three, while
  // the size before it still says 27. A close shows its code and reason instead.
  if (m.Opcode != WsOpcode::kClose) out += " '" + m.Bytes.substr(0, 24) + "'";
  if (m.Truncated) out += " truncated(" + std::to_string(m.Bytes.size()) + ")";
  if (m.Compressed) out += " z";
  return out;
}

struct Outcome {
  std::vector<std::string> messages;
  std::string stop;
};

// The reader lives across the pieces, so a frame or message cut between two of them has to be
// finished from its stored state. The pieces are views, and their stream must outlive the call.
Outcome feed(const WsDeflate& deflate, WsDirection direction,
             const std::vector<std::string_view>& pieces, std::size_t kept) {
  WsFrames reader(direction, deflate, kept);
  Outcome out;
  for (const auto piece : pieces) {
    // The time is left at its default because show() does not print it; TimeAndTake checks it.
    reader.Feed(piece, {});
    for (const auto& m : reader.Take()) out.messages.push_back(show(m));
  }
  // Asked after the last piece, and feeding does not end at a stop. The byte-by-byte runs thus
  // also show that a stopped reader yields no more messages and keeps its reason.
  if (reader.StopReason()) out.stop = *reader.StopReason();
  return out;
}

// Most rows give just the first columns by position and leave the rest to the defaults, so a new
// field belongs at the end.
struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> messages;
  std::string stop = {};  // empty: reading goes on
  WsDeflate deflate = {};
  WsDirection direction = WsDirection::kFromService;
  std::size_t kept = WsFrames::kKeptDefault;
};

std::vector<Case> cases() {
  // 300 is past the 125 that fit in the first length field, and 70000 is past 65535, so the second
  // needs the eight-byte form. It is also past the 65536 bytes kept by default and comes out
  // truncated.
  const std::string big16(300, 'a');
  const std::string big64(70000, 'b');
  // With neither no-takeover flag set, both directions keep their window between messages.
  const WsDeflate deflate{.Negotiated = true};
  const WsDeflate noTakeover{
      .Negotiated = true, .ClientNoContextTakeover = true, .ServerNoContextTakeover = true};
  Deflater takeover(true), fresh(false);
  const std::string hello = "hello hello hello websocket";
  // z2 is made after z1 by the same deflater and can refer back to it, so a stream must carry them
  // in this order.
  const std::string z1 = takeover.Message(hello), z2 = takeover.Message(hello);
  // The deflater is reset before both, so f1 and f2 are the same bytes and either can be read
  // alone.
  const std::string f1 = fresh.Message(hello), f2 = fresh.Message(hello);
  Deflater bomb(false);
  // Inflates to 4096 bytes more than the cap, so decoding has to stop inside the message. The
  // expected size is then the cap itself, not the full length.
  const std::string zeros = bomb.Message(std::string(WsFrames::kInflateCap + 4096, '\0'));
  Deflater split(false);
  const std::string zs = split.Message(hello);

  // Rows run name, stream, messages, stop, deflate, direction, kept. Messages are listed in order
  // of completion, so a ping between fragments comes before the text it interrupts. The close body
  // 03 e8 is 3 * 256 + 232 = 1000, and its literal is split before "bye" because the b would
  // otherwise be read as a further hex digit. Literals with zero bytes inside need their length
  // given, or they would end at the first zero.
  return {
      {"text and binary", frames({{kText, "hi"}, {kBinary, std::string("\x00\x01\x02", 3)}}),
       {"text 2 'hi'", std::string("binary 3 '\x00\x01\x02'", 14)}},
      {"masked from the client side",
       frames({{.opcode = kText, .payload = "masked text", .masked = true}}),
       {"text 11 'masked text'"}, "", {}, WsDirection::kToService},
      {"empty message", frames({{kText, ""}}), {"text 0 ''"}},
      {"16-bit length", frames({{kText, big16}}), {"text 300 '" + big16.substr(0, 24) + "'"}},
      {"64-bit length kept in part",
       frames({{.opcode = kBinary, .payload = big64, .masked = true}}),
       {"binary 70000 '" + big64.substr(0, 24) + "' truncated(65536)"}},
      {"a short length in a long form is read as it says",
       frames({{.opcode = kText, .payload = "x", .lengthBytes = 8}}), {"text 1 'x'"}},
      {"kept limit", frames({{kText, "0123456789"}}), {"text 10 '0123' truncated(4)"}, "", {},
       WsDirection::kFromService, 4},
      {"fragments joined, controls in between",
       frames({{.opcode = kText, .payload = "frag", .fin = false},
               {kPing, "p1"},
               {.opcode = kCont, .payload = "men", .fin = false, .masked = true},
               {kPong, ""},
               {kCont, "ted"}}),
       {"ping 2 'p1'", "pong 0 ''", "text 10 'fragmented'"}},
      {"close with code and reason", frames({{kClose, "\x03\xe8" "bye"}}),
       {"close 5 code=1000 'bye'"}},
      {"close without a body", frames({{kClose, ""}}), {"close 0"}},
      {"compressed with context takeover",
       frames({{.opcode = kText, .payload = z1, .rsv1 = true},
               {.opcode = kText, .payload = z2, .rsv1 = true}}),
       {"text 27 '" + hello.substr(0, 24) + "' z", "text 27 '" + hello.substr(0, 24) + "' z"},
       "", deflate},
      {"compressed without context takeover",
       frames({{.opcode = kText, .payload = f1, .rsv1 = true},
               {.opcode = kText, .payload = f2, .rsv1 = true, .masked = true}}),
       {"text 27 '" + hello.substr(0, 24) + "' z", "text 27 '" + hello.substr(0, 24) + "' z"},
       "", noTakeover, WsDirection::kToService},
      {"compressed message in fragments",
       frames({{.opcode = kText, .payload = zs.substr(0, 5), .fin = false, .rsv1 = true},
               {kPing, ""},
               {kCont, zs.substr(5)}}),
       {"ping 0 ''", "text 27 '" + hello.substr(0, 24) + "' z"}, "", noTakeover},
      {"messages ended by a final block",
       frames({{.opcode = kText, .payload = finishedDeflate(hello), .rsv1 = true},
               {.opcode = kText, .payload = finishedDeflate("again"), .rsv1 = true}}),
       {"text 27 '" + hello.substr(0, 24) + "' z", "text 5 'again' z"}, "", deflate},
      {"uncompressed message under deflate", frames({{kText, "plain"}}), {"text 5 'plain'"}, "",
       deflate},
      {"decoding stops at the cap, next message read without takeover",
       frames({{.opcode = kBinary, .payload = zeros, .rsv1 = true},
               {.opcode = kText, .payload = f1, .rsv1 = true}}),
       {"binary " + std::to_string(WsFrames::kInflateCap) + " '" +
            std::string(24, '\0') + "' truncated(65536) z",
        "text 27 '" + hello.substr(0, 24) + "' z"},
       "", noTakeover},
      {"decoding past the cap with takeover stops the direction",
       frames({{.opcode = kBinary, .payload = zeros, .rsv1 = true}, {kText, "after"}}),
       {"binary " + std::to_string(WsFrames::kInflateCap) + " '" +
        std::string(24, '\0') + "' truncated(65536) z"},
       "compressed message over 16777216 bytes decoded: the next ones depend on what was skipped",
       deflate},
      // Bad frames: what came before is kept, the reason names the fault.
      {"reserved bits", frames({{kText, "ok"}, {.opcode = kText, .payload = "x", .rsv23 = 0x20}}),
       {"text 2 'ok'"}, "reserved bits RSV2/RSV3 set"},
      {"compressed bit without deflate", frames({{.opcode = kText, .payload = "x", .rsv1 = true}}),
       {}, "compressed bit set without permessage-deflate"},
      {"compressed control frame", frames({{.opcode = kPing, .payload = "", .rsv1 = true}}), {},
       "compressed control frame", deflate},
      {"compressed continuation",
       frames({{.opcode = kText, .payload = "a", .fin = false},
               {.opcode = kCont, .payload = "b", .rsv1 = true}}),
       {}, "compressed bit on a continuation frame", deflate},
      {"unknown opcode", frames({{0x3, "x"}}), {}, "unknown opcode 3"},
      {"fragmented control frame", frames({{.opcode = kPing, .payload = "", .fin = false}}), {},
       "fragmented control frame"},
      {"long control frame", frames({{kPing, std::string(126, 'p')}}), {},
       "control frame over 125 bytes"},
      {"stray continuation", frames({{kCont, "x"}}), {},
       "continuation frame with no message begun"},
      {"new message inside a fragmented one",
       frames({{.opcode = kText, .payload = "a", .fin = false}, {kBinary, "b"}}), {},
       "new message before the fragmented one ended"},
      {"length with its top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10), {},
       "frame length with its top bit set"},
      {"one-byte close", frames({{kClose, "\x03"}}), {}, "close frame with a one-byte body"},
      {"bytes after close", frames({{kClose, "\x03\xe8"}, {kText, "late"}}),
       {"close 2 code=1000 ''"}, "bytes after a close frame"},
      {"damaged compressed payload",
       frames({{.opcode = kText, .payload = std::string("\xff\xff\xff", 3), .rsv1 = true}}), {},
       "compressed payload damaged: invalid block type", deflate},
  };
}

// Each stream read whole, cut in two at every offset, and byte by byte gives the same messages
// and stops for the same reason.
TEST(WsFrames, Table) {
  // The vector from cases() lives until the loop ends, so the views taken into c.stream below stay
  // valid.
  for (const auto& c : cases()) {
    const auto whole = feed(c.deflate, c.direction, {c.stream}, c.kept);
    EXPECT_EQ(whole.messages, c.messages) << c.name;
    EXPECT_EQ(whole.stop, c.stop) << c.name;
    // Trying every cut reads the stream once per offset, so the work grows with the square of its
    // size. The 70000-byte row is one that is read whole only.
    if (c.stream.size() > 4096) continue;  // the cut runs below cover the small streams
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.stream.size(); ++i) bytes.push_back({&c.stream[i], 1});
    const auto one_by_one = feed(c.deflate, c.direction, bytes, c.kept);
    EXPECT_EQ(one_by_one.messages, c.messages) << c.name << " byte by byte";
    EXPECT_EQ(one_by_one.stop, c.stop) << c.name << " byte by byte";
    const std::string_view all = c.stream;
    // Starts at 1 and ends before the size, so both halves hold at least one byte: a stream of 10
    // bytes is cut in 9 places.
    for (std::size_t i = 1; i < all.size(); ++i) {
      const auto cut = feed(c.deflate, c.direction, {all.substr(0, i), all.substr(i)}, c.kept);
      // An assertion here ends the test at the first bad offset, where the same fault would
      // otherwise be printed for many cuts.
      ASSERT_EQ(cut.messages, c.messages) << c.name << " cut at " << i;
      ASSERT_EQ(cut.stop, c.stop) << c.name << " cut at " << i;
    }
  }
}

// A message carries the time of the bytes that completed it; nothing is held back or repeated.
TEST(WsFrames, TimeAndTake) {
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point t0{seconds(100)}, t1{seconds(200)};
  WsFrames reader(WsDirection::kToService, {});
  const std::string stream =
      frames({{kPing, "a"}, {.opcode = kText, .payload = "par", .fin = false}, {kCont, "ts"}});
  // The stream is 3 + 5 + 4 = 12 bytes, so the first piece holds 10: the ping, the "par" fragment
  // and the header of the last frame. Only its payload "ts" is left for the second call.
  const std::size_t split = stream.size() - 2;
  reader.Feed(std::string_view(stream).substr(0, split), t0);
  auto first = reader.Take();
  // Just the ping is out; the text waits for its final frame.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Time, t0);
  EXPECT_EQ(first[0].Direction, WsDirection::kToService);
  reader.Feed(std::string_view(stream).substr(split), t1);
  auto second = reader.Take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Bytes, "parts");
  // "par" arrived at t0, but the message ended with the bytes of t1.
  EXPECT_EQ(second[0].Time, t1);
  EXPECT_TRUE(reader.Take().empty());
}

// Takeover is read per direction: a client that keeps its context while the server resets is
// decoded with the client's context kept.
TEST(WsFrames, Extensions) {
  struct ExtCase {
    const char* name;
    std::vector<std::string> values;
    WsDeflate want;
  };
  // The last row offers the extension twice and expects the first offer alone to count, so the
  // server flag of the second must not be merged in. The window bits parameter changes none of the
  // three fields compared.
  const ExtCase table[] = {
      {"none", {}, {}},
      {"other extension", {"x-custom; a=1"}, {}},
      {"plain", {"permessage-deflate"}, {.Negotiated = true}},
      {"parameters, any case, spaces",
       {"PerMessage-Deflate ; client_max_window_bits=10;Server_No_Context_Takeover"},
       {.Negotiated = true, .ServerNoContextTakeover = true}},
      {"second header and list",
       {"x-custom", "permessage-deflate; client_no_context_takeover, permessage-deflate; "
                    "server_no_context_takeover"},
       {.Negotiated = true, .ClientNoContextTakeover = true}},
  };
  for (const auto& c : table) {
    const auto got = ParseWsExtensions(c.values);
    EXPECT_EQ(got.Negotiated, c.want.Negotiated) << c.name;
    EXPECT_EQ(got.ClientNoContextTakeover, c.want.ClientNoContextTakeover) << c.name;
    EXPECT_EQ(got.ServerNoContextTakeover, c.want.ServerNoContextTakeover) << c.name;
  }

  Deflater client(true);
  const std::string hello = "hello hello";
  // The same deflater makes both, so the second can point back into the first.
  const std::string first = client.Message(hello), second = client.Message(hello);
  const std::string stream = frames({{.opcode = kText, .payload = first, .rsv1 = true},
                                     {.opcode = kText, .payload = second, .rsv1 = true}});
  // Just the server's flag is set while the stream runs to the service. A reader that went by the
  // wrong side's flag would drop the window after the first message and could not resolve
  // references into it from the second.
  const WsDeflate serverResets{.Negotiated = true, .ServerNoContextTakeover = true};
  const auto got = feed(serverResets, WsDirection::kToService, {stream}, WsFrames::kKeptDefault);
  const std::vector<std::string> want = {"text 11 'hello hello' z", "text 11 'hello hello' z"};
  EXPECT_EQ(got.messages, want);
  EXPECT_EQ(got.stop, "");
}

}  // namespace
