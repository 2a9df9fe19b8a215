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
  // Base64 of the request exactly as it came (Raw is the form a replay sends): head and body
  // in their framing, at most a body's worth after the head; WireTruncated when more came.
  std::string Wire;
  bool WireTruncated = false;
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

// Milliseconds, with fractions, that the phases of an exchange took: sending the request,
// waiting for the answer's first byte, receiving the answer; 0 until known.
struct SerializedTimings {
  double Send = 0;
  double Wait = 0;
  double Receive = 0;
};

struct SerializedTxn {
  std::string Id;             // 16 lower-case hex digits
  std::int64_t Duration = 0;  // nanoseconds from request to response; 0 until the response
  std::int64_t Start = 0;     // Unix seconds of the capture of the request
  mvc::ConnectionContext ConnCtx;
  SerializedRequest Req;
  SerializedResponse Resp;  // all empty until the response is recorded
  std::int64_t StartMs = 0;  // Start in Unix milliseconds
  std::string Proto;         // the request's version as it came: "HTTP/1.0"
  SerializedTimings Timings;
  // ReplayOf goes out from ConnCtx: the Id of the transaction this one replays, "" for none.
};

// What the list shows of a transaction: the live feed carries these, and a page fetches the
// rest when the row is opened.
struct SerializedRow {
  std::string Id;
  std::string Method;
  std::string Path;    // decoded, without the query
  std::string Target;  // the request target as written
  std::string Query;   // raw, without '?'
  std::string Host;    // the request's host
  std::string Status;  // "404 Not Found"; "" until the response is recorded
  std::int64_t Duration = 0;   // nanoseconds, as SerializedTxn's
  std::int64_t StartMs = 0;    // Unix milliseconds of the capture of the request
  std::int64_t ReqSize = 0;    // body bytes that passed, kept or not
  std::int64_t RespSize = 0;
  std::string ContentType;     // the response's, before any ';'
  std::string TunnelUrl;       // the tunnel's public URL
  std::string ClientAddr;
  bool Complete = false;  // the response is recorded
  bool Cut = false;       // a body was kept only in part
  std::string Malformed;  // why the request is no standard HTTP/1.1; "" when it is
  bool NoResponse = false;  // none could be read: Status says why
  std::string ReplayOf;     // the Id of the transaction this one replays; "" for none
  // After a switch to WebSocket only: the messages that came so far, kept or not.
  std::optional<std::uint64_t> WsMessages;
};

// A WebSocket message that followed a "101": Data is Base64 of the payload's kept bytes.
struct SerializedWsMessage {
  std::uint64_t Seq = 0;    // its number on the connection, from 0
  bool ToService = false;   // sent by the public user's side
  std::int64_t TimeMs = 0;  // Unix milliseconds
  int Opcode = 0;           // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::uint64_t Size = 0;
  std::string Data;
  bool Truncated = false;
  bool Compressed = false;
  std::optional<int> CloseCode;
  std::string CloseReason;
};

// The messages of one connection from a given number on, and the bounds they are kept in.
struct SerializedWebSocket {
  std::vector<SerializedWsMessage> Messages;  // oldest first
  std::uint64_t Next = 0;     // the number the next message gets: ask from there
  std::uint64_t Dropped = 0;  // older ones no longer kept
  std::uint64_t Refused = 0;  // not kept: the capture memory was used up
  std::string ToServiceStopped;  // why reading that direction stopped; "" while it goes on
  std::string FromServiceStopped;
  std::uint64_t MaxMessages = 0;  // the bounds: the last this many messages ...
  std::uint64_t MaxBytes = 0;     // ... within this many payload bytes
};

void WriteJson(util::JsonWriter& w, const mvc::Tunnel& tunnel);
void WriteJson(util::JsonWriter& w, const SerializedRow& row);
void WriteJson(util::JsonWriter& w, const SerializedBody& body);
void WriteJson(util::JsonWriter& w, const SerializedTxn& txn);

std::string ToJson(const SerializedTxn& txn);
std::string ToJson(const SerializedRow& row);
std::string ToJson(const SerializedWebSocket& ws);

// A message of the live feed: {"Rows":[...],"Dropped":N}, N the captures dropped since start.
std::string FeedJson(const std::vector<std::string>& rowsJson, std::int64_t dropped);
// The stored rows, oldest first, as a feed message that also says how many older ones the store
// let go (Evicted) and how many it keeps at most (MaxKept).
std::string StoredRowsJson(const std::vector<std::string>& rowsJson, std::int64_t dropped,
                           std::size_t evicted, std::size_t maxKept);
// The message that tells every page to fetch its rows afresh, as the feed lost some.
std::string ResyncJson();

// {"Txns":[...],"UiState":{"Tunnels":[...]}}, the transactions in the order given.
std::string PayloadJson(const std::vector<std::shared_ptr<SerializedTxn>>& txns,
                        const std::vector<mvc::Tunnel>& tunnels);

}  // namespace kelvo::views::web
