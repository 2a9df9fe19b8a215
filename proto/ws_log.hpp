// The WebSocket messages of one upgraded connection as the capture keeps them: the newest ones,
// bounded in number and in kept bytes, with what was dropped counted. The capture adds on the
// connection's strand; views read copies from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/ws_frames.hpp"

namespace kelvo::proto {

class WsLog {
 public:
  static constexpr std::size_t kMaxMessages = 500;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;  // of kept payload bytes

  struct Snapshot {
    std::vector<WsMessage> Messages;  // oldest first
    std::uint64_t Dropped = 0;        // older messages no longer kept
    // Why the reading of a direction stopped, if it did.
    std::optional<std::string> ToServiceStopped;
    std::optional<std::string> FromServiceStopped;
  };

  explicit WsLog(std::size_t maxMessages = kMaxMessages, std::size_t maxBytes = kMaxBytes);

  void Add(std::vector<WsMessage> messages);
  void Stopped(WsDirection direction, const std::string& reason);
  Snapshot Read() const;

 private:
  const std::size_t maxMessages_;
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::deque<WsMessage> messages_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<std::string> toServiceStopped_;
  std::optional<std::string> fromServiceStopped_;
};

}  // namespace kelvo::proto
