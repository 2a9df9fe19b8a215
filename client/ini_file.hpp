// The options file: an INI-style text of sections and "name = value" options, written by hand.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::client {

class IniFile {
 public:
  using Getenv = std::function<std::optional<std::string>(const std::string&)>;

  // Longest line, in bytes between line feeds; a longer one makes the whole text unreadable.
  static constexpr std::size_t kMaxLine = 65536;
  // Most replacement steps of one kind (options, then environment) in a single value.
  static constexpr int kMaxDepth = 200;
  // Largest value that unfolding may produce, so that self-doubling references cannot exhaust
  // memory.
  static constexpr std::size_t kMaxValue = 1 << 20;

  // Reads the whole text; any line that does not parse makes it unreadable.
  static std::expected<IniFile, util::Error> Parse(std::string_view text);
  // Parse on the contents of the file at `path`; a missing file is an error too.
  static std::expected<IniFile, util::Error> Load(const std::string& path);

  // The value of `key` in `section`, else in "DEFAULT", with its references unfolded: first every
  // %(name)s by the option so named (same lookup), then every ${NAME} by the environment. One step
  // replaces the leftmost reference and every identical one; kMaxDepth steps of one kind make the
  // value unreadable even when nothing is left to replace. An unset or empty variable is unknown.
  // `getenv` defaults to the process environment.
  std::expected<std::string, util::Error> Get(std::string_view section, std::string_view key,
                                              const Getenv& getenv = {}) const;

 private:
  // The raw value, with the "DEFAULT" fallback.
  const std::string* find(std::string_view section, std::string_view key) const;

  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

}  // namespace kelvo::client
