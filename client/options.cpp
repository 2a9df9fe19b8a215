#include "client/options.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "client/ini_file.hpp"
#include "util/format.hpp"
#include "util/url.hpp"

namespace kelvo::client {

namespace {

// The function-local static is built on first use, so it exists even for a call made during static
// initialisation.
std::string& programName() {
  static std::string name;
  return name;
}

std::optional<std::string> realGetenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

void SetProgramName(std::string name) { programName() = std::move(name); }

const std::string& ProgramName() { return programName(); }

std::string getPath() {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(ProgramName()).parent_path();
  // A bare name such as "client" has no parent, so the working directory stands in. From /home/u,
  // "." becomes "/home/u/." and normalises to "/home/u/"; the loop below strips the slash but
  // keeps a lone "/".
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return "";
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ConfigPath() {
  const std::string dir = getPath();
  return dir.empty() ? "config.ini" : dir + "/config.ini";
}

LoadedOptions LoadOptsFromFile(const OptionsSource& source) {
  LoadedOptions result;
  Options& opts = result.options;

  const std::string path = source.path.empty() ? ConfigPath() : source.path;
  const auto getenv = source.getenv ? source.getenv : realGetenv;

  auto file = IniFile::Load(path);
  if (!file) return result;  // missing or unreadable: defaults, and the environment is not read

  const auto take = [&](const char* key, std::string& field) {
    auto value = file->Get("default", key, getenv);
    if (value && !value->empty()) field = std::move(*value);
  };
  take("authtoken", opts.authtoken);
  take("clienttoken", opts.clienttoken);
  take("logto", opts.logto);
  take("loglevel", opts.loglevel);
  take("http_proxy", opts.httpProxy);
  std::string captureMemory;
  take("capture_memory", captureMemory);
  if (!captureMemory.empty()) {
    if (auto bytes = proto::ParseByteSize(captureMemory)) {
      opts.captureMemory = *bytes;
    } else {
      result.error = util::Errorf("capture_memory in %s: %v", path, bytes.error());
      return result;
    }
  }
  std::string maxWaiting;
  take("max_waiting_proxies", maxWaiting);
  if (!maxWaiting.empty()) {
    std::size_t value = 0;
    const auto [end, ec] =
        std::from_chars(maxWaiting.data(), maxWaiting.data() + maxWaiting.size(), value);
    if (ec != std::errc{} || end != maxWaiting.data() + maxWaiting.size() || value < 1) {
      result.error = util::Errorf("max_waiting_proxies must be a whole number from 1 up, not %q",
                                  maxWaiting);
      return result;
    }
    opts.maxWaitingProxies = value;
  }

  if (opts.httpProxy.empty()) {
    if (auto env = getenv("http_proxy")) opts.httpProxy = std::move(*env);
  }
  if (!opts.httpProxy.empty()) {
    auto url = util::ParseUrl(opts.httpProxy);
    if (!url) {
      result.error = util::RedactParseError(opts.httpProxy, url.error());
    } else if (url->scheme != "http" && url->scheme != "https") {
      result.error = util::Errorf("代理服务器只能是http://或者https://开头. 您设置的是 %v://", url->scheme);
    }
  }
  return result;
}

}  // namespace kelvo::client
