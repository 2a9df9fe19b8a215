// The account login: a signed HTTPS POST of the user's tokens to the account service's /auth,
// retried until the service answers. The answer names the tunnel server, the inspector address
// and the account's tunnels, which go into the Configuration before LoadConfiguration completes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/auth_http_client.hpp"
#include "client/configuration.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// The request body; encoded with exactly these keys, in this order.
struct AuthRequest {
  std::string Authtoken;
  std::string Clienttoken;
  std::string Token;  // the application token
};

// A tunnel of the answer: a TunnelConfiguration under the name the decoder's errors give it.
// It adds no members, so the pointers convert to the Configuration's without a copy.
struct AuthTunnel : TunnelConfiguration {
  static constexpr std::string_view kName = "TunnelConfiguration";
};

struct AuthData {
  static constexpr std::string_view kName = "AuthData";
  std::string ServerAddr;
  std::string InspectAddr;
  std::uint32_t UserId = 0;
  std::uint8_t UserLevel = 0;
  std::int64_t UserExpire = 0;
  std::optional<std::map<std::string, std::shared_ptr<AuthTunnel>>> Tunnels;
  std::string ServerType;
  std::string Version;  // the newest client version
};

struct AuthRespon {
  static constexpr std::string_view kName = "AuthRespon";
  bool Success = false;
  std::int64_t ErrorCode = 0;
  std::string Msg;
  AuthData Data;
};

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

// The signed URL of an account API path: https://<auth host><path>?_upt=<8 hex digits><expiry>,
// the expiry being `now` plus 5 minutes in Unix seconds.
std::string getOptUrl(std::string_view path);
std::string getOptUrl(std::string_view path, std::chrono::system_clock::time_point now);

// getOptUrl with the host and the salt given, for the tests of the signature.
std::string signedUrl(std::string_view host, std::string_view salt, std::string_view path,
                      std::chrono::system_clock::time_point now);

// The request body as JSON, byte for byte.
std::string encodeAuthRequest(const AuthRequest& request);

// Decodes an answer into a fresh AuthRespon by the platform's JSON rules.
std::expected<AuthRespon, util::Error> decodeAuthRespon(std::string_view body);

// The newest client version that the account service announced; empty until a login succeeded.
// Safe to call from any thread.
std::string ServerVersion();
void SetServerVersion(std::string version);

}  // namespace kelvo::client
