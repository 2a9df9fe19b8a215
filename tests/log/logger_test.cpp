/*
 * Exercises the logger from the call to the written line: level filtering, formatting, prefixes,
 * returned errors, and the writer thread behind each target. A test selects a target with LogTo,
 * logs through a PrefixLogger or the free functions, and reads the result back from a file or a
 * captured descriptor. FlushAll must come before reading, except where LogTo has just replaced the
 * target, because that call writes out the old queue itself. The target is shared by the whole
 * process, so the fixture switches it off around each test.
 */
#include "log/logger.hpp"
#include "log/writer.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/log/test_support.hpp"

namespace kelvo::log {
namespace {

using testing::CapturedFd;
using testing::FileMessages;
using testing::LogTest;
using testing::ParseFileLine;
using testing::ReadLines;

using LoggerTest = LogTest;

// Turns the fields of a printed timestamp back into seconds, so that they can be compared with
// std::time. The tm structure counts years from 1900 and months from 0: 2006 and 1 are stored as
// 106 and 0.
std::time_t localSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST_F(LoggerTest, ConsoleLineHasLocalTimeLevelAndPrefixedMessage) {
  CapturedFd out(STDOUT_FILENO);
  LogTo("stdout", "INFO");
  const auto controller = NewPrefixLogger("controller");

  const std::time_t before = std::time(nullptr);
  controller.Debug("hidden %s", "x");
  controller.Info("Starting %s", "x");
  const std::time_t after = std::time(nullptr);
  FlushAll();

  const std::string text = out.Text();
  static const std::regex layout(
      R"(\[(\d{2})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\] \[INFO\] \[controller\] Starting x\n)");
  std::smatch m;
  // The match has to cover the whole capture, so a leaked Debug line would fail it too.
  ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
  // The console prints month, day, then a two-digit year, so the year is the third group: "06"
  // becomes 2006.
  const std::time_t logged = localSeconds(2000 + std::stoi(m[3]), std::stoi(m[1]), std::stoi(m[2]),
                                          std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]));
  // A second of slack on both sides tolerates clock readings that fall on either side of a second
  // boundary.
  EXPECT_GE(logged, before - 1);
  EXPECT_LE(logged, after + 1);
}

TEST_F(LoggerTest, FileLinesCarryZoneLevelAndSourceOperation) {
  const std::string path = dir_.File("kelvo.log");
  LogTo(path, "WARNING");
  const auto controller = NewPrefixLogger("controller");

  const std::time_t before = std::time(nullptr);
  controller.Debug("d");
  controller.Info("i %d", 1);
  controller.Warn("w %d", 2);
  controller.Error("e");
  Error("root %s", "r");
  FlushAll();

  const auto lines = ReadLines(path);
  // Of the five calls, Debug and Info lie below WARNING, which leaves three lines.
  ASSERT_EQ(lines.size(), 3u);
  struct Expected {
    const char* abbreviation;
    const char* source;
    const char* message;
  };
  // The source is the log function that was called, not the test calling it. Its line number is
  // matched loosely, so edits to the logger do not break this.
  const Expected expected[] = {
      {"WARN", R"(kelvo::log::PrefixLogger::Warn:\d+)", "[controller] w 2"},
      {"EROR", R"(kelvo::log::PrefixLogger::Error:\d+)", "[controller] e"},
      {"EROR", R"(kelvo::log::Error:\d+)", "root r"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto parsed = ParseFileLine(lines[i]);
    ASSERT_TRUE(parsed) << lines[i];
    EXPECT_EQ(parsed->abbreviation, expected[i].abbreviation) << lines[i];
    EXPECT_TRUE(std::regex_match(parsed->source, std::regex(expected[i].source))) << lines[i];
    EXPECT_EQ(parsed->message, expected[i].message) << lines[i];
  }

  // Date, time and zone are the local clock's.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      lines[0], m, std::regex(R"(^\[(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (\S+)\])")));
  const std::time_t logged = localSeconds(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                                          std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]));
  EXPECT_GE(logged, before - 1);
  EXPECT_LE(logged, std::time(nullptr) + 1);
  std::tm local{};
  ::localtime_r(&logged, &local);
  // The zone is taken at the logged instant rather than now, so a daylight saving change in
  // between cannot cause a mismatch.
  EXPECT_EQ(m[7], local.tm_zone);
}

TEST_F(LoggerTest, MinimumLevelComesFromTheExactName) {
  struct Case {
    const char* levelName;
    std::vector<std::string> written;
  };
  const std::vector<std::string> all = {"[t] d", "[t] i", "[t] w", "[t] e"};
  // TRACE ranks above DEBUG, so choosing it already drops "d". CRITICAL drops even Error, the
  // highest call made here.
  const Case cases[] = {
      {"FINEST", all},
      {"FINE", all},
      {"DEBUG", all},
      {"TRACE", {"[t] i", "[t] w", "[t] e"}},
      {"INFO", {"[t] i", "[t] w", "[t] e"}},
      {"WARNING", {"[t] w", "[t] e"}},
      {"ERROR", {"[t] e"}},
      {"CRITICAL", {}},
      // Anything else means DEBUG: lower case, the empty name, an unknown one.
      {"info", all},
      {"", all},
      {"WARN", all},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate file for each case keeps lines apart and avoids renaming an earlier case's file.
    const std::string path = dir_.File("level" + std::to_string(n++) + ".log");
    LogTo(path, c.levelName);
    const auto logger = NewPrefixLogger("t");
    logger.Debug("d");
    logger.Info("i");
    logger.Warn("w");
    logger.Error("e");
    FlushAll();
    EXPECT_EQ(FileMessages(path), c.written) << "level name \"" << c.levelName << "\"";
  }
}

// Counts how often the logger turned it into text.
struct Counted {
  // A pointer lets the const String method, and any copy of the value, add to one shared counter.
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(LoggerTest, NoneWritesNothingButWarnAndErrorStillReturnTheText) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  LogTo("none", "DEBUG");
  const auto logger = NewPrefixLogger("p");
  int calls = 0;

  logger.Debug("debug %v", Counted{&calls});
  logger.Info("info %v", Counted{&calls});
  Debug("root debug %v", Counted{&calls});
  Info("root info %v", Counted{&calls});
  EXPECT_EQ(calls, 0) << "nothing is formatted for calls nobody writes";

  EXPECT_EQ(logger.Warn("a %d", 5).Message(), "[p] a 5");
  EXPECT_EQ(logger.Error("b %v", Counted{&calls}).Message(), "[p] b counted");
  EXPECT_EQ(Error("root %s", "c").Message(), "root c");
  // Only the logger's Error call was given a Counted that had to become text, and it was converted
  // exactly once.
  EXPECT_EQ(calls, 1);
  FlushAll();

  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");
}

TEST_F(LoggerTest, OnlyWarnAndErrorFillAFormatWithoutArguments) {
  const std::string path = dir_.File("kelvo.log");
  LogTo(path, "DEBUG");
  const auto logger = NewPrefixLogger("p");

  logger.Info("100%");
  logger.Debug("100%");
  Info("100%");
  // Warn and Error run the formatter even without arguments. The final '%' has no verb after it,
  // so "100%" becomes "100%!(NOVERB)", in the file as well as in the returned error. Info and
  // Debug pass the same text through untouched.
  const util::Error warned = logger.Warn("100%");
  const util::Error failed = Error("100%");
  FlushAll();

  EXPECT_EQ(warned.Message(), "[p] 100%!(NOVERB)");
  EXPECT_EQ(failed.Message(), "100%!(NOVERB)");
  EXPECT_EQ(FileMessages(path),
            (std::vector<std::string>{"[p] 100%", "[p] 100%", "100%", warned.Message(),
                                      failed.Message()}));
}

TEST_F(LoggerTest, PrefixIsBuiltFromTagsInOrder) {
  struct Case {
    PrefixLogger logger;
    const char* prefix;
  };
  // Two literals in braces must come out as two tags, just like separate arguments, and an empty
  // tag still gets its brackets.
  const Case cases[] = {
      {NewPrefixLogger(), ""},
      {NewPrefixLogger("controller"), "[controller]"},
      {NewPrefixLogger("view", "term", "http"), "[view] [term] [http]"},
      {NewPrefixLogger({"view", "web"}), "[view] [web]"},
      {NewPrefixLogger(std::string("a b"), std::string_view("")), "[a b] []"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.logger.Prefix(), c.prefix);
}

TEST_F(LoggerTest, PrefixGoesInFrontOfTheFormatWithOneSpace) {
  const std::string path = dir_.File("kelvo.log");
  LogTo(path, "DEBUG");

  PrefixLogger logger = NewPrefixLogger();
  // The separating space is added even when the prefix is empty, so this line reads " x". The free
  // Info function adds neither prefix nor space.
  logger.Info("x");
  logger.AddLogPrefix("a");
  logger.AddLogPrefix("b");
  logger.Info("y %d", 1);
  logger.ClearLogPrefixes();
  logger.Info("z");
  Info("root %s", "r");

  // The prefix is part of the format: a '%' in a tag takes the first argument.
  const auto percent = NewPrefixLogger("n%d");
  // Without arguments the joined format "[n%d] hi" is written as it stands; with 7 the tag's verb
  // consumes it and gives "[n7] hi".
  percent.Info("hi");
  percent.Info("hi", 7);
  FlushAll();

  EXPECT_EQ(FileMessages(path), (std::vector<std::string>{" x", "[a] [b] y 1", " z", "root r",
                                                          "[n%d] hi", "[n7] hi"}));
}

TEST_F(LoggerTest, CopiesKeepTheirOwnPrefix) {
  PrefixLogger original = NewPrefixLogger("conn");
  PrefixLogger copy = original;
  // Both objects are changed after the copy, so sharing in either direction would show.
  copy.AddLogPrefix("ctl:1f");
  original.ClearLogPrefixes();
  EXPECT_EQ(copy.Prefix(), "[conn] [ctl:1f]");
  EXPECT_EQ(original.Prefix(), "");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWholeAndInOrder) {
  const std::string path = dir_.File("kelvo.log");
  LogTo(path, "DEBUG");
  constexpr int kThreads = 8;
  constexpr int kLines = 400;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes and then destroys t while
    // the threads run.
    threads.emplace_back([t] {
      const auto logger = NewPrefixLogger("worker");
      for (int i = 0; i < kLines; ++i) logger.Info("thread %d line %d %s", t, i, std::string(40, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  FlushAll();

  const auto messages = FileMessages(path);
  // 8 threads with 400 lines each must give 3200 lines, so nothing may be dropped under load.
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
  // Holds the line number expected next from each thread. Threads may interleave freely, but
  // within one thread the numbers must run 0, 1, 2 without a gap or repeat.
  std::vector<int> next(kThreads, 0);
  const std::regex layout(R"(\[worker\] thread (\d+) line (\d+) x{40})");
  for (const auto& message : messages) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, layout)) << message;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
  }
}

// Log writer threads only: sanitizers start threads of their own.
std::size_t threadCount() {
  std::size_t n = 0;
  // Linux lists one directory here for each thread of the process. If a thread ends before its
  // comm file is read, the name stays empty and is not counted.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kelvo::log::Writer::kThreadName) ++n;
  }
  return n;
}

// A joined thread may linger in /proc for a moment while the kernel reaps it.
std::size_t threadCountSettledAt(std::size_t expected) {
  // Waits at most 500 times 10 ms, about five seconds. The count is returned even if it never
  // settled, so the caller's check fails with the real number.
  for (int i = 0; i < 500 && threadCount() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threadCount();
}

TEST_F(LoggerTest, ReplacedTargetWritesItsQueueAndItsThreadEnds) {
  // Later counts are relative to this one, so writer threads that already exist do not matter.
  const std::size_t baseline = threadCount();
  const std::string first = dir_.File("first.log");
  const std::string second = dir_.File("second.log");

  LogTo(first, "DEBUG");
  EXPECT_EQ(threadCountSettledAt(baseline + 1), baseline + 1);
  for (int i = 0; i < 100; ++i) Info("line %d", i);

  LogTo(second, "DEBUG");
  // No FlushAll comes first on purpose: replacing the target must itself write the 100 queued
  // lines.
  EXPECT_EQ(FileMessages(first).size(), 100u) << "queued lines are written before LogTo returns";
  // Still one above the baseline: the second file's thread has started and the first one's has
  // ended.
  EXPECT_EQ(threadCountSettledAt(baseline + 1), baseline + 1);
  Info("later");
  FlushAll();
  EXPECT_EQ(FileMessages(second), std::vector<std::string>{"later"});

  // The target "none" needs no writer thread, so the count falls back to the baseline.
  LogTo("none", "DEBUG");
  EXPECT_EQ(threadCountSettledAt(baseline), baseline);
}

TEST_F(LoggerTest, TargetCanChangeWhileOtherThreadsLog) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop, t] {
      const auto logger = NewPrefixLogger("busy");
      for (int i = 0; !stop.load(); ++i) logger.Info("thread %d line %d", t, i);
    });
  }
  std::vector<std::string> paths;
  for (int round = 0; round < 10; ++round) {
    paths.push_back(dir_.File("round" + std::to_string(round) + ".log"));
    // Alternating the level changes the minimum along with the target, while Info passes under
    // both settings.
    LogTo(paths.back(), round % 2 == 0 ? "DEBUG" : "INFO");
  }
  // Switched off while the threads are still logging, so this change is raced as well. It also
  // writes out the last file's queue, which is why the files can be read without a flush.
  LogTo("none", "DEBUG");
  stop = true;
  for (auto& thread : threads) thread.join();

  // Which file a line lands in depends on timing, and a file may be empty, so the check is only
  // that each line present is whole.
  for (const auto& path : paths) {
    for (const auto& message : FileMessages(path)) {
      EXPECT_TRUE(std::regex_match(message, std::regex(R"(\[busy\] thread \d line \d+)"))) << message;
    }
  }
}

}  // namespace
}  // namespace kelvo::log
