// The account service: POST /auth over HTTPS on auth_listen. It checks the URL's signature, the
// application token and the account's tokens, and answers with what the client needs to reach
// the tunnel server (see devserver/README.md for the answers and their codes).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "conn/tls_config.hpp"
#include "devserver/config.hpp"
#include "devserver/context_pool.hpp"
#include "devserver/faults.hpp"
#include "devserver/http_server.hpp"
#include "log/logger.hpp"
#include "util/error.hpp"

namespace kelvo::devserver {

class AccountApi {
 public:
  // `config` and `faults` outlive the service. `tunnelAddr` is the tunnel server's bound
  // address, announced when the configuration names no server_addr. `tls` holds the server
  // certificate chain and key.
  AccountApi(ContextPool& pool, const Config& config, Faults& faults,
             std::string tunnelAddr, std::shared_ptr<const conn::TlsConfig> tls);
  AccountApi(const AccountApi&) = delete;
  AccountApi& operator=(const AccountApi&) = delete;

  // Binds auth_listen and starts serving.
  util::MaybeError Start();
  // The bound address, "127.0.0.1:port".
  const std::string& Addr() const noexcept { return server_.Addr(); }

 private:
  // A refused login: the code and message the client sees, and the reason for the log.
  struct Refusal {
    int code = 0;
    std::string msg;
    std::string reason;
  };

  HttpResponse answer(const HttpRequest& request, const std::string& peer) const;
  HttpResponse answerAuth(const HttpRequest& request, const std::string& peer) const;
  // The checks of /auth in order: signature, body, the refuse_login fault, application token,
  // account.
  std::expected<const Account*, Refusal> login(const HttpRequest& request) const;
  std::string successBody(const Account& account) const;

  const Config& config_;
  Faults& faults_;
  const std::string serverAddr_;
  const std::string appToken_;
  const std::string signSalt_;
  // A stable number per tunnel: its place among all tunnels of the configuration, from 1.
  std::map<const TunnelSpec*, std::uint32_t> tunnelIds_;
  log::PrefixLogger logger_;
  HttpServer server_;
};

}  // namespace kelvo::devserver
