#include "client/auth.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/auth_url.hpp"
#include "client/exit.hpp"
#include "client/server_version.hpp"
#include "kelvo/build_settings.hpp"
#include "log/logger.hpp"
#include "util/format.hpp"

namespace kelvo::client {

namespace {

constexpr std::string_view kAuthPath = "/auth";
constexpr auto kFirstWait = std::chrono::seconds(1);
constexpr auto kLongestWait = std::chrono::seconds(30);
// A log writer stuck on a full disk or pipe must not hold the login up.
constexpr auto kLogFlushLimit = std::chrono::milliseconds(1000);

}  // namespace

AuthHttpClient getHttpClient(const Configuration& config) {
  return AuthHttpClient(config.HttpProxy);
}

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

}  // namespace kelvo::client
