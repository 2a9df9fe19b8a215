// The frame reader and the message decoding, as the control and proxy connections use them:
// frames are read back to back from bytes that arrive in fuzzer-chosen pieces, and each body is
// decoded through the registry, into a StartProxy, and as a UdpPacket completed by UnPackUDP.
//
// Invariants besides "no crash": the frames read do not depend on how the bytes were split, and
// a decoded message packs to a text that decodes to the same message.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "msg/frame.hpp"
#include "msg/pack.hpp"
#include "msg/udp.hpp"
#include "tests/support/memory_conn.hpp"
#include "util/host_port.hpp"

namespace {

using namespace kelvo;

// Enough frames to cover back-to-back reading without letting one input run long.
constexpr int kMaxFrames = 32;

// Each frame's body, or the error text that ended the reading.
std::vector<std::string> readFrames(const std::vector<std::string>& pieces) {
  boost::asio::io_context io;
  auto connection = std::make_shared<testing::MemoryConn>(io.get_executor(), "prv:1");
  for (const auto& piece : pieces) connection->Send(piece);
  std::vector<std::string> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kMaxFrames; ++i) {
          auto body = co_await msg::readFrame(*connection, true);
          if (!body) {
            out.push_back("error: " + body.error().Message());
            co_return;
          }
          out.push_back("body: " + *body);
        }
      },
      boost::asio::detached);
  io.run();
  return out;
}

// An address text that resolveUdpAddr takes without a name lookup: the fuzz run stays off the
// network.
bool literal(const std::string& text) {
  if (text.empty()) return true;
  auto split = util::SplitHostPort(text);
  if (!split) return true;  // rejected before any lookup
  const auto& host = split->first;
  if (host.empty()) return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

void checkRoundTrip(const msg::Message& message) {
  const std::string packed = msg::Pack(message);
  auto again = msg::Unpack(packed);
  if (!again) fuzz::Fail("a packed message does not decode", packed + "\n" + again.error().Message());
  // Packing replaces bad UTF-8, so compare the packed texts after one trip.
  const std::string repacked = msg::Pack(*again);
  if (repacked != packed) fuzz::Fail("a message changes on a second trip", packed + "\n" + repacked);
}

void decodeBody(const std::string& body) {
  if (auto message = msg::Unpack(body)) checkRoundTrip(*message);

  msg::StartProxy start;
  static_cast<void>(msg::UnpackInto(body, start));

  msg::UdpPacket packet;
  if (msg::UnpackInto(body, packet)) return;
  if (!literal(packet.SrcStr) || !literal(packet.DstStr)) return;
  if (msg::UnPackUDP(packet)) return;
  // What arrived goes out again unchanged.
  auto echoed = msg::NewUdpPacket(packet.Content, packet.Src, packet.Dst);
  msg::UdpPacket back;
  if (auto error = msg::UnpackInto(msg::Pack(echoed), back)) {
    fuzz::Fail("an echoed datagram does not decode", error->Message());
  }
  if (auto error = msg::UnPackUDP(back)) fuzz::Fail("an echoed datagram does not unpack", error->Message());
  if (back.Content != packet.Content) fuzz::Fail("an echoed datagram changed its payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::ReadSplitInput(data, size);
  const auto frames = readFrames(fuzz::Pieces(input.payload, input.sizes));
  if (!input.sizes.empty() && frames != readFrames(fuzz::Pieces(input.payload, {}))) {
    fuzz::Fail("the frames read depend on how the bytes arrived");
  }
  for (const auto& frame : frames) {
    if (frame.starts_with("body: ")) decodeBody(frame.substr(6));
  }
  // The bare payload as one body too, so seeds need no frame around them.
  decodeBody(std::string(input.payload));
  return 0;
}
