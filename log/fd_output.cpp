#include "log/fd_output.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace kelvo::log {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void ReportToStderr(std::string_view text) {
  std::string line(text);
  // Some error texts already end the line; the report stays one line either way.
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

}  // namespace kelvo::log
