// Whole writes to a file descriptor, and system error texts in the form users see elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::log {

// Writes all of `data`, retrying short writes and interruptions. 0, or the errno of the failure.
int WriteAll(int fd, std::string_view data);

// The system's text for `err` with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int err);

// One line on standard error; nobody is told when even that fails.
void ReportToStderr(std::string_view text);

}  // namespace kelvo::log
