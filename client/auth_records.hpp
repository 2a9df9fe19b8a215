// The records of the account login: the request the client sends to /auth and the answer it
// decodes, both with the exact keys the account service speaks.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The request body as JSON, byte for byte.
std::string encodeAuthRequest(const AuthRequest& request);

// Decodes an answer into a fresh AuthRespon by the platform's JSON rules.
std::expected<AuthRespon, util::Error> decodeAuthRespon(std::string_view body);

}  // namespace kelvo::client
