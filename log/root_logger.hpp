// The process-wide set of filters, keyed by name, that every log call goes through. Each filter
// is a minimum level and a writer; with no filters nothing is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/level.hpp"
#include "log/writer.hpp"

namespace kelvo::log {

class RootLogger {
 public:
  // The one that every logger of the process shares.
  static RootLogger& Get();

  RootLogger() = default;
  RootLogger(const RootLogger&) = delete;
  RootLogger& operator=(const RootLogger&) = delete;

  // Puts the filter under `name`, replacing the one there; a null writer removes it. A replaced
  // writer writes what it has queued and its thread ends, here or in the last log call that
  // still holds it.
  void SetFilter(const std::string& name, Level minLevel, std::shared_ptr<Writer> writer);

  // Whether any filter takes calls at `level`: the cheap test before any formatting.
  bool Enabled(Level level) const noexcept;

  // Hands a record of the call to every filter whose minimum level is at or below `level`.
  // `operation` and `line` name where the call came through.
  void Log(Level level, std::string_view operation, std::uint_least32_t line, std::string message);

  // Waits until every writer has written what is queued. False when the deadline came first.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Filter {
    Level minLevel;
    std::shared_ptr<Writer> writer;
  };
  using Filters = std::map<std::string, Filter, std::less<>>;

  // Above every level: what the lowest minimum is when there are no filters.
  static constexpr int kNoLevel = static_cast<int>(Level::Critical) + 1;

  std::shared_ptr<const Filters> snapshot() const;

  // Log calls copy the current set and write without the lock, so a change never waits for
  // them and they never see a half-made set.
  mutable std::mutex mutex_;
  std::shared_ptr<const Filters> filters_ = std::make_shared<const Filters>();
  // The lowest minimum level among the filters.
  std::atomic<int> lowestLevel_{kNoLevel};
};

}  // namespace kelvo::log
