// Ending the process. Worker threads may still be running, so the process ends with _exit after
// flushing what must reach the user, never through static destructors racing those threads.
#pragma once

#include "util/format.hpp"

namespace kelvo::client {

// Writes the value in its default text form and a line feed to standard output; status 1.
[[noreturn]] void Exit(const util::FmtArg& value);

// Flushes the log writers (briefly) and standard streams, then ends with `status`.
[[noreturn]] void ExitProcess(int status);

}  // namespace kelvo::client
