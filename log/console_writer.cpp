#include "log/console_writer.hpp"

#include <unistd.h>

#include "log/fd_output.hpp"
#include "log/safe_text.hpp"

namespace kelvo::log {

std::string FormatConsoleLine(const Record& record) {
  std::string line = "[";
  line += record.CreatedText("%m/%d/%y %H:%M:%S");
  line += "] [";
  line += Abbreviation(record.level);
  line += "] ";
  line += SafeLogText(record.message);
  line += '\n';
  return line;
}

std::unique_ptr<Writer> NewConsoleWriter() {
  // Straight to the descriptor: no stdio buffer can hold back the last lines before an exit.
  return std::make_unique<Writer>("ConsoleLogWriter", [](const Record& record) -> util::MaybeError {
    if (const int err = WriteAll(STDOUT_FILENO, FormatConsoleLine(record))) {
      return util::Error("write /dev/stdout: " + ErrnoText(err));
    }
    return std::nullopt;
  });
}

}  // namespace kelvo::log
