/*
 * Turns log calls into message texts, hands them to the shared root logger, and chooses where that
 * logger writes. Prefix loggers and the root functions differ only in prefix and operation name;
 * both end in logMessage, which formats, logs, and from Warning up also returns the text as an
 * error. The minimum level is not checked on this path: the Debug and Info templates in the header
 * do that before calling in. LogTo swaps the one filter that all these loggers share.
 */
#include "log/logger.hpp"

#include <memory>
#include <utility>

#include "log/console_writer.hpp"
#include "log/fd_output.hpp"
#include "log/file_writer.hpp"
#include "log/root_logger.hpp"

namespace kelvo::log {

namespace {

// Debug and Info keep a format without arguments as it stands; Warn and Error always fill it.
std::string messageText(Level level, std::string_view format, std::span<const util::FmtArg> args) {
  if (args.empty() && level < Level::Warning) return std::string(format);
  return util::Format(format, args);
}

util::Error logMessage(Level level, std::string_view operation, std::uint_least32_t line,
                       std::string_view format, std::span<const util::FmtArg> args) {
  std::string message = messageText(level, format, args);
  // The Debug and Info templates discard the result, so the text is moved into the log and an
  // empty error returned. From Warning up the caller needs the text as well, so it is moved only
  // into the returned error, after logging.
  if (level < Level::Warning) {
    RootLogger::Get().Log(level, operation, line, std::move(message));
    return util::Error();
  }
  RootLogger::Get().Log(level, operation, line, message);
  return util::Error(std::move(message));
}

std::string_view prefixLoggerOperation(Level level) {
  switch (level) {
    case Level::Debug: return "kelvo::log::PrefixLogger::Debug";
    case Level::Info: return "kelvo::log::PrefixLogger::Info";
    case Level::Warning: return "kelvo::log::PrefixLogger::Warn";
    case Level::Error: return "kelvo::log::PrefixLogger::Error";
    default: return "kelvo::log::PrefixLogger";
  }
}

// Warning has no case because the header offers no root Warn; it would get the bare default name.
std::string_view rootOperation(Level level) {
  switch (level) {
    case Level::Debug: return "kelvo::log::Debug";
    case Level::Info: return "kelvo::log::Info";
    case Level::Error: return "kelvo::log::Error";
    default: return "kelvo::log";
  }
}

}  // namespace

void PrefixLogger::AddLogPrefix(std::string_view tag) {
  if (!prefix_.empty()) prefix_ += ' ';
  prefix_ += '[';
  prefix_ += tag;
  prefix_ += ']';
}

void PrefixLogger::ClearLogPrefixes() { prefix_.clear(); }

bool PrefixLogger::enabled(Level level) const { return RootLogger::Get().Enabled(level); }

util::Error PrefixLogger::logAt(Level level, std::uint_least32_t line, std::string_view format,
                                std::span<const util::FmtArg> args) const {
  // "%s %s" of prefix and format: the prefix becomes part of the format, so a '%' in a tag is a
  // directive like any other.
  std::string prefixed = prefix_;
  // Added even when there are no tags, so a message from a logger without a prefix begins with a
  // space.
  prefixed += ' ';
  prefixed += format;
  // The joined text now counts as the format: without arguments a '%' in a tag survives at Debug
  // and Info, but is read as a directive at Warn and Error.
  return logMessage(level, prefixLoggerOperation(level), line, prefixed, args);
}

PrefixLogger NewPrefixLogger(std::initializer_list<std::string_view> tags) {
  PrefixLogger logger;
  for (const std::string_view tag : tags) logger.AddLogPrefix(tag);
  return logger;
}

namespace detail {

bool rootEnabled(Level level) noexcept { return RootLogger::Get().Enabled(level); }

util::Error logRoot(Level level, std::uint_least32_t line, std::string_view format,
                    std::span<const util::FmtArg> args) {
  return logMessage(level, rootOperation(level), line, format, args);
}

}  // namespace detail

void LogTo(std::string_view target, std::string_view levelName) {
  const Level minLevel = LevelFromName(levelName);
  std::shared_ptr<Writer> writer;
  if (target == "stdout") {
    writer = NewConsoleWriter();
  } else if (target != "none") {
    // Runs while the previous filter is still in place. If that one writes to the same path, its
    // file is moved aside first, and its queued lines follow into the renamed file because an open
    // descriptor keeps to its file.
    auto opened = NewFileWriter(std::string(target));
    if (opened) {
      writer = std::move(*opened);
    } else {
      ReportToStderr(opened.error().Message());
    }
  }
  // "none" and a file that could not be opened leave no filter: later calls are dropped.
  RootLogger::Get().SetFilter("log", minLevel, std::move(writer));
}

void Flush(std::chrono::milliseconds limit) {
  // The limit becomes a point on the steady clock, which changes to the system time do not shift.
  RootLogger::Get().Flush(std::chrono::steady_clock::now() + limit);
}

}  // namespace kelvo::log
