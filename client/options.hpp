// The start-up options: config.ini beside the executable, then the command line.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proto/capture_budget.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// The proxy connections that may wait for StartProxy at once, unless config.ini says otherwise.
inline constexpr std::size_t kDefaultMaxWaitingProxies = 256;

struct Options {
  std::string logto = "none";
  std::string loglevel = "DEBUG";
  std::string authtoken;
  std::string clienttoken;
  std::string command;
  std::string httpProxy;
  // config.ini's capture_memory: what captured HTTP transactions may hold at once, the
  // inspector's store included.
  std::size_t captureMemory = proto::kDefaultCaptureBudget;
  std::size_t maxWaitingProxies = kDefaultMaxWaitingProxies;  // key max_waiting_proxies
  std::vector<std::string> args;
};

// Where the options file and the environment come from; the defaults are the real ones.
struct OptionsSource {
  std::string path;  // empty: ConfigPath()
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// Reads config.ini (a missing or unreadable file leaves the defaults and skips the environment).
// On a bad http_proxy or capture_memory the options are returned together with the error, and
// start-up stops on it.
struct LoadedOptions {
  Options options;
  util::MaybeError error;
};
LoadedOptions LoadOptsFromFile(const OptionsSource& source = {});

// The absolute directory of the name the program was invoked by, or "" if that fails.
std::string getPath();

// The options file: getPath() joined with "config.ini" (the bare name when getPath() is empty).
std::string ConfigPath();

// argv[0] as invoked; set once by Main before anything reads it.
void SetProgramName(std::string name);
const std::string& ProgramName();

}  // namespace kelvo::client
