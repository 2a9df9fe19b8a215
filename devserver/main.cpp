// kelvo-devserver [-config FILE]: the local account service and tunnel server.
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conn/tls_config.hpp"
#include "devserver/account_api.hpp"
#include "devserver/admin.hpp"
#include "devserver/config.hpp"
#include "devserver/context_pool.hpp"
#include "devserver/faults.hpp"
#include "devserver/tunnel_server.hpp"
#include "kelvo/build_settings.hpp"
#include "log/logger.hpp"
#include "util/format.hpp"
#include "util/id.hpp"
#include "util/json_writer.hpp"
#include "util/random.hpp"

namespace kelvo::devserver {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUsage = "usage: kelvo-devserver [-config FILE]\n";
constexpr std::string_view kDefaultConfig = "devserver/example-config.json";

// Exit statuses: 2 for a bad command line or configuration (as Go's flag package does), 1 for a
// server that cannot start.
constexpr int kBadSetup = 2;
constexpr int kStartFailed = 1;

void printError(std::string_view text) {
  std::fprintf(stderr, "kelvo-devserver: %.*s\n", static_cast<int>(text.size()), text.data());
}

// The configuration path, or the exit status when there is nothing to run.
std::expected<std::string, int> parseArgs(int argc, char** argv) {
  std::string path(kDefaultConfig);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage.data(), stdout);
      return std::unexpected(0);
    }
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg == "-config") {
      if (i + 1 == argc) {
        printError("-config needs a file name");
        return std::unexpected(kBadSetup);
      }
      path = argv[++i];
    } else if (arg.starts_with("-config=")) {
      path = arg.substr(std::string_view("-config=").size());
    } else {
      printError(util::Sprintf("bad argument %q", argv[i]));
      std::fputs(kUsage.data(), stderr);
      return std::unexpected(kBadSetup);
    }
  }
  return path;
}

// The server side of TLS for the tunnel listener, public HTTPS and the account API.
std::expected<std::shared_ptr<const conn::TlsConfig>, util::Error> serverTls(
    const Config& config) {
  std::string cert = config.cert;
  std::string key = config.key;
  if (cert.empty() != key.empty()) return std::unexpected(util::Error("give both cert and key, or neither"));
  if (cert.empty()) {
    const std::string_view dir = settings::kLocalCaDir;
    if (dir.empty()) {
      return std::unexpected(
          util::Error("this build has no local CA: set cert and key in the configuration"));
    }
    cert = std::string(dir) + "/server-chain.crt";
    key = std::string(dir) + "/server.key";
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  conn::SetOwnTlsSettings(context->native_handle());
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert, ec);
  if (ec) return std::unexpected(util::Errorf("certificate chain %s: %s", cert, ec.message()));
  context->use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(util::Errorf("private key %s: %s", key, ec.message()));
  return std::make_shared<const conn::TlsConfig>(conn::TlsConfig{context, "", nullptr});
}

std::string readyLine(const AccountApi& api, const TunnelServer& tunnels,
                      const Admin& admin) {
  util::JsonWriter json;
  json.BeginObject()
      .Key("auth").String(api.Addr())
      .Key("tunnel").String(tunnels.TunnelAddr())
      .Key("admin").String(admin.Addr())
      .Key("http").String(tunnels.HttpAddr())
      .Key("https").String(tunnels.HttpsAddr())
      .Key("tunnels").BeginObject();
  for (const auto& [name, url] : tunnels.PublicUrls()) json.Key(name).String(url);
  json.EndObject().EndObject();
  return "devserver ready " + json.take() + "\n";
}

int serve(const Config& config) {
  auto tls = serverTls(config);
  if (!tls) {
    printError(tls.error().Message());
    return kBadSetup;
  }
  // Declared first: what the servers leave in the contexts is destroyed after them.
  ContextPool pool(static_cast<unsigned>(config.threads));
  Faults faults;

  // The tunnel server first: its bound address is what /auth announces.
  TunnelServer tunnels(pool, config, faults, *tls);
  if (auto error = tunnels.Start()) {
    printError(error->Message());
    return kStartFailed;
  }
  AccountApi api(pool, config, faults, tunnels.TunnelAddr(), *tls);
  if (auto error = api.Start()) {
    printError(error->Message());
    return kStartFailed;
  }
  Admin admin(pool, config, faults, tunnels);
  if (auto error = admin.Start()) {
    printError(error->Message());
    return kStartFailed;
  }

  asio::signal_set signals(pool.First(), SIGINT, SIGTERM);
  signals.async_wait([&pool](const boost::system::error_code& ec, int signalNumber) {
    if (ec) return;
    log::Info("devserver stopping on signal %d", signalNumber);
    pool.Stop();
  });

  // The log lines of the start come first; then the one line a test waits for.
  log::Flush(std::chrono::seconds(1));
  const std::string ready = readyLine(api, tunnels, admin);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);

  pool.Run();
  log::Info("devserver stopped");
  log::Flush(std::chrono::seconds(2));
  return 0;
}

int run(int argc, char** argv) {
  // A write to a peer that went away must be an error value, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto path = parseArgs(argc, argv);
  if (!path) return path.error();
  const auto config = LoadConfig(*path);
  if (!config) {
    printError(config.error().Message());
    return kBadSetup;
  }
  log::LogTo("stdout", "INFO");
  // Client ids and connection ids must differ from one run to the next: a client that reconnects
  // after a restart sends its old id back.
  if (const auto seed = util::RandomSeed()) util::SeedRandom(*seed);
  return serve(*config);
}

}  // namespace
}  // namespace kelvo::devserver

int main(int argc, char** argv) { return kelvo::devserver::run(argc, argv); }
