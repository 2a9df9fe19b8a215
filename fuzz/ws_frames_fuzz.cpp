// Reading WebSocket frames from outside bytes: any stream, cut anywhere, under each deflate
// setting a handshake can negotiate.
//
// Invariants besides "no crash": no message keeps more than the limit, a message that keeps
// fewer bytes than its size says so, and the same stream read whole gives the same messages and
// the same stop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "proto/ws_frames.hpp"

namespace {

using kelvo::proto::WsDeflate;
using kelvo::proto::WsDirection;
using kelvo::proto::WsFrames;

constexpr std::size_t kKept = 512;

std::string show(const kelvo::proto::WsMessage& m) {
  return std::to_string(static_cast<int>(m.Opcode)) + "/" + std::to_string(m.Size) + "/" +
         (m.Truncated ? "t" : "") + m.Bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t setting = data[0];
  const WsDeflate deflate{.Negotiated = (setting & 1) != 0,
                          .ClientNoContextTakeover = (setting & 2) != 0,
                          .ServerNoContextTakeover = (setting & 4) != 0};
  const auto direction = (setting & 8) != 0 ? WsDirection::kToService : WsDirection::kFromService;
  const auto in = kelvo::fuzz::ReadSplitInput(data + 1, size - 1);

  std::vector<std::string> split, whole;
  WsFrames pieces(direction, deflate, kKept);
  for (const auto& piece : kelvo::fuzz::Pieces(in.payload, in.sizes)) {
    pieces.Feed(piece, {});
    for (const auto& m : pieces.Take()) {
      if (m.Bytes.size() > kKept) kelvo::fuzz::Fail("kept past the limit", show(m));
      if (m.Bytes.size() < m.Size && !m.Truncated) kelvo::fuzz::Fail("cut without a flag", show(m));
      split.push_back(show(m));
    }
  }
  WsFrames once(direction, deflate, kKept);
  once.Feed(in.payload, {});
  for (const auto& m : once.Take()) whole.push_back(show(m));
  if (split != whole) kelvo::fuzz::Fail("pieces read otherwise than the whole");
  if (pieces.StopReason() != once.StopReason()) {
    kelvo::fuzz::Fail("pieces stop otherwise than the whole", pieces.StopReason().value_or(""));
  }
  return 0;
}
