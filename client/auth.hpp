// The account login: a signed HTTPS POST of the user's tokens to the account service's /auth,
// retried until the service answers. The answer names the tunnel server, the inspector address
// and the account's tunnels, which go into the Configuration before LoadConfiguration completes it.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "client/auth_http_client.hpp"
#include "client/auth_records.hpp"
#include "client/configuration.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// Logs in, retrying with waits of 1, 2, 4, 8, 16 and then 30 seconds until the service answers,
// and fills in the Configuration. A refusal ends the process (status 1).
void AuthRun(Configuration& config);

// The two parts of AuthRun that tests replace.
struct AuthRunner {
  std::function<std::expected<AuthRespon, util::Error>(const Configuration&)> attempt;
  std::function<void(std::chrono::seconds)> sleep;
};
void AuthRun(Configuration& config, const AuthRunner& runner);

// One attempt: one HTTP exchange. A failure is logged at error level and returned as
// "internal error: <failure>".
std::expected<AuthRespon, util::Error> netAuth(const Configuration& config);

// The client of one attempt, with the time-outs, the TLS check and the proxy of `config`.
AuthHttpClient getHttpClient(const Configuration& config);

}  // namespace kelvo::client
