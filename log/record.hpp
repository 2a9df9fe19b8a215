// One log call on its way to the writers.
#pragma once

#include <chrono>
#include <string>

#include "log/level.hpp"

namespace kelvo::log {

struct Record {
  Level level = Level::Debug;
  std::chrono::system_clock::time_point created;  // when the call was made
  std::string source;  // the log operation the call came through, ":" and a line number
  std::string message;

  // The creation time on the local clock in a strftime layout ("%m/%d/%y %H:%M:%S", ...).
  std::string CreatedText(const char* layout) const;
};

}  // namespace kelvo::log
