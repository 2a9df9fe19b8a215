// The writer that puts log lines on standard output.
#pragma once

#include <memory>
#include <string>

#include "log/record.hpp"
#include "log/writer.hpp"

namespace kelvo::log {

// "[01/02/06 15:04:05] [INFO] message" and a line end.
std::string FormatConsoleLine(const Record& record);

std::unique_ptr<Writer> NewConsoleWriter();

}  // namespace kelvo::log
