// The writer that appends log lines to a file, which it starts fresh by moving an existing one
// aside to PATH.001 .. PATH.999.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "log/record.hpp"
#include "log/writer.hpp"
#include "util/error.hpp"

namespace kelvo::log {

// "[2006/01/02 15:04:05 MST] [INFO] (source) message" and a line end.
std::string FormatFileLine(const Record& record);

// Moves an existing file aside and opens PATH for appending (created with mode 0660 less the
// umask). The error is the whole line for standard error: FileLogWriter("PATH"): reason.
std::expected<std::unique_ptr<Writer>, util::Error> NewFileWriter(const std::string& path);

}  // namespace kelvo::log
