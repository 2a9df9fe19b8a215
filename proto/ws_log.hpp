// The WebSocket messages of one upgraded connection as the capture keeps them: the newest ones,
// bounded in number and in kept bytes, with what was dropped counted. Every message kept is
// charged to the capture budget and given back when it goes; one the budget cannot take is not
// kept, and counted. Each message has a number in the order it came, so a reader can ask for
// what came after the last one it has. The capture adds; views read copies from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/capture_budget.hpp"
#include "proto/ws_frames.hpp"

namespace kelvo::proto {

// What a kept message holds in memory, as near as it can be told.
std::size_t ApproxSize(const WsMessage& message);

class WsLog {
 public:
  static constexpr std::size_t kMaxMessages = 500;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;  // of kept payload bytes

  struct Numbered {
    std::uint64_t Seq = 0;  // 0 for the first message of the connection
    WsMessage Message;
  };

  struct Snapshot {
    std::vector<Numbered> Messages;  // those asked for that are still kept, oldest first
    std::uint64_t Next = 0;          // the number the next message will get: all that came
    std::uint64_t Dropped = 0;       // older messages let go for the log's bounds
    std::uint64_t Refused = 0;       // messages not kept: the capture budget was used up
    // Why the reading of a direction stopped, if it did.
    std::optional<std::string> ToServiceStopped;
    std::optional<std::string> FromServiceStopped;
  };

  explicit WsLog(std::shared_ptr<CaptureBudget> budget, std::size_t maxMessages = kMaxMessages,
                 std::size_t maxBytes = kMaxBytes);

  void Add(std::vector<WsMessage> messages);
  void Stopped(WsDirection direction, const std::string& reason);
  // The kept messages numbered `from` or later.
  Snapshot Read(std::uint64_t from = 0) const;
  // All the messages that came, kept or not.
  std::uint64_t Count() const;

  std::size_t MaxMessages() const { return maxMessages_; }
  std::size_t MaxBytes() const { return maxBytes_; }

 private:
  struct Kept {
    Numbered numbered;
    CaptureBudget::Charge charge;
  };

  const std::shared_ptr<CaptureBudget> budget_;
  const std::size_t maxMessages_;
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::deque<Kept> messages_;
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t refused_ = 0;
  std::optional<std::string> toServiceStopped_;
  std::optional<std::string> fromServiceStopped_;
};

}  // namespace kelvo::proto
