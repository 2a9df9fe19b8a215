#include "client/main.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <exception>
#include <string>
#include <vector>

#include "client/auth.hpp"
#include "client/cli.hpp"
#include "client/configuration.hpp"
#include "client/controller.hpp"
#include "client/exit.hpp"
#include "client/options.hpp"
#include "client/proxy_notice.hpp"
#include "log/logger.hpp"
#include "util/id.hpp"
#include "util/random.hpp"

namespace kelvo::client {

void Main(int argc, char** argv) {
  // A write to a connection the peer closed must be an error value, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Few arenas, so that memory freed after a burst of captures lies where malloc_trim reaches it
  // instead of in one arena per thread that once took part. Captured bodies (up to 256 KiB)
  // get pages of their own, given back as soon as they are freed: a fixed threshold keeps glibc
  // from raising it after the first such free and scattering bodies over the heap.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  SetProgramName(argc > 0 ? argv[0] : "kelvo");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto [opts, optsError] = LoadOptsFromFile();
  if (optsError) Exit(*optsError);
  if (auto err = ParseArgs(opts, args)) Exit(*err);

  log::LogTo(opts.logto, opts.loglevel);
  const char* environmentProxy = std::getenv("http_proxy");
  log::Info("%s", ProxyNotice(opts.httpProxy,
                              environmentProxy ? std::optional<std::string>(environmentProxy)
                                                : std::nullopt,
                              ConfigPath()));

  Configuration config;
  config.AuthToken = opts.authtoken;
  config.ClientToken = opts.clienttoken;
  config.HttpProxy = opts.httpProxy;
  config.CaptureMemory = opts.captureMemory;
  config.MaxWaitingProxies = opts.maxWaitingProxies;

  // Seeded before the login: its connection draws an id too, which would otherwise be the same
  // in every run on every device.
  auto seed = util::RandomSeed();
  if (!seed) Exit("Couldn't securely seed the random number generator!");
  util::SeedRandom(*seed);

  AuthRun(config);
  // The login's HTTP client and the host's trust store are gone now; hand their memory back
  // instead of keeping it for the whole run.
  malloc_trim(0);

  if (auto err = LoadConfiguration(config, opts)) Exit(*err);

  auto controller = NewController();
  try {
    controller->SetupModel(config);
  } catch (const std::exception& e) {
    // The embedded trust cannot be loaded: nothing can be verified, so nothing can run.
    Exit(e.what());
  }
  controller->Run(config);
}

}  // namespace kelvo::client
