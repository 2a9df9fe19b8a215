/*
 * Turns HTTP requests into actions on the tunnel server and on the shared fault set. answer()
 * routes on method and path: one route reports clients and faults, one replaces the fault set, one
 * drops the control connections. A posted set is read by ParseFaults(), stored in Faults and
 * written back by FaultsJson(). The fault names stand in the table, the JSON binding and the
 * writer, and these three have to agree.
 */
#include "devserver/admin.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "util/format.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace kelvo::devserver {

namespace http = boost::beast::http;

namespace {

// ParseFaults() refuses a name that is not in this table, even if the binding below knows it. The
// size is written out: with one name fewer and the 9 unchanged, the last element would be an empty
// name and the key "" would pass.
constexpr std::array<std::string_view, 9> kFaultNames = {
    "refuse_login",     "auth_error",         "no_pong",
    "tunnel_elsewhere", "unknown_protocol",   "malformed_frame",
    "oversized_frame",  "close_before_start", "refuse_proxy",
};

struct RefusalRecord {
  static constexpr std::string_view kName = "refuse_login";
  int code = 0;
  std::string msg;
};

void BindJson(util::JsonObjectReader& reader, RefusalRecord& record) {
  reader.Field("code", record.code).Field("msg", record.msg);
}

// refuse_login is an object of its own and is decoded apart from the rest, which go straight into
// `set`. ParseFaults() puts the two together; until then set.refuseLogin is unset.
struct FaultsRecord {
  static constexpr std::string_view kName = "faults";
  std::optional<RefusalRecord> refuseLogin;
  FaultSet set;
};

void BindJson(util::JsonObjectReader& reader, FaultsRecord& record) {
  FaultSet& set = record.set;
  reader.Field("refuse_login", record.refuseLogin)
      .Field("auth_error", set.authError)
      .Field("no_pong", set.noPong)
      .Field("tunnel_elsewhere", set.tunnelElsewhere)
      .Field("unknown_protocol", set.unknownProtocol)
      .Field("malformed_frame", set.malformedFrame)
      .Field("oversized_frame", set.oversizedFrame)
      .Field("close_before_start", set.closeBeforeStart)
      .Field("refuse_proxy", set.refuseProxy);
}

HttpResponse errorResponse(const HttpRequest& request, http::status status, std::string_view text) {
  util::JsonWriter json;
  json.BeginObject().Key("error").String(text).EndObject();
  return JsonResponse(request, status, json.take());
}

}  // namespace

std::expected<FaultSet, util::Error> ParseFaults(std::string_view json) {
  auto value = util::ParseJson(json);
  if (!value) return std::unexpected(value.error());
  if (value->kind != util::JsonValue::Kind::Object) {
    return std::unexpected(util::Error("the faults must be a JSON object"));
  }
  // Names are checked before any value is decoded: {"no_pong": 1, "nopong": true} is refused for
  // the unknown "nopong", whatever is wrong with the 1.
  for (const auto& member : value->members) {
    if (std::ranges::find(kFaultNames, member.key) == kFaultNames.end()) {
      return std::unexpected(util::Errorf("unknown fault %q", member.key));
    }
  }
  FaultsRecord record;
  if (auto error = util::DecodeJsonValue(*value, record)) return std::unexpected(*error);
  if (record.refuseLogin) {
    record.set.refuseLogin = LoginRefusal{record.refuseLogin->code, record.refuseLogin->msg};
  }
  // A member of a local is not moved from by itself on return; without std::move the set would be
  // copied.
  return std::move(record.set);
}

std::string FaultsJson(const FaultSet& faults) {
  util::JsonWriter json;
  json.BeginObject();
  if (faults.refuseLogin) {
    json.Key("refuse_login").BeginObject()
        .Key("code").Int(faults.refuseLogin->code)
        .Key("msg").String(faults.refuseLogin->msg)
        .EndObject();
  }
  if (!faults.authError.empty()) json.Key("auth_error").String(faults.authError);
  const std::array<std::pair<std::string_view, bool>, 7> flags = {{
      {"no_pong", faults.noPong},
      {"tunnel_elsewhere", faults.tunnelElsewhere},
      {"unknown_protocol", faults.unknownProtocol},
      {"malformed_frame", faults.malformedFrame},
      {"oversized_frame", faults.oversizedFrame},
      {"close_before_start", faults.closeBeforeStart},
      {"refuse_proxy", faults.refuseProxy},
  }};
  for (const auto& [name, on] : flags) {
    if (on) json.Key(name).Bool(true);
  }
  json.EndObject();
  return json.take();
}

Admin::Admin(ContextPool& pool, const Config& config, Faults& faults,
             TunnelServer& tunnels)
    : config_(config),
      faults_(faults),
      tunnels_(tunnels),
      logger_(log::NewPrefixLogger("admin")),
      server_(pool, "admin", nullptr, [this](const HttpRequest& request, const std::string& peer) {
        return answer(request, peer);
      }) {}

util::MaybeError Admin::Start() { return server_.Listen(config_.adminListen); }

HttpResponse Admin::answer(const HttpRequest& request, const std::string& peer) {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const http::verb method = request.method();

  if (method == http::verb::get && path == "/state") {
    logger_.Debug("%s GET /state", peer);
    util::JsonWriter json;
    // Both values are finished JSON, so they go in raw; String() would quote them. They are read
    // one after the other, so a change may fall between them.
    json.BeginObject()
        .Key("clients").Raw(tunnels_.ClientsJson())
        .Key("faults").Raw(FaultsJson(faults_.Get()))
        .EndObject();
    return JsonResponse(request, http::status::ok, json.take());
  }
  if (method == http::verb::post && path == "/faults") {
    auto faults = ParseFaults(request.body());
    if (!faults) {
      logger_.Info("%s POST /faults refused: %s", peer, faults.error());
      return errorResponse(request, http::status::bad_request, faults.error().Message());
    }
    // This text and the flag below are taken from the set before the move gives it away. Either of
    // the two proxy faults turns connections away, so asking for new ones while one is on would be
    // pointless.
    const std::string nowOn = FaultsJson(*faults);
    const bool proxiesWelcome = !faults->refuseProxy && !faults->closeBeforeStart;
    // The set is replaced whole, so a body of {} switches everything off. It has to be stored
    // before the calls below: neither is given the faults, and proxy connections that arrive on
    // the refill must meet the new set.
    faults_.Set(std::move(*faults));
    logger_.Info("%s POST /faults: now %s", peer, nowOn);
    // The frame faults act at once on the control connections already open.
    tunnels_.SendFaultFrames();
    // Proxy connections turned away while a proxy fault was on are asked for again.
    if (proxiesWelcome) tunnels_.RefillProxies();
    return JsonResponse(request, http::status::ok, nowOn);
  }
  if (method == http::verb::post && path == "/drop") {
    logger_.Info("%s POST /drop: closing every control connection", peer);
    tunnels_.DropControls();
    return JsonResponse(request, http::status::ok, "{}");
  }
  // A known path with another method, such as GET /drop, ends here too, with a 404.
  const std::string_view methodName = request.method_string();
  logger_.Info("%s %s %s: not found", peer, methodName, target);
  return errorResponse(request, http::status::not_found, "not found");
}

}  // namespace kelvo::devserver
