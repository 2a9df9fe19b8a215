/*
 * Pins the exact text of console and file lines, and the mapping between level names, levels and
 * four-letter abbreviations. The formatters get a hand-built record directly, so no target or
 * queue takes part. That record is made from local time, which keeps the expected clock text the
 * same in every time zone; the zone name alone is looked up at run time.
 */
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "log/console_writer.hpp"
#include "log/file_writer.hpp"
#include "log/level.hpp"

namespace kelvo::log {
namespace {

// 2 January 2006, 15:04:05 on the local clock: single-digit month and day, afternoon hour.
Record afternoonRecord(Level level) {
  std::tm tm{};
  tm.tm_year = 2006 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 15;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Lets mktime work out whether daylight saving applies; a wrong fixed value could shift the hour
  // away from 15.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  return Record{level, std::chrono::system_clock::from_time_t(seconds), "kelvo::log::Info:7",
                "[x] hello"};
}

std::string zoneOf(const Record& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.created);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local.tm_zone;
}

TEST(LineLayoutTest, ConsoleLine) {
  EXPECT_EQ(FormatConsoleLine(afternoonRecord(Level::Info)), "[01/02/06 15:04:05] [INFO] [x] hello\n");
}

TEST(LineLayoutTest, FileLine) {
  const Record record = afternoonRecord(Level::Error);
  EXPECT_EQ(FormatFileLine(record), "[2006/01/02 15:04:05 " + zoneOf(record) +
                                        "] [EROR] (kelvo::log::Info:7) [x] hello\n");
}

TEST(LevelTest, NamesAndAbbreviations) {
  struct Case {
    const char* name;
    Level level;
    const char* abbreviation;
  };
  const Case cases[] = {
      {"FINEST", Level::Finest, "FNST"},  {"FINE", Level::Fine, "FINE"},
      {"DEBUG", Level::Debug, "DEBG"},    {"TRACE", Level::Trace, "TRAC"},
      {"INFO", Level::Info, "INFO"},      {"WARNING", Level::Warning, "WARN"},
      {"ERROR", Level::Error, "EROR"},    {"CRITICAL", Level::Critical, "CRIT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelFromName(c.name), c.level) << c.name;
    EXPECT_EQ(Abbreviation(c.level), c.abbreviation) << c.name;
  }
  // Matching is exact: other case, an abbreviation or a leading space falls back to Debug.
  for (const char* other : {"", "debug", "Info", "WARN", "EROR", " INFO"}) {
    EXPECT_EQ(LevelFromName(other), Level::Debug) << '"' << other << '"';
  }
}

}  // namespace
}  // namespace kelvo::log
