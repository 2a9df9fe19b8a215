/*
 * Keeps recent requests under one mutex, in a map for lookup and a queue for age. Both hold the
 * same ids, and bytes_ is the sum of the raw sizes; Add has to keep all three in step.
 */
#include "client/views/web/replay_table.hpp"

namespace kelvo::views::web {

void ReplayTable::Add(const std::string& id, ReplayEntry entry) {
  std::lock_guard lock(mu_);
  bytes_ += entry.raw.size();
  if (const auto it = entries_.find(id); it != entries_.end()) {
    // Ids are random, so a repeat is next to impossible; it replaces and keeps its place.
    bytes_ -= it->second.raw.size();
    it->second = std::move(entry);
  } else {
    entries_.emplace(id, std::move(entry));
    order_.push_back(id);
  }
  // With a bound of 100 bytes, adding 50 to 60 and 30 makes 140, so the 60 goes.
  while (order_.size() > 1 && (order_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    const auto oldest = entries_.find(order_.front());
    bytes_ -= oldest->second.raw.size();
    entries_.erase(oldest);
    order_.pop_front();
  }
}

std::optional<ReplayEntry> ReplayTable::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t ReplayTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kelvo::views::web
