/*
 * Checks what happens when a log target is a file: whatever already sits at the path is first
 * renamed to the lowest free three-digit number, then a fresh file is opened. When either step
 * fails, the reason goes to stderr and log calls carry on without a file. The tests go through
 * LogTo, log a little and call FlushAll before reading anything back, since lines are queued
 * first. The last test calls NewFileWriter directly to look at the error it returns.
 */
#include "log/file_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.hpp"
#include "tests/log/test_support.hpp"

namespace kelvo::log {
namespace {

using testing::CapturedFd;
using testing::FileMessages;
using testing::LogTest;
using testing::ReadFile;
using testing::WriteFile;

using FileWriterTest = LogTest;

std::string numbered(const std::string& path, int number) {
  char suffix[8];
  // Pads to three digits, so 1 gives ".001" and 999 gives ".999".
  std::snprintf(suffix, sizeof suffix, ".%03d", number);
  return path + suffix;
}

TEST_F(FileWriterTest, EachStartMovesThePreviousFileToTheNextNumber) {
  const std::string path = dir_.File("kelvo.log");
  // The second run moves "first" to .001; the third finds .001 taken and moves "second" to .002. A
  // higher number is therefore a newer file here.
  for (const char* run : {"first", "second", "third"}) {
    LogTo(path, "DEBUG");
    Info(run);
  }
  FlushAll();

  EXPECT_EQ(FileMessages(numbered(path, 1)), std::vector<std::string>{"first"});
  EXPECT_EQ(FileMessages(numbered(path, 2)), std::vector<std::string>{"second"});
  EXPECT_EQ(FileMessages(path), std::vector<std::string>{"third"});
  EXPECT_FALSE(std::filesystem::exists(numbered(path, 3)));
}

TEST_F(FileWriterTest, RotationFillsTheFirstGap) {
  const std::string path = dir_.File("kelvo.log");
  WriteFile(path, "current\n");
  WriteFile(numbered(path, 1), "one\n");
  WriteFile(numbered(path, 3), "three\n");

  LogTo(path, "DEBUG");
  Info("fresh");
  FlushAll();

  EXPECT_EQ(ReadFile(numbered(path, 1)), "one\n");
  EXPECT_EQ(ReadFile(numbered(path, 2)), "current\n");
  EXPECT_EQ(ReadFile(numbered(path, 3)), "three\n");
  EXPECT_EQ(FileMessages(path), std::vector<std::string>{"fresh"});
}

TEST_F(FileWriterTest, ADanglingLinkIsMovedAsideNotFollowed) {
  const std::string path = dir_.File("kelvo.log");
  // A check that follows links would call this path absent, and a plain creating open would then
  // make "nowhere" through the link.
  std::filesystem::create_symlink(dir_.File("nowhere"), path);

  LogTo(path, "DEBUG");
  Info("fresh");
  FlushAll();

  EXPECT_TRUE(std::filesystem::is_symlink(numbered(path, 1)));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("nowhere")));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(FileMessages(path), std::vector<std::string>{"fresh"});
}

TEST_F(FileWriterTest, NewFileIsCreatedForOwnerAndGroupLessTheUmask) {
  // The mask takes group write and all access for others, so 0660 becomes 0640. It is
  // process-wide, hence restored straight after LogTo, which must have created the file by then.
  const mode_t umaskBefore = ::umask(0027);
  const std::string path = dir_.File("kelvo.log");
  LogTo(path, "DEBUG");
  ::umask(umaskBefore);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileWriterTest, AllNumbersTakenReportsOnStderrAndLeavesTheFileAlone) {
  const std::string path = dir_.File("kelvo.log");
  WriteFile(path, "old\n");
  // Empty files are enough, because a number counts as taken once its name exists.
  for (int n = 1; n <= 999; ++n) WriteFile(numbered(path, n), "");

  CapturedFd err(STDERR_FILENO);
  LogTo(path, "DEBUG");
  EXPECT_EQ(Error("lost %d", 1).Message(), "lost 1");
  FlushAll();

  EXPECT_EQ(err.Text(), "FileLogWriter(\"" + path +
                            "\"): Rotate: Cannot find free log number to rename " + path + "\n");
  EXPECT_EQ(ReadFile(path), "old\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1000"));
}

TEST_F(FileWriterTest, UnopenablePathReportsOnStderrAndTheProgramGoesOn) {
  const std::string path = dir_.File("missing/kelvo.log");

  CapturedFd err(STDERR_FILENO);
  LogTo(path, "DEBUG");
  Info("dropped");
  EXPECT_EQ(Error("still %s", "here").Message(), "still here");
  FlushAll();
  EXPECT_EQ(err.Text(),
            "FileLogWriter(\"" + path + "\"): open " + path + ": no such file or directory\n");

  // A later target works as usual.
  const std::string good = dir_.File("kelvo.log");
  LogTo(good, "DEBUG");
  Info("written");
  FlushAll();
  EXPECT_EQ(FileMessages(good), std::vector<std::string>{"written"});
}

TEST(FileWriterName, QuotesThePathWithEscapes) {
  testing::TempDir dir;
  const std::string path = dir.File("no\"such\tdir/x.log");
  const auto opened = NewFileWriter(path);
  // The parent directory does not exist, so opening fails and the error carries the quoted name.
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Message().starts_with(
      "FileLogWriter(\"" + dir.File("no\\\"such\\tdir/x.log") + "\"): open "))
      << opened.error().Message();
}

}  // namespace
}  // namespace kelvo::log
