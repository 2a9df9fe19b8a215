#include "client/views/web/serialized.hpp"

#include <chrono>

#include "proto/http.hpp"
#include "util/base64.hpp"

namespace kelvo::views::web {
namespace {

template <class Map>
void writeMapping(util::JsonWriter& w, const Map& mapping) {
  w.BeginObject();
  for (const auto& [name, values] : mapping) {
    w.Key(name).BeginArray();
    for (const auto& value : values) w.String(value);
    w.EndArray();
  }
  w.EndObject();
}

template <class Map>
void writeMapping(util::JsonWriter& w, const std::optional<Map>& mapping) {
  if (mapping) {
    writeMapping(w, *mapping);
  } else {
    w.Null();
  }
}

// A wrapper goes out as its public fields: the HTTP wrapper has its Txns broadcast, which shows
// no fields of its own; the others have none.
void writeProtocol(util::JsonWriter& w, const std::shared_ptr<proto::Protocol>& protocol) {
  if (!protocol) {
    w.Null();
  } else if (dynamic_cast<const proto::Http*>(protocol.get()) != nullptr) {
    w.BeginObject().Key("Txns").BeginObject().EndObject().EndObject();
  } else {
    w.BeginObject().EndObject();
  }
}

void writeRequest(util::JsonWriter& w, const SerializedRequest& r) {
  w.BeginObject();
  w.Key("Raw").String(r.Raw);
  w.Key("MethodPath").String(r.MethodPath);
  w.Key("Params");
  writeMapping(w, r.Params);
  w.Key("Header");
  writeMapping(w, r.Header);
  w.Key("Body");
  WriteJson(w, r.Body);
  w.Key("Binary").Bool(r.Binary);
  w.Key("Malformed").String(r.Malformed);
  w.EndObject();
}

void writeWebSocket(util::JsonWriter& w, const SerializedWebSocket& ws) {
  w.Key("WebSocket").BeginObject();
  w.Key("Messages").BeginArray();
  for (const auto& m : ws.Messages) {
    w.BeginObject();
    w.Key("ToService").Bool(m.ToService);
    w.Key("TimeMs").Int(m.TimeMs);
    w.Key("Opcode").Int(m.Opcode);
    w.Key("Size").Uint(m.Size);
    w.Key("Data").String(m.Data);
    w.Key("Truncated").Bool(m.Truncated);
    w.Key("Compressed").Bool(m.Compressed);
    w.Key("CloseCode");
    if (m.CloseCode) {
      w.Int(*m.CloseCode);
    } else {
      w.Null();
    }
    w.Key("CloseReason").String(m.CloseReason);
    w.EndObject();
  }
  w.EndArray();
  w.Key("Dropped").Uint(ws.Dropped);
  w.Key("ToServiceStopped").String(ws.ToServiceStopped);
  w.Key("FromServiceStopped").String(ws.FromServiceStopped);
  w.EndObject();
}

void writeResponse(util::JsonWriter& w, const SerializedResponse& r) {
  w.BeginObject();
  w.Key("Raw").String(r.Raw);
  w.Key("Status").String(r.Status);
  w.Key("Header");
  writeMapping(w, r.Header);
  w.Key("Body");
  WriteJson(w, r.Body);
  w.Key("Binary").Bool(r.Binary);
  w.Key("Malformed").String(r.Malformed);
  w.Key("NoResponse").Bool(r.NoResponse);
  w.EndObject();
}

}  // namespace

void WriteJson(util::JsonWriter& w, const mvc::Tunnel& tunnel) {
  w.BeginObject();
  w.Key("PublicUrl").String(tunnel.PublicUrl);
  w.Key("Protocol");
  writeProtocol(w, tunnel.Protocol);
  w.Key("LocalAddr").String(tunnel.LocalAddr);
  w.EndObject();
}

void WriteJson(util::JsonWriter& w, const SerializedBody& body) {
  w.BeginObject();
  w.Key("RawContentType").String(body.RawContentType);
  w.Key("ContentType").String(body.ContentType);
  w.Key("Text").String(body.Text);
  w.Key("Length").Int(body.Length);
  w.Key("Error").String(body.Error);
  w.Key("ErrorOffset").Int(body.ErrorOffset);
  w.Key("Form");
  writeMapping(w, body.Form);
  w.Key("Decoded").String(body.Decoded);
  w.Key("Decoding").String(body.Decoding);
  w.EndObject();
}

SerializedWebSocket SerializeWebSocket(const proto::WsLog::Snapshot& log) {
  SerializedWebSocket out;
  out.Dropped = log.Dropped;
  out.ToServiceStopped = log.ToServiceStopped.value_or("");
  out.FromServiceStopped = log.FromServiceStopped.value_or("");
  for (const auto& m : log.Messages) {
    SerializedWsMessage& s = out.Messages.emplace_back();
    s.ToService = m.Direction == proto::WsDirection::kToService;
    s.TimeMs = std::chrono::floor<std::chrono::milliseconds>(m.Time.time_since_epoch()).count();
    s.Opcode = static_cast<int>(m.Opcode);
    s.Size = m.Size;
    s.Data = util::Base64Encode(m.Bytes);
    s.Truncated = m.Truncated;
    s.Compressed = m.Compressed;
    if (m.CloseCode) s.CloseCode = *m.CloseCode;
    s.CloseReason = m.CloseReason;
  }
  return out;
}

void WriteJson(util::JsonWriter& w, const SerializedTxn& txn) {
  w.BeginObject();
  w.Key("Id").String(txn.Id);
  w.Key("Duration").Int(txn.Duration);
  w.Key("Start").Int(txn.Start);
  w.Key("ConnCtx").BeginObject();
  w.Key("Tunnel");
  WriteJson(w, txn.ConnCtx.Tunnel);
  w.Key("ClientAddr").String(txn.ConnCtx.ClientAddr);
  w.EndObject();
  w.Key("Req");
  writeRequest(w, txn.Req);
  w.Key("Resp");
  writeResponse(w, txn.Resp);
  w.Key("StartMs").Int(txn.StartMs);
  w.Key("Proto").String(txn.Proto);
  if (txn.WebSocket) writeWebSocket(w, *txn.WebSocket);
  w.EndObject();
}

std::string ToJson(const SerializedTxn& txn) {
  util::JsonWriter w;
  WriteJson(w, txn);
  return w.take();
}

std::string PayloadJson(const std::vector<std::shared_ptr<SerializedTxn>>& txns,
                        const std::vector<mvc::Tunnel>& tunnels) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("Txns").BeginArray();
  for (const auto& txn : txns) WriteJson(w, *txn);
  w.EndArray();
  w.Key("UiState").BeginObject().Key("Tunnels").BeginArray();
  for (const auto& tunnel : tunnels) WriteJson(w, tunnel);
  w.EndArray().EndObject();
  w.EndObject();
  return w.take();
}

}  // namespace kelvo::views::web
