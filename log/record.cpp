/*
 * Renders a record's creation time as local text.
 */
#include "log/record.hpp"

#include <ctime>

namespace kelvo::log {

std::string Record::CreatedText(const char* layout) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(created);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  // strftime returns 0 when text and terminator don't fit in 64 bytes, which gives an empty
  // string.
  const std::size_t n = std::strftime(text, sizeof text, layout, &local);
  return std::string(text, n);
}

}  // namespace kelvo::log
