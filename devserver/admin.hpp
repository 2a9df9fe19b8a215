// The admin interface (plain HTTP on admin_listen) through which tests watch the server and
// switch faults: GET /state, POST /faults, POST /drop (see devserver/README.md).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "devserver/config.hpp"
#include "devserver/context_pool.hpp"
#include "devserver/faults.hpp"
#include "devserver/http_server.hpp"
#include "devserver/tunnel_server.hpp"
#include "log/logger.hpp"
#include "util/error.hpp"

namespace kelvo::devserver {

// The body of POST /faults: a JSON object naming the faults to set; every fault it does not
// name is off. An unknown name is an error, so that a misspelt fault never passes silently.
std::expected<FaultSet, util::Error> ParseFaults(std::string_view json);

// The faults that are on, in the form ParseFaults reads ("{}" when none is).
std::string FaultsJson(const FaultSet& faults);

class Admin {
 public:
  // `config`, `faults` and `tunnels` outlive the interface.
  Admin(ContextPool& pool, const Config& config, Faults& faults, TunnelServer& tunnels);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Binds admin_listen and starts serving.
  util::MaybeError Start();
  const std::string& Addr() const noexcept { return server_.Addr(); }

 private:
  HttpResponse answer(const HttpRequest& request, const std::string& peer);

  const Config& config_;
  Faults& faults_;
  TunnelServer& tunnels_;
  log::PrefixLogger logger_;
  HttpServer server_;
};

}  // namespace kelvo::devserver
