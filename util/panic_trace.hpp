// The crash report shown and logged when a task fails.
#pragma once

#include <string>
#include <string_view>

#include "util/format.hpp"

namespace kelvo::util {

inline constexpr std::size_t kPanicStackLimit = 4096;

// "panic: <value>", the calling thread's stack (at most 4096 bytes) and where to report it.
std::string MakePanicTrace(const FmtArg& value);

// The same report around a stack text the caller already has (captured where the failure arose).
std::string MakePanicTrace(const FmtArg& value, std::string_view stack);

// The calling thread's stack as text.
std::string CurrentStack();

}  // namespace kelvo::util
