// The command line: four text options with single-dash syntax, the commands "help" and "version".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "client/options.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// What the command line asks for, decided before anything is printed or the process ends.
struct CommandLine {
  enum class Action {
    Run,           // options applied; start-up goes on
    PrintHelp,     // "help": usage on standard error, status 0
    PrintVersion,  // "version": the version on standard output, status 0
    OptionError,   // the parser's complaint (empty for -h/-help), then the usage; status 2
    Failed,        // `error` ends start-up with status 1
  };
  Action action = Action::Run;
  std::string complaint;
  util::Error error;
};

// Parses `args` (without the program name) into `opts`.
CommandLine parseCommandLine(std::span<const std::string> args, Options& opts);

// The usage text, `program` being the name the program was invoked by.
std::string UsageText(std::string_view program);

// Parses the command line into `opts`; ends the process itself for help, version and option errors.
util::MaybeError ParseArgs(Options& opts, std::span<const std::string> args);

}  // namespace kelvo::client
