#include "client/views/web/serialized.hpp"

#include "proto/http.hpp"

namespace kelvo::views::web {
namespace {

// Serves both query values and headers, as it only needs pairs of a name and a list. Values a ->
// [1, 3] come out as {"a":["1","3"]}, and an empty mapping as {}.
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

// Overload resolution prefers this one for an optional, being the more specialized. It keeps
// "absent" (null) apart from "present but empty" ({}).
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
    // Three shapes can result: null without a protocol, {"Txns":{}} for HTTP and {} for the rest.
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
  w.Key("Wire").String(r.Wire);
  w.Key("WireTruncated").Bool(r.WireTruncated);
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

void WriteJson(util::JsonWriter& w, const SerializedRow& row) {
  w.BeginObject();
  w.Key("Id").String(row.Id);
  w.Key("Method").String(row.Method);
  w.Key("Path").String(row.Path);
  w.Key("Target").String(row.Target);
  w.Key("Query").String(row.Query);
  w.Key("Host").String(row.Host);
  w.Key("Status").String(row.Status);
  w.Key("Duration").Int(row.Duration);
  w.Key("StartMs").Int(row.StartMs);
  w.Key("ReqSize").Int(row.ReqSize);
  w.Key("RespSize").Int(row.RespSize);
  w.Key("ContentType").String(row.ContentType);
  w.Key("TunnelUrl").String(row.TunnelUrl);
  w.Key("ClientAddr").String(row.ClientAddr);
  w.Key("Complete").Bool(row.Complete);
  w.Key("Cut").Bool(row.Cut);
  w.Key("Malformed").String(row.Malformed);
  w.Key("NoResponse").Bool(row.NoResponse);
  w.Key("ReplayOf").String(row.ReplayOf);
  if (row.WsMessages) w.Key("WsMessages").Uint(*row.WsMessages);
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
  w.Key("Timings").BeginObject();
  w.Key("Send").Double(txn.Timings.Send);
  w.Key("Wait").Double(txn.Timings.Wait);
  w.Key("Receive").Double(txn.Timings.Receive);
  w.EndObject();
  w.Key("ReplayOf").String(txn.ConnCtx.ReplayOf);
  w.EndObject();
}

std::string ToJson(const SerializedTxn& txn) {
  util::JsonWriter w;
  WriteJson(w, txn);
  return w.take();
}

std::string ToJson(const SerializedWebSocket& ws) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("Messages").BeginArray();
  for (const auto& m : ws.Messages) {
    w.BeginObject();
    w.Key("Seq").Uint(m.Seq);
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
  w.Key("Next").Uint(ws.Next);
  w.Key("Dropped").Uint(ws.Dropped);
  w.Key("Refused").Uint(ws.Refused);
  w.Key("ToServiceStopped").String(ws.ToServiceStopped);
  w.Key("FromServiceStopped").String(ws.FromServiceStopped);
  w.Key("MaxMessages").Uint(ws.MaxMessages);
  w.Key("MaxBytes").Uint(ws.MaxBytes);
  w.EndObject();
  return w.take();
}

std::string ToJson(const SerializedRow& row) {
  util::JsonWriter w;
  WriteJson(w, row);
  return w.take();
}

std::string FeedJson(const std::vector<std::string>& rowsJson, std::int64_t dropped) {
  std::size_t size = 32;
  for (const auto& row : rowsJson) size += row.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"Rows\":[";
  for (std::size_t i = 0; i < rowsJson.size(); ++i) {
    if (i > 0) out += ',';
    out += rowsJson[i];
  }
  out += "],\"Dropped\":" + std::to_string(dropped) + "}";
  return out;
}

std::string StoredRowsJson(const std::vector<std::string>& rowsJson, std::int64_t dropped,
                           std::size_t evicted, std::size_t maxKept) {
  std::string out = FeedJson(rowsJson, dropped);
  out.pop_back();  // the closing brace, put back after the two counts
  out += ",\"Evicted\":" + std::to_string(evicted) + ",\"MaxKept\":" + std::to_string(maxKept) + "}";
  return out;
}

std::string ResyncJson() { return "{\"Resync\":true}"; }

// The pointers are followed without a check, so none in the list may be null. Empty lists still
// give [], so the page finds both arrays in place.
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
