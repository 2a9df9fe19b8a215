/*
 * Translates between levels and their texts through one table, whose order has to match the Level
 * enumerators.
 */
#include "log/level.hpp"

#include <array>
#include <cstddef>

namespace kelvo::log {

namespace {

struct LevelText {
  std::string_view name;
  std::string_view abbreviation;
};

// Indexed by the level's number.
constexpr std::array<LevelText, 8> kLevels = {{
    {"FINEST", "FNST"},
    {"FINE", "FINE"},
    {"DEBUG", "DEBG"},
    {"TRACE", "TRAC"},
    {"INFO", "INFO"},
    {"WARNING", "WARN"},
    {"ERROR", "EROR"},
    {"CRITICAL", "CRIT"},
}};

}  // namespace

std::string_view Abbreviation(Level level) {
  const auto index = static_cast<std::size_t>(level);
  // A negative level becomes a huge index in the cast, so this one comparison covers both ends.
  return index < kLevels.size() ? kLevels[index].abbreviation : "????";
}

Level LevelFromName(std::string_view name) {
  for (std::size_t i = 0; i < kLevels.size(); ++i) {
    // "INFO" matches at index 4, which is Level::Info.
    if (kLevels[i].name == name) return static_cast<Level>(i);
  }
  return Level::Debug;
}

}  // namespace kelvo::log
