/*
 * Logs the client in to its account service and copies the answer into the Configuration. AuthRun
 * drives a loop in which each attempt, normally netAuth, encodes the tokens, signs a URL, posts it
 * through a new HTTP client and decodes the body with the BindJson overloads. An error value leads
 * to a wait and another attempt, while a decoded answer ends the loop whether it grants or
 * refuses. The announced client version is kept apart from the Configuration, behind a mutex.
 */
#include "client/auth.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/exit.hpp"
#include "kelvo/build_settings.hpp"
#include "log/logger.hpp"
#include "util/format.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/md5.hpp"

namespace kelvo::client {

// Found by the decoder through argument-dependent lookup, so they live in this namespace.
void BindJson(util::JsonObjectReader& reader, AuthTunnel& tunnel) {
  // These members belong to the TunnelConfiguration base, so a decoded tunnel is already in the
  // form the Configuration stores.
  reader.Field("Subdomain", tunnel.Subdomain)
      .Field("Hostname", tunnel.Hostname)
      .Field("Protocols", tunnel.Protocols)
      .Field("HttpAuth", tunnel.HttpAuth)
      .Field("RemotePort", tunnel.RemotePort)
      .Field("TunnelId", tunnel.TunnelId)
      .Field("Https", tunnel.Https);
}

void BindJson(util::JsonObjectReader& reader, AuthData& data) {
  reader.Field("ServerAddr", data.ServerAddr)
      .Field("InspectAddr", data.InspectAddr)
      .Field("UserId", data.UserId)
      .Field("UserLevel", data.UserLevel)
      .Field("UserExpire", data.UserExpire)
      .Field("Tunnels", data.Tunnels)
      .Field("ServerType", data.ServerType)
      .Field("Version", data.Version);
}

void BindJson(util::JsonObjectReader& reader, AuthRespon& respon) {
  reader.Field("success", respon.Success)
      .Field("errorCode", respon.ErrorCode)
      .Field("msg", respon.Msg)
      .Field("data", respon.Data);
}

namespace {

constexpr std::string_view kAuthPath = "/auth";
constexpr auto kSignatureLifetime = std::chrono::minutes(5);
constexpr auto kFirstWait = std::chrono::seconds(1);
constexpr auto kLongestWait = std::chrono::seconds(30);
// A log writer stuck on a full disk or pipe must not hold the login up.
constexpr auto kLogFlushLimit = std::chrono::milliseconds(1000);

// Function-local statics are built on first use, so neither the mutex nor the text depends on the
// initialisation order of other source files.
std::mutex& serverVersionMutex() {
  static std::mutex mu;
  return mu;
}

std::string& serverVersionText() {
  static std::string text;
  return text;
}

}  // namespace

AuthHttpClient getHttpClient(const Configuration& config) {
  return AuthHttpClient(config.HttpProxy);
}

// ---- URL, request and answer -----------------------------------------------------------------

std::string signedUrl(std::string_view host, std::string_view salt, std::string_view path,
                      std::chrono::system_clock::time_point now) {
  // Cut to whole seconds: a `now` of 1700000000.7 gives the expiry 1700000300.
  const auto expiry =
      std::chrono::floor<std::chrono::seconds>(now + kSignatureLifetime).time_since_epoch();
  const std::string expiryText = std::to_string(expiry.count());
  const std::string digest = util::Md5Hex(util::Sprintf("%s&%s&%s", salt, expiryText, path));
  // Characters 12 to 19 of the 32 hex digits, then the expiry in clear: 8 + 10 = 18 characters for
  // 1700000300. The digest covers the same expiry text, so both must come from one computed value.
  const std::string token = util::Sprintf("%s%s", digest.substr(12, 8), expiryText);
  return util::Sprintf("https://%s%s?_upt=%s", host, path, token);
}

std::string getOptUrl(std::string_view path, std::chrono::system_clock::time_point now) {
  return signedUrl(settings::kAuthHost, settings::kSignSalt, path, now);
}

std::string getOptUrl(std::string_view path) {
  return getOptUrl(path, std::chrono::system_clock::now());
}

std::string encodeAuthRequest(const AuthRequest& request) {
  util::JsonWriter json;
  json.BeginObject()
      .Key("Authtoken").String(request.Authtoken)
      .Key("Clienttoken").String(request.Clienttoken)
      .Key("Token").String(request.Token)
      .EndObject();
  return json.take();
}

std::expected<AuthRespon, util::Error> decodeAuthRespon(std::string_view body) {
  AuthRespon respon;
  // On an error the partly filled respon is dropped, so callers never see half an answer.
  if (auto error = util::DecodeJson(body, respon)) return std::unexpected(std::move(*error));
  return respon;
}

// ---- the login -------------------------------------------------------------------------------

std::expected<AuthRespon, util::Error> netAuth(const Configuration& config) {
  // The recovery point of the attempt: every failure, the platform's own included, is logged
  // (never with the tokens, which no failure text carries) and handed back wrapped.
  const auto fail = [](const util::Error& failure) {
    log::Error("认证服务器错误:%v", failure);
    return std::unexpected(util::Errorf("internal error: %v", failure));
  };
  try {
    const std::string body = encodeAuthRequest(
        {config.AuthToken, config.ClientToken, std::string(settings::kAppToken)});
    AuthHttpClient client = getHttpClient(config);
    // Signed anew on each attempt, because a URL kept across retries would pass its five-minute
    // expiry.
    const std::string url = getOptUrl(kAuthPath);
    auto response = client.Post(url,
                                {{"User-Agent", "Kelvo Client"},
                                 {"Content-Type", "application/json; charset=utf-8"}},
                                body);
    if (!response) return fail(response.error());
    auto respon = decodeAuthRespon(response->Body);
    if (!respon) return fail(respon.error());
    return std::move(*respon);
  } catch (const std::exception& e) {
    // Post rethrows what escaped its exchange; turning it into an error value here lets AuthRun
    // retry instead of unwinding.
    return fail(util::Error(e.what()));
  }
}

void AuthRun(Configuration& config) {
  AuthRun(config, {.attempt = netAuth,
                   .sleep = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }});
}

void AuthRun(Configuration& config, const AuthRunner& runner) {
  std::chrono::seconds wait = kFirstWait;
  auto answer = runner.attempt(config);
  while (!answer) {
    // The failure's log line comes first: with -log=stdout both share standard output, and the
    // log writer's thread may not have written it yet.
    log::Flush(kLogFlushLimit);
    std::fputs(util::Sprintf("连接认证服务器错误 %d 秒后重试...\n", wait.count()).c_str(), stdout);
    std::fflush(stdout);
    runner.sleep(wait);
    // Doubles up to the cap: after 16 the next value is min(32, 30) = 30, and it stays there.
    wait = std::min(2 * wait, kLongestWait);
    answer = runner.attempt(config);
  }

  AuthRespon& respon = *answer;
  // A refusal is a valid answer, so it is not retried, and it is handled before any of the
  // Configuration is overwritten.
  if (!respon.Success) {
    Exit(util::Sprintf("认证错误 请登录 %s 查看相关信息 : errorCode :%v Msg:%v \n",
                       settings::kWebSite, respon.ErrorCode, respon.Msg));
  }
  AuthData& data = respon.Data;
  config.ServerAddr = std::move(data.ServerAddr);
  config.InspectAddr = std::move(data.InspectAddr);
  config.UserId = data.UserId;
  config.UserLevel = data.UserLevel;
  config.UserExpire = data.UserExpire;
  // Cleared first so that an answer without tunnels leaves no earlier ones behind. An empty map in
  // the answer still gives an engaged, empty map, distinct from none.
  config.Tunnels.reset();
  if (data.Tunnels) {
    auto& tunnels = config.Tunnels.emplace();
    // The two maps hold different pointer types, so the entries are moved one by one, each pointer
    // converting to its base.
    for (auto& [name, tunnel] : *data.Tunnels) tunnels.emplace(name, std::move(tunnel));
  }
  config.ServerType = std::move(data.ServerType);
  SetServerVersion(std::move(data.Version));
}

std::string ServerVersion() {
  // The returned copy is made before the lock is released, so a concurrent SetServerVersion cannot
  // change the text midway.
  std::lock_guard lock(serverVersionMutex());
  return serverVersionText();
}

void SetServerVersion(std::string version) {
  std::lock_guard lock(serverVersionMutex());
  serverVersionText() = std::move(version);
}

}  // namespace kelvo::client
