// Log levels, lowest first, with the names LogTo accepts and the abbreviations written in lines.
#pragma once

#include <string_view>

namespace kelvo::log {

enum class Level : int { Finest = 0, Fine, Debug, Trace, Info, Warning, Error, Critical };

// The four letters written in log lines: "DEBG", "EROR", ...
std::string_view Abbreviation(Level level);

// Exact, case-sensitive: "FINEST" .. "CRITICAL"; any other name (the empty one too) is Debug.
Level LevelFromName(std::string_view name);

}  // namespace kelvo::log
