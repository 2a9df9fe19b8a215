// The WebSocket messages of one direction of an upgraded connection, read from the bytes that
// passed after the "101 Switching Protocols", free of any I/O. Frames are joined into messages
// (continuation frames after the first, control frames allowed in between), unmasked, and
// inflated when permessage-deflate was negotiated. Each message keeps a bounded prefix of its
// payload with its real size; decoding stops at a bounded output, so a small frame cannot make
// the capture do unbounded work.
//
// The reader only watches: at a frame it cannot follow it stops with a reason, and from then on
// takes nothing more of that direction. Which side masks is not checked; that is for the peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::proto {

enum class WsDirection {
  kToService,    // written by the public user's side: the client of the exchange
  kFromService,  // read back from the local service
};

enum class WsOpcode : std::uint8_t {
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// What the handshake's response negotiated for permessage-deflate.
struct WsDeflate {
  bool Negotiated = false;
  bool ClientNoContextTakeover = false;  // the client starts every message afresh
  bool ServerNoContextTakeover = false;  // the server starts every message afresh
};

// Reads the response's Sec-WebSocket-Extensions values (each a comma-separated list).
WsDeflate ParseWsExtensions(std::span<const std::string> values);

struct WsMessage {
  WsDirection Direction = WsDirection::kToService;
  std::chrono::system_clock::time_point Time;  // when its last frame was read
  WsOpcode Opcode = WsOpcode::kText;
  // Payload bytes as the application sees them (after inflating); where inflating stopped at
  // the cap, the cap: the real size is larger.
  std::uint64_t Size = 0;
  std::string Bytes;       // the first bytes of the payload, at most the kept limit
  bool Truncated = false;  // Bytes is a prefix: the payload was longer, or decoding stopped
  bool Compressed = false;
  // A close frame's status code and reason (the reason is part of Bytes too).
  std::optional<std::uint16_t> CloseCode;
  std::string CloseReason;
};

class WsFrames {
 public:
  // Each message keeps at most this many payload bytes.
  static constexpr std::size_t kKeptDefault = 64 * 1024;
  // Inflating one message stops after this many bytes: with context takeover the reading of the
  // direction stops there (the next messages would need what was skipped), without it the
  // message is marked truncated and the next one is read.
  static constexpr std::uint64_t kInflateCap = 16 * 1024 * 1024;

  WsFrames(WsDirection direction, WsDeflate deflate, std::size_t kept = kKeptDefault);
  ~WsFrames();
  WsFrames(const WsFrames&) = delete;
  WsFrames& operator=(const WsFrames&) = delete;

  // Bytes of this direction, in the order they passed; `now` stamps the messages they complete.
  void Feed(std::span<const char> bytes, std::chrono::system_clock::time_point now);

  bool Stopped() const { return stopReason_.has_value(); }
  // Why reading stopped ("reserved bits set", ...), once Stopped().
  const std::optional<std::string>& StopReason() const { return stopReason_; }

  // The messages completed since the last Take, in order.
  std::vector<WsMessage> Take();

 private:
  class Inflater;
  enum class Stage { kHeader, kPayload };

  std::size_t headerSize() const;
  void headerReady();
  void payload(std::string_view chunk);
  void frameDone();
  void keep(WsMessage& message, std::string_view bytes);
  void inflateChunk(std::string_view chunk);
  void stop(std::string reason);

  WsDirection direction_;
  bool deflate_;
  bool noTakeover_;
  std::size_t kept_;
  std::unique_ptr<Inflater> inflater_;
  std::chrono::system_clock::time_point now_;  // of the bytes being read

  Stage stage_ = Stage::kHeader;
  std::string header_;  // the header bytes read so far (at most 14)
  // The frame being read.
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  bool masked_ = false;
  unsigned char mask_[4] = {};
  std::uint64_t remaining_ = 0;  // payload bytes still to come
  std::uint64_t offset_ = 0;     // payload bytes read, for the mask's phase
  bool control_ = false;
  std::string controlPayload_;  // at most 125 bytes
  // The data message being joined, if its first frame was read.
  std::optional<WsMessage> message_;
  bool inflateStopped_ = false;  // this message's decoding stopped at the cap
  bool finalBlock_ = false;      // this message's deflate stream ended
  bool closed_ = false;          // a close frame was read: nothing may follow

  std::optional<std::string> stopReason_;
  std::vector<WsMessage> done_;
};

}  // namespace kelvo::proto
