#include "client/auth_records.hpp"

#include <utility>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace kelvo::client {

// Found by the decoder through argument-dependent lookup, so they live in this namespace.
void BindJson(util::JsonObjectReader& reader, AuthTunnel& tunnel) {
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
  if (auto error = util::DecodeJson(body, respon)) return std::unexpected(std::move(*error));
  return respon;
}

}  // namespace kelvo::client
