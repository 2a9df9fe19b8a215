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

// Outside text reaches log lines (a proxy's reason phrase, a public user's path): nothing in it
// may steer the terminal that shows the console log or the file.
TEST(LineLayoutTest, ControlCharactersOfMessagesAreEscapedInBothLayouts) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"407 \x1b]0;owned\x07\x1b[2J", "407 \\x1b]0;owned\\x07\\x1b[2J"},
      {"cr\rover", "cr\\x0dover"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b" "2J", "csi \\u009b2J"},  // C1 control as UTF-8
      {"raw \x9b\xff", "raw \\x9b\\xff"},       // bytes that are not UTF-8
      {"bidi \xe2\x80\xae" "txt \xe2\x81\xa6" "x \xe2\x80\x8f", "bidi \\u202etxt \\u2066x \\u200f"},
      // Kept: line ends and tabs of crash reports, text of any script, backslashes as written.
      {"panic: boom\n\tat main()\n", "panic: boom\n\tat main()\n"},
      {"/\xc3\xbcn\xc3\xaf/\xe6\x97\xa5\xe6\x9c\xac \\x1b",
       "/\xc3\xbcn\xc3\xaf/\xe6\x97\xa5\xe6\x9c\xac \\x1b"},
  };
  for (const auto& c : cases) {
    Record record = afternoonRecord(Level::Warning);
    record.message = c.message;
    EXPECT_EQ(FormatConsoleLine(record), "[01/02/06 15:04:05] [WARN] " + c.written + "\n")
        << c.written;
    const std::string fileLine = FormatFileLine(record);
    EXPECT_TRUE(fileLine.ends_with(") " + c.written + "\n")) << fileLine;
  }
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
