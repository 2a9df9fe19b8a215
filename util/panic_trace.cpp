/*
 * Assembles the crash report around a stack text; the overload without one captures the stack at
 * the call, so frames of the reporting code can appear in it.
 */
#include "util/panic_trace.hpp"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include "kelvo/build_settings.hpp"

namespace kelvo::util {

std::string CurrentStack() { return boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }

std::string MakePanicTrace(const FmtArg& value, std::string_view stack) {
  // Keeps the beginning and cuts by bytes, so the last line may end midway.
  if (stack.size() > kPanicStackLimit) stack = stack.substr(0, kPanicStackLimit);
  std::string out = "panic: " + ToText(value) + "\n\n";
  out += stack;
  out += "\n\nOh noes! kelvo crashed!\n\n";
  out += "Please submit the stack trace and any relevant information to:\n";
  out += settings::kWebSite;
  return out;
}

std::string MakePanicTrace(const FmtArg& value) { return MakePanicTrace(value, CurrentStack()); }

}  // namespace kelvo::util
