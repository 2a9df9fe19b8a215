#include "client/exit.hpp"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <string>

#include "log/logger.hpp"

namespace kelvo::client {

namespace {

void writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // nobody left to tell
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The last log lines (a crash report, a refusal) matter most, and they come before the exit's
// own message; waiting for them must not hang the exit.
[[noreturn]] void finish(int status, const std::string& message) {
  log::Flush(std::chrono::milliseconds(1000));
  std::fflush(stdout);
  std::fflush(stderr);
  writeAll(STDOUT_FILENO, message);
  ::_exit(status);
}

}  // namespace

void ExitProcess(int status) { finish(status, ""); }

void Exit(const util::FmtArg& value) { finish(1, util::ToText(value) + "\n"); }

}  // namespace kelvo::client
