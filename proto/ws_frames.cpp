#include "proto/ws_frames.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "util/strings.hpp"

namespace kelvo::proto {
namespace {

constexpr std::size_t kControlMax = 125;

std::string_view nextItem(std::string_view& list, char separator) {
  const auto at = list.find(separator);
  const std::string_view item = list.substr(0, at);
  list.remove_prefix(at == std::string_view::npos ? list.size() : at + 1);
  return util::TrimSpace(item, util::kHttpSpace);
}

bool knownOpcode(std::uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

WsDeflate ParseWsExtensions(std::span<const std::string> values) {
  WsDeflate deflate;
  for (const auto& value : values) {
    std::string_view list = value;
    while (!list.empty()) {
      std::string_view extension = nextItem(list, ',');
      const std::string_view name = nextItem(extension, ';');
      // The response names each extension once; a second offer of the same one is ignored.
      if (!util::EqualFold(name, "permessage-deflate") || deflate.Negotiated) continue;
      deflate.Negotiated = true;
      while (!extension.empty()) {
        std::string_view param = nextItem(extension, ';');
        const std::string_view key = nextItem(param, '=');
        if (util::EqualFold(key, "client_no_context_takeover")) {
          deflate.ClientNoContextTakeover = true;
        } else if (util::EqualFold(key, "server_no_context_takeover")) {
          deflate.ServerNoContextTakeover = true;
        }
        // A smaller window (…_max_window_bits) needs nothing here: the largest window reads it.
      }
    }
  }
  return deflate;
}

// One raw-deflate inflater for the direction's messages; inflateEnd on every way out.
class WsFrames::Inflater {
 public:
  Inflater() {
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

WsFrames::WsFrames(WsDirection direction, WsDeflate deflate, std::size_t kept)
    : direction_(direction),
      deflate_(deflate.Negotiated),
      noTakeover_(direction == WsDirection::kToService ? deflate.ClientNoContextTakeover
                                                       : deflate.ServerNoContextTakeover),
      kept_(kept) {
  if (deflate_) inflater_ = std::make_unique<Inflater>();
}

WsFrames::~WsFrames() = default;

std::vector<WsMessage> WsFrames::Take() { return std::exchange(done_, {}); }

void WsFrames::Feed(std::span<const char> bytes, std::chrono::system_clock::time_point now) {
  now_ = now;
  std::string_view in(bytes.data(), bytes.size());
  while (!in.empty() && !Stopped()) {
    if (stage_ == Stage::kPayload) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      payload(in.substr(0, n));
      in.remove_prefix(n);
      remaining_ -= n;
      if (remaining_ == 0 && !Stopped()) frameDone();
      continue;
    }
    if (closed_) return stop("bytes after a close frame");
    const std::size_t need = headerSize();
    const std::size_t n = std::min(need - header_.size(), in.size());
    header_.append(in.substr(0, n));
    in.remove_prefix(n);
    // The first two bytes say how long the rest of the header is: go round once more.
    if (header_.size() == need && headerSize() == need) headerReady();
  }
}

std::size_t WsFrames::headerSize() const {
  if (header_.size() < 2) return 2;
  const auto second = static_cast<unsigned char>(header_[1]);
  const unsigned len7 = second & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((second & 0x80) != 0 ? 4 : 0);
}

void WsFrames::headerReady() {
  std::array<unsigned char, 14> h{};
  std::copy(header_.begin(), header_.end(), h.begin());
  header_.clear();
  fin_ = (h[0] & 0x80) != 0;
  const bool rsv1 = (h[0] & 0x40) != 0;
  opcode_ = h[0] & 0x0F;
  masked_ = (h[1] & 0x80) != 0;
  std::uint64_t length = h[1] & 0x7F;
  std::size_t pos = 2;
  if (length == 126 || length == 127) {
    const std::size_t width = length == 126 ? 2 : 8;
    length = 0;
    for (std::size_t i = 0; i < width; ++i) length = (length << 8) | h[pos + i];
    pos += width;
  }
  if (masked_) std::copy_n(h.begin() + static_cast<std::ptrdiff_t>(pos), 4, mask_);
  control_ = (opcode_ & 0x08) != 0;

  if ((h[0] & 0x30) != 0) return stop("reserved bits RSV2/RSV3 set");
  if (!knownOpcode(opcode_)) return stop("unknown opcode " + std::to_string(opcode_));
  if ((length >> 63) != 0) return stop("frame length with its top bit set");
  if (control_) {
    if (!fin_) return stop("fragmented control frame");
    if (length > kControlMax) return stop("control frame over 125 bytes");
    if (rsv1) return stop("compressed control frame");
  } else if (opcode_ == 0) {
    if (!message_) return stop("continuation frame with no message begun");
    if (rsv1) return stop("compressed bit on a continuation frame");
  } else {
    if (message_) return stop("new message before the fragmented one ended");
    if (rsv1 && !deflate_) return stop("compressed bit set without permessage-deflate");
    message_.emplace();
    message_->Direction = direction_;
    message_->Opcode = static_cast<WsOpcode>(opcode_);
    message_->Compressed = rsv1;
    inflateStopped_ = false;
    finalBlock_ = false;
    if (rsv1 && noTakeover_) inflateReset(&inflater_->stream());
  }

  remaining_ = length;
  offset_ = 0;
  controlPayload_.clear();
  if (remaining_ == 0) {
    frameDone();
  } else {
    stage_ = Stage::kPayload;
  }
}

void WsFrames::payload(std::string_view chunk) {
  std::string plain(chunk);
  if (masked_) {
    for (auto& c : plain) c = static_cast<char>(c ^ mask_[offset_++ % 4]);
  }
  if (control_) {
    controlPayload_ += plain;
  } else if (message_->Compressed) {
    inflateChunk(plain);
  } else {
    message_->Size = saturatingAdd(message_->Size, plain.size());
    keep(*message_, plain);
  }
}

void WsFrames::frameDone() {
  stage_ = Stage::kHeader;
  if (control_) {
    WsMessage message;
    message.Direction = direction_;
    message.Time = now_;
    message.Opcode = static_cast<WsOpcode>(opcode_);
    message.Size = controlPayload_.size();
    if (message.Opcode == WsOpcode::kClose) {
      if (controlPayload_.size() == 1) return stop("close frame with a one-byte body");
      if (controlPayload_.size() >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(controlPayload_.data());
        message.CloseCode = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        message.CloseReason = controlPayload_.substr(2);
      }
      closed_ = true;
    }
    keep(message, controlPayload_);
    done_.push_back(std::move(message));
    return;
  }
  if (!fin_) return;
  if (message_->Compressed) {
    // The sender strips the empty block's tail from every message; the reader puts it back.
    static constexpr char kTail[] = {0x00, 0x00, static_cast<char>(0xFF), static_cast<char>(0xFF)};
    inflateChunk({kTail, sizeof kTail});
    if (Stopped()) return;
  }
  message_->Time = now_;
  done_.push_back(std::move(*message_));
  message_.reset();
  if (inflateStopped_ && !noTakeover_) {
    stop("compressed message over " + std::to_string(kInflateCap) +
         " bytes decoded: the next ones depend on what was skipped");
  }
}

void WsFrames::keep(WsMessage& message, std::string_view bytes) {
  const std::size_t room = kept_ - std::min(kept_, message.Bytes.size());
  if (bytes.size() > room) message.Truncated = true;
  message.Bytes.append(bytes.substr(0, std::min(room, bytes.size())));
}

void WsFrames::inflateChunk(std::string_view chunk) {
  if (inflateStopped_ || finalBlock_) return;
  z_stream& stream = inflater_->stream();
  stream.next_in = reinterpret_cast<const Bytef*>(chunk.data());
  stream.avail_in = static_cast<uInt>(chunk.size());
  std::array<char, 16 * 1024> out;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    // One byte past the cap tells that there is more, wherever the input was cut.
    const std::uint64_t room = kInflateCap + 1 - message_->Size;
    stream.avail_out = static_cast<uInt>(std::min<std::uint64_t>(out.size(), room));
    const int rc = inflate(&stream, Z_SYNC_FLUSH);
    const std::size_t produced = out.size() - stream.avail_out;
    message_->Size += produced;
    keep(*message_, {out.data(), produced});
    if (message_->Size > kInflateCap) {
      // Size stays at the cap: a lower bound of the real one.
      message_->Size = kInflateCap;
      inflateStopped_ = true;
      message_->Truncated = true;
      return;
    }
    if (rc == Z_STREAM_END) {
      // A sender may end a message with a final block: the rest of the message (the tail put
      // back, at least) is no deflate data, and the next message starts a fresh stream.
      inflateReset(&stream);
      finalBlock_ = true;
      return;
    }
    if (rc == Z_BUF_ERROR) return;  // no progress: it needs the next bytes
    if (rc != Z_OK) {
      return stop(std::string("compressed payload damaged: ") +
                  (stream.msg != nullptr ? stream.msg : "inflate failed"));
    }
    if (stream.avail_in == 0 && stream.avail_out != 0) return;
  }
}

void WsFrames::stop(std::string reason) {
  if (!stopReason_) stopReason_ = std::move(reason);
}

}  // namespace kelvo::proto
