// The log package's front: the Logger contract, the prefix logger that implements it, the root
// functions for code without a logger of its own, and the set-up of where log lines go.
//
// Debug and Info fill the format only when there are arguments, so "100%" is written as it
// stands; Warn and Error always fill it and return the message as an error, whether or not it is
// written anywhere. Below the minimum level Debug and Info cost a check, no formatting.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "log/level.hpp"
#include "util/error.hpp"
#include "util/format.hpp"

namespace kelvo::log {

namespace detail {

// The arguments as formatter values; they borrow from the caller, so they live only for the call.
template <class... A>
std::array<util::FmtArg, sizeof...(A)> fmtArgs(const A&... args) {
  return {util::FmtArg(args)...};
}

}  // namespace detail

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void AddLogPrefix(std::string_view tag) = 0;
  virtual void ClearLogPrefixes() = 0;

  template <class... A>
  void Debug(std::string_view format, const A&... args) const {
    if (!enabled(Level::Debug)) return;
    logAt(Level::Debug, std::source_location::current().line(), format, detail::fmtArgs(args...));
  }

  template <class... A>
  void Info(std::string_view format, const A&... args) const {
    if (!enabled(Level::Info)) return;
    logAt(Level::Info, std::source_location::current().line(), format, detail::fmtArgs(args...));
  }

  template <class... A>
  util::Error Warn(std::string_view format, const A&... args) const {
    return logAt(Level::Warning, std::source_location::current().line(), format,
                 detail::fmtArgs(args...));
  }

  template <class... A>
  util::Error Error(std::string_view format, const A&... args) const {
    return logAt(Level::Error, std::source_location::current().line(), format,
                 detail::fmtArgs(args...));
  }

  // For a wrapper that logs as the object it wraps: whether a call at `level` would be written,
  // and the call itself, passed on as it came.
  bool Enabled(Level level) const { return enabled(level); }
  util::Error LogAt(Level level, std::uint_least32_t line, std::string_view format,
                    std::span<const util::FmtArg> args) const {
    return logAt(level, line, format, args);
  }

 protected:
  Logger() = default;
  Logger(const Logger&) = default;
  Logger(Logger&&) = default;
  Logger& operator=(const Logger&) = default;
  Logger& operator=(Logger&&) = default;

  // Whether a call at `level` would be written anywhere.
  virtual bool enabled(Level level) const {
    static_cast<void>(level);
    return true;
  }

  // The one entry of every call: `line` is the line of the operation the call came through.
  // Returns the message text as an error (used by Warn and Error).
  virtual util::Error logAt(Level level, std::uint_least32_t line, std::string_view format,
                            std::span<const util::FmtArg> args) const = 0;
};

// Puts its tags in square brackets in front of every message: "[view] [term] message". Holds
// only the prefix; the filters and writers behind it are shared by the whole process. The prefix
// has no lock: change the tags only while no other thread uses this logger.
class PrefixLogger : public Logger {
 public:
  PrefixLogger() = default;

  // Appends "[tag]", after one space unless the prefix is empty.
  void AddLogPrefix(std::string_view tag) override;
  void ClearLogPrefixes() override;

  const std::string& Prefix() const noexcept { return prefix_; }

 protected:
  bool enabled(Level level) const override;
  util::Error logAt(Level level, std::uint_least32_t line, std::string_view format,
                    std::span<const util::FmtArg> args) const override;

 private:
  std::string prefix_;
};

// A logger with the tags in order: NewPrefixLogger("view", "term") gives "[view] [term]".
template <class... T>
  requires(std::convertible_to<const T&, std::string_view> && ...)
PrefixLogger NewPrefixLogger(const T&... tags) {
  PrefixLogger logger;
  (logger.AddLogPrefix(tags), ...);
  return logger;
}

PrefixLogger NewPrefixLogger(std::initializer_list<std::string_view> tags);

namespace detail {

bool rootEnabled(Level level) noexcept;
util::Error logRoot(Level level, std::uint_least32_t line, std::string_view format,
                    std::span<const util::FmtArg> args);

}  // namespace detail

// The root functions: like the methods, without any prefix and without the space.
template <class... A>
void Debug(std::string_view format, const A&... args) {
  if (!detail::rootEnabled(Level::Debug)) return;
  detail::logRoot(Level::Debug, std::source_location::current().line(), format,
                  detail::fmtArgs(args...));
}

template <class... A>
void Info(std::string_view format, const A&... args) {
  if (!detail::rootEnabled(Level::Info)) return;
  detail::logRoot(Level::Info, std::source_location::current().line(), format,
                  detail::fmtArgs(args...));
}

template <class... A>
util::Error Error(std::string_view format, const A&... args) {
  return detail::logRoot(Level::Error, std::source_location::current().line(), format,
                         detail::fmtArgs(args...));
}

// Sends the log to `target`: "none" (nothing is written), "stdout", or else a file path, started
// fresh. `levelName` is the minimum level by exact name; any other name means "DEBUG". A file
// that cannot be opened is reported on standard error and nothing is written. Calling it again
// replaces the previous target, whose queued lines are written first.
void LogTo(std::string_view target, std::string_view levelName);

// Waits, at most `limit`, until every writer has written what is queued.
void Flush(std::chrono::milliseconds limit);

}  // namespace kelvo::log
