// The records the inspector page reads: one per captured transaction, with its request and
// response, and the payload a page load starts from. They go to the browser as JSON objects whose
// members are the field names below, in this order, without white space; mappings are objects
// from a name to its list of values, names in ascending byte order, and an absent mapping is
// null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/mvc/tunnel.hpp"
#include "client/views/web/query.hpp"
#include "proto/http_txn.hpp"
#include "proto/ws_log.hpp"
#include "util/json_writer.hpp"

namespace kelvo::views::web {

struct SerializedBody {
  std::string RawContentType;  // the first Content-Type value as it came
  std::string ContentType;     // RawContentType before its first ';', trimmed
  std::string Text;            // Base64 of the body
  std::int64_t Length = 0;
  std::string Error;             // why the body's check failed; "" if it did not
  std::int64_t ErrorOffset = 0;  // where in the body, or -1 (makeBody sets it)
  std::optional<Values> Form;    // form bodies only
  // Where a Content-Encoding applied: Base64 of the decoded body ("" when nothing was decoded),
  // and what decoding did ("gzip, 10,759 -> 268,000 bytes", or why it stopped or failed). The
  // checks above then ran on the decoded body.
  std::string Decoded;
  std::string Decoding;
};

struct SerializedRequest {
  std::string Raw;         // Base64 of the request as a replay writes it
  std::string MethodPath;  // "GET /a b": the decoded path, without the query
  Values Params;           // the query; {} when there is none
  std::optional<proto::HttpHeader> Header;
  SerializedBody Body;
  bool Binary = false;  // Raw is not valid UTF-8
  std::string Malformed;  // why it is no standard HTTP/1.1, shown as it came; "" when it is
};

struct SerializedResponse {
  std::string Raw;     // Base64 of the response in its wire form
  std::string Status;  // "404 Not Found"
  std::optional<proto::HttpHeader> Header;
  SerializedBody Body;
  bool Binary = false;
  std::string Malformed;    // as for requests
  bool NoResponse = false;  // none could be read; Status says why
};

// A WebSocket message that followed a "101": Data is Base64 of the payload's kept bytes.
struct SerializedWsMessage {
  bool ToService = false;  // sent by the public user's side
  std::int64_t TimeMs = 0;  // Unix milliseconds
  int Opcode = 0;           // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::uint64_t Size = 0;
  std::string Data;
  bool Truncated = false;
  bool Compressed = false;
  std::optional<int> CloseCode;
  std::string CloseReason;
};

struct SerializedWebSocket {
  std::vector<SerializedWsMessage> Messages;  // the newest the capture keeps, oldest first
  std::uint64_t Dropped = 0;                  // older ones no longer kept
  std::string ToServiceStopped;    // why reading that direction stopped; "" while it goes on
  std::string FromServiceStopped;
};

SerializedWebSocket SerializeWebSocket(const proto::WsLog::Snapshot& log);

struct SerializedTxn {
  std::string Id;             // 16 lower-case hex digits
  std::int64_t Duration = 0;  // nanoseconds from request to response; 0 until the response
  std::int64_t Start = 0;     // Unix seconds of the capture of the request
  mvc::ConnectionContext ConnCtx;
  SerializedRequest Req;
  SerializedResponse Resp;  // all empty until the response is recorded
  std::int64_t StartMs = 0;  // Start in Unix milliseconds
  std::string Proto;         // the request's version as it came: "HTTP/1.0"
  std::optional<SerializedWebSocket> WebSocket;  // after a switch to WebSocket only
};

void WriteJson(util::JsonWriter& w, const mvc::Tunnel& tunnel);
void WriteJson(util::JsonWriter& w, const SerializedBody& body);
void WriteJson(util::JsonWriter& w, const SerializedTxn& txn);

std::string ToJson(const SerializedTxn& txn);

// {"Txns":[...],"UiState":{"Tunnels":[...]}}, the transactions in the order given.
std::string PayloadJson(const std::vector<std::shared_ptr<SerializedTxn>>& txns,
                        const std::vector<mvc::Tunnel>& tunnels);

}  // namespace kelvo::views::web
