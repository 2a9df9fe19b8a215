// What the replay route needs of each recorded transaction, by its Id: the tunnel it came
// through and the request's bytes. Bounded in entries and in bytes; when full, the oldest
// entries go first, so memory stays flat however long the client runs.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "client/mvc/tunnel.hpp"

namespace kelvo::views::web {

struct ReplayEntry {
  mvc::Tunnel tunnel;
  std::string raw;  // the request as a replay writes it
  // False for a request whose body the capture kept only in part: it is listed, but its bytes
  // are not the request and cannot be sent again.
  bool replayable = true;
};

struct ReplayLimits {
  std::size_t entries = 1000;
  std::size_t bytes = 64 << 20;  // of request bytes
};

class ReplayTable {
 public:
  explicit ReplayTable(ReplayLimits limits = {})
      : maxEntries_(limits.entries), maxBytes_(limits.bytes) {}

  // Any thread. An entry larger than the byte bound on its own is still kept, alone.
  void Add(const std::string& id, ReplayEntry entry);
  std::optional<ReplayEntry> Find(const std::string& id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ReplayEntry> entries_;
  std::deque<std::string> order_;  // oldest first
  std::size_t bytes_ = 0;
  const std::size_t maxEntries_;
  const std::size_t maxBytes_;
};

}  // namespace kelvo::views::web
