// Helpers of the log tests: a temporary directory, a captured file descriptor, file lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.hpp"

namespace kelvo::log::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sends a descriptor (1 or 2) to a temporary file while it lives.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    std::FILE* file = std::tmpfile();
    if (saved_ < 0 || file == nullptr) std::abort();
    file_ = file;
    ::dup2(::fileno(file_), fd_);
  }
  ~CapturedFd() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  std::string Text() const {
    std::fflush(nullptr);
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One line of a log file: [date time zone] [LEVL] (source) message
struct FileLine {
  std::string abbreviation;
  std::string source;
  std::string message;
};

inline std::optional<FileLine> ParseFileLine(const std::string& line) {
  static const std::regex layout(
      R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S+\] \[([A-Z]{4})\] \(([^()]*)\) (.*))");
  std::smatch m;
  if (!std::regex_match(line, m, layout)) return std::nullopt;
  return FileLine{m[1], m[2], m[3]};
}

// The messages of a log file; a line of another layout fails the test.
inline std::vector<std::string> FileMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const auto& line : ReadLines(path)) {
    const auto parsed = ParseFileLine(line);
    EXPECT_TRUE(parsed) << "not a log line: " << line;
    if (parsed) messages.push_back(parsed->message);
  }
  return messages;
}

// Every test starts and ends with logging switched off, in a directory of its own.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { LogTo("none", ""); }
  void TearDown() override { LogTo("none", ""); }

  // Waits long enough for any queue on a loaded machine; it returns as soon as the lines are out.
  static void FlushAll() { Flush(std::chrono::seconds(30)); }

  TempDir dir_;
};

}  // namespace kelvo::log::testing
