/*
 * Routes each log call to the writers whose filters accept its level. The filter set is never
 * changed in place: SetFilter builds a new map and swaps the pointer under the mutex, while Log
 * works on the set it picked up. A separate atomic holds the lowest minimum level, so a call
 * nobody wants is turned away without taking the lock.
 */
#include "log/root_logger.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelvo::log {

RootLogger& RootLogger::Get() {
  static RootLogger root;
  return root;
}

void RootLogger::SetFilter(const std::string& name, Level minLevel,
                           std::shared_ptr<Writer> writer) {
  std::shared_ptr<const Filters> previous;
  {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Filters>(*filters_);
    if (writer) {
      (*next)[name] = Filter{minLevel, std::move(writer)};
    } else {
      next->erase(name);
    }
    // With no filters left this stays one above Critical, so Enabled refuses every level.
    int lowest = kNoLevel;
    for (const auto& [key, filter] : *next) {
      lowest = std::min(lowest, static_cast<int>(filter.minLevel));
    }
    previous = std::exchange(filters_, std::move(next));
    lowestLevel_.store(lowest, std::memory_order_relaxed);
  }
  // Dropped without the lock: a replaced writer drains its queue and its thread is joined.
  previous.reset();
}

bool RootLogger::Enabled(Level level) const noexcept {
  return static_cast<int>(level) >= lowestLevel_.load(std::memory_order_relaxed);
}

void RootLogger::Log(Level level, std::string_view operation, std::uint_least32_t line,
                     std::string message) {
  // The atomic is read apart from the set and may briefly lag behind it, so the filters' own
  // levels are still checked below.
  if (!Enabled(level)) return;
  const auto filters = snapshot();
  std::vector<Writer*> targets;
  for (const auto& [name, filter] : *filters) {
    if (filter.minLevel <= level) targets.push_back(filter.writer.get());
  }
  if (targets.empty()) return;

  Record record{level, std::chrono::system_clock::now(),
                std::string(operation) + ":" + std::to_string(line), std::move(message)};
  // All targets but the last get a copy; the last takes the record itself, so a single writer
  // costs no copy. The loop bound i + 1 relies on targets not being empty.
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) targets[i]->Write(record);
  targets.back()->Write(std::move(record));
}

bool RootLogger::Flush(std::chrono::steady_clock::time_point deadline) {
  bool flushed = true;
  for (const auto& [name, filter] : *snapshot()) flushed = filter.writer->Flush(deadline) && flushed;
  return flushed;
}

std::shared_ptr<const RootLogger::Filters> RootLogger::snapshot() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

}  // namespace kelvo::log
