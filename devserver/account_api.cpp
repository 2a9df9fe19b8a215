/*
 * Answers the login requests of tunnel clients. The HTTP server's callback enters answer(), which
 * routes on method and path; answerAuth() runs the checks of login() and turns the outcome into
 * JSON, either a refusal or the account's data from successBody(). A refused login is still HTTP
 * 200, with a code in the body telling the client why; a 404 is for other paths and methods. The
 * handlers change no member.
 */
#include "devserver/account_api.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "devserver/signature.hpp"
#include "kelvo/build_settings.hpp"
#include "util/format.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace kelvo::devserver {

namespace http = boost::beast::http;

namespace {

// Serves both as the route and as the path handed to the signature check, so the two cannot drift
// apart.
constexpr std::string_view kAuthPath = "/auth";

struct AuthRequest {
  static constexpr std::string_view kName = "AuthRequest";
  std::string Authtoken;
  std::string Clienttoken;
  std::string Token;
};

void BindJson(util::JsonObjectReader& reader, AuthRequest& request) {
  reader.Field("Authtoken", request.Authtoken)
      .Field("Clienttoken", request.Clienttoken)
      .Field("Token", request.Token);
}

std::string orDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The value of the first `name` parameter of a raw query ("a=1&b=2"), taken as written.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  // For "_upt" in "a=1&_upt=x" the pair "a=1" does not match and four characters go, then "_upt=x"
  // gives "x". The result points into `query`, so it is good only as long as the request's target.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Without a '=' the whole pair is the name: "_upt" alone counts as present with an empty
    // value, while nullopt means that the name is absent.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HttpResponse notFound(const HttpRequest& request) {
  HttpResponse response(http::status::not_found, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "404 page not found\n";
  return response;
}

}  // namespace

// server_ is declared last, so the members its callback reaches through `this` are built before it
// and destroyed after it. The ids are filled in once server_ exists, which is early enough because
// serving begins in Start().
AccountApi::AccountApi(ContextPool& pool, const Config& config, Faults& faults,
                       std::string tunnelAddr, std::shared_ptr<const conn::TlsConfig> tls)
    : config_(config),
      faults_(faults),
      serverAddr_(config.serverAddr.empty() ? std::move(tunnelAddr) : config.serverAddr),
      appToken_(orDefault(config.appToken, settings::kAppToken)),
      signSalt_(orDefault(config.signSalt, settings::kSignSalt)),
      logger_(log::NewPrefixLogger("auth")),
      server_(pool, "auth", tls->context,
              [this](const HttpRequest& request, const std::string& peer) {
                return answer(request, peer);
              }) {
  // Accounts with two and three tunnels get the ids 1 to 2 and 3 to 5, tls tunnels included. The
  // keys are addresses inside config_, so the account and tunnel lists must not change or move
  // while the service lives.
  std::uint32_t nextId = 1;
  for (const Account& account : config_.accounts) {
    for (const TunnelSpec& tunnel : account.tunnels) tunnelIds_[&tunnel] = nextId++;
  }
}

util::MaybeError AccountApi::Start() { return server_.Listen(config_.authListen); }

HttpResponse AccountApi::answer(const HttpRequest& request, const std::string& peer) const {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method() == http::verb::post && path == kAuthPath) {
    return answerAuth(request, peer);
  }
  const std::string_view method = request.method_string();
  logger_.Info("%s %s %s: not found", peer, method, target);
  return notFound(request);
}

// The first check that fails decides the answer. On success the pointer must lead into
// config_.accounts, since successBody() looks the tunnels up by address.
std::expected<const Account*, AccountApi::Refusal> AccountApi::login(
    const HttpRequest& request) const {
  const std::string_view target = request.target();
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const auto upt = queryValue(query, "_upt");
  // A missing and a wrong signature look the same to the client; the third value, which tells them
  // apart, goes to the log only.
  if (!upt) return std::unexpected(Refusal{3, "bad or expired signature", "no _upt parameter"});
  if (auto error = CheckSignature(signSalt_, kAuthPath, *upt, std::chrono::system_clock::now())) {
    return std::unexpected(Refusal{3, "bad or expired signature", error->Message()});
  }
  AuthRequest body;
  if (auto error = util::DecodeJson(request.body(), body)) {
    return std::unexpected(Refusal{4, "bad request body", error->Message()});
  }
  // The fault refuses every well-formed login, whatever its tokens.
  if (auto fault = faults_.Get().refuseLogin) {
    return std::unexpected(Refusal{fault->code, fault->msg, "the refuse_login fault is set"});
  }
  if (body.Token != appToken_) {
    return std::unexpected(Refusal{2, "bad application token", "wrong Token"});
  }
  const Account* account = config_.FindAccount(body.Authtoken, body.Clienttoken);
  if (account == nullptr) {
    return std::unexpected(Refusal{1, "unknown token", "no account has these tokens"});
  }
  return account;
}

HttpResponse AccountApi::answerAuth(const HttpRequest& request, const std::string& peer) const {
  const auto account = login(request);
  if (!account) {
    const Refusal& refusal = account.error();
    logger_.Info("%s POST /auth: refused with code %d: %s", peer, refusal.code, refusal.reason);
    util::JsonWriter json;
    json.BeginObject()
        .Key("success").Bool(false)
        .Key("errorCode").Int(refusal.code)
        .Key("msg").String(refusal.msg)
        .EndObject();
    return JsonResponse(request, http::status::ok, json.take());
  }
  logger_.Info("%s POST /auth: login of user %d", peer, (*account)->userId);
  return JsonResponse(request, http::status::ok, successBody(**account));
}

std::string AccountApi::successBody(const Account& account) const {
  util::JsonWriter json;
  json.BeginObject()
      .Key("success").Bool(true)
      .Key("errorCode").Int(0)
      .Key("msg").String("")
      .Key("data").BeginObject()
      .Key("ServerAddr").String(serverAddr_)
      .Key("InspectAddr").String(config_.inspectAddr)
      .Key("UserId").Uint(account.userId)
      .Key("UserLevel").Uint(account.userLevel)
      .Key("UserExpire").Int(account.userExpire)
      .Key("Tunnels").BeginObject();
  // By name, as a map is written; tls tunnels exist on the wire only (the client's list of
  // protocols has no tls).
  std::map<std::string_view, const TunnelSpec*> byName;
  // emplace keeps the first of several tunnels with one name. The keys are views of the names in
  // the account, which outlives this map.
  for (const TunnelSpec& tunnel : account.tunnels) {
    if (tunnel.protocol != "tls") byName.emplace(tunnel.name, &tunnel);
  }
  for (const auto& [name, tunnel] : byName) {
    // Protocols gets a single member, the tunnel's protocol with its local address as the value.
    // at() throws for a tunnel the constructor did not number, such as one in a copied Account.
    json.Key(name).BeginObject()
        .Key("Subdomain").String(tunnel->subdomain)
        .Key("Hostname").String("")
        .Key("Protocols").BeginObject().Key(tunnel->protocol).String(tunnel->local).EndObject()
        .Key("HttpAuth").String("")
        .Key("RemotePort").Uint(tunnel->remotePort)
        .Key("TunnelId").Uint(tunnelIds_.at(tunnel))
        .Key("Https").Bool(tunnel->protocol == "https")
        .EndObject();
  }
  json.EndObject()
      .Key("ServerType").String(account.serverType)
      .Key("Version").String(config_.version)
      .EndObject()
      .EndObject();
  return json.take();
}

}  // namespace kelvo::devserver
