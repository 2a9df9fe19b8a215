/*
 * Turns a captured transaction into the forms the inspector shows or sends: a full record, a list
 * row, a WebSocket message list and the raw bytes of a replay. MakeRecord builds on ReplayOf, so a
 * request that cannot be written yields no record, while MakeRow reads the fields directly and
 * does not depend on that step. All but MakeWebSocket take the tunnel details through ContextOf,
 * which throws when the context has another type. Response fields are filled only once the
 * transaction has a response.
 */
#include "client/views/web/txn_record.hpp"

#include <chrono>
#include <stdexcept>

#include "client/views/web/dump_response.hpp"
#include "client/views/web/make_body.hpp"
#include "client/views/web/query.hpp"
#include "proto/dump_request.hpp"
#include "util/base64.hpp"
#include "util/strings.hpp"
#include "proto/ws_log.hpp"
#include "util/utf8.hpp"

namespace kelvo::views::web {

namespace {

SerializedTimings timingsOf(const proto::HttpTimings& timings) {
  // Keeps fractions of a millisecond: 1,500,000 ns becomes 1.5.
  const auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  return {ms(timings.Send()), ms(timings.Wait()), ms(timings.Receive())};
}

// "text/html; charset=utf-8" gives "text/html". Without a semicolon, find returns npos and the
// whole value is taken; a missing header gives an empty string.
std::string mediaTypeOf(const proto::HttpHeader& header) {
  const auto type = header.find("Content-Type");
  if (type == header.end() || type->second.empty()) return {};
  const std::string_view raw = type->second.front();
  return std::string(util::TrimSpace(raw.substr(0, raw.find(';')), util::kHttpSpace));
}

// The body's length as the record's Body.Length gives it: all that passed when it was cut.
template <class Message>
std::int64_t bodyLength(const Message& message) {
  return static_cast<std::int64_t>(message.BodyTruncated ? message.BodySize
                                                         : message.BodyBytes.size());
}

}  // namespace

const mvc::ConnectionContext& ContextOf(const proto::HttpTxn& txn) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing bad_any_cast.
  // The returned reference points into txn and is valid only as long as its context is.
  const auto* context = std::any_cast<mvc::ConnectionContext>(&txn.ConnUserCtx);
  if (context == nullptr) {
    throw std::logic_error("a transaction's connection context is not a ConnectionContext");
  }
  return *context;
}

std::expected<ReplayEntry, util::Error> ReplayOf(const proto::HttpTxn& txn) {
  const proto::HttpRequest& request = *txn.Req;
  // The whole request is tried first. The fallback below applies only to a truncated body; a
  // failure for another reason is returned as the error.
  auto raw = proto::DumpRequestOut(request, true);
  bool replayable = true;
  if (!raw && request.BodyTruncated) {
    // Shown with the part of the body that was kept; such bytes are no request to send again.
    raw = proto::DumpRequestOut(request, false);
    // The dump without a body ends where the body would start, so the kept bytes are appended to
    // it.
    if (raw) *raw += request.BodyBytes;
    replayable = false;
  }
  if (!raw) return std::unexpected(raw.error());
  return ReplayEntry{ContextOf(txn).Tunnel, std::move(*raw), replayable};
}

std::expected<SerializedTxn, util::Error> MakeRecord(const std::string& id,
                                                     const proto::HttpTxn& txn) {
  // Done first because it is the step that can fail with an error; its bytes then serve as the
  // record's raw request.
  auto replay = ReplayOf(txn);
  if (!replay) return std::unexpected(replay.error());
  const std::string& raw = replay->raw;
  const proto::HttpRequest& request = *txn.Req;

  SerializedTxn record;
  record.Id = id;
  // Both values round down from the same instant: a start at 12.999 s after the epoch gives Start
  // 12 and StartMs 12999.
  record.Start = std::chrono::floor<std::chrono::seconds>(txn.Start.time_since_epoch()).count();
  record.StartMs =
      std::chrono::floor<std::chrono::milliseconds>(txn.Start.time_since_epoch()).count();
  record.ConnCtx = ContextOf(txn);
  const proto::ParsedRequest& r = request.Request;
  record.Proto = r.proto;
  record.Req.Raw = util::Base64Encode(raw);
  record.Req.MethodPath = r.method + " " + r.url.path;
  record.Req.Params = ParseQuery(r.url.rawQuery).values;
  record.Req.Header = r.header;
  record.Req.Body = makeBody(r.header, request.BodyBytes, request.BodyTruncated, request.BodySize);
  // Judged over the whole dump, headers included, so one invalid UTF-8 sequence anywhere marks the
  // request as binary.
  record.Req.Binary = !util::ValidUtf8(raw);
  record.Req.Malformed = request.Malformed;
  record.Req.Wire = util::Base64Encode(request.Wire);
  record.Req.WireTruncated = request.WireTruncated;
  record.Timings = timingsOf(txn.Timings());  // the request's phase is known already

  // Fetched once, so that the response fields below all describe the same response. Without one,
  // the record goes out with its request side and timings only.
  const auto response = txn.Resp();
  if (!response) return record;
  const std::string respRaw = DumpResponse(*response, r.method);
  SerializedResponse& resp = record.Resp;
  resp.Raw = util::Base64Encode(respRaw);
  resp.Status = response->Response.status;
  resp.Header = response->Response.header;
  resp.Body = makeBody(response->Response.header, response->BodyBytes, response->BodyTruncated,
                       response->BodySize);
  resp.Binary = !util::ValidUtf8(respRaw);
  resp.Malformed = response->Malformed;
  resp.NoResponse = response->NoResponse;
  record.Duration = txn.Duration().count();
  return record;
}

SerializedRow MakeRow(const std::string& id, const proto::HttpTxn& txn) {
  const proto::HttpRequest& request = *txn.Req;
  const proto::ParsedRequest& r = request.Request;
  const mvc::ConnectionContext& context = ContextOf(txn);
  SerializedRow row;
  row.Id = id;
  row.Method = r.method;
  row.Path = r.url.path;
  row.Target = r.target;
  row.Query = r.url.rawQuery;
  row.Host = r.host;
  row.StartMs =
      std::chrono::floor<std::chrono::milliseconds>(txn.Start.time_since_epoch()).count();
  // For a cut body this is the full size that passed, not the number of bytes kept.
  row.ReqSize = bodyLength(request);
  row.TunnelUrl = context.Tunnel.PublicUrl;
  row.ClientAddr = context.ClientAddr;
  row.ReplayOf = context.ReplayOf;
  row.Cut = request.BodyTruncated;
  row.Malformed = request.Malformed;
  if (const auto response = txn.Resp()) {
    row.Complete = true;
    row.Status = response->Response.status;
    row.Duration = txn.Duration().count();
    row.RespSize = bodyLength(*response);
    row.ContentType = mediaTypeOf(response->Response.header);
    // Cut covers both directions: a request cut earlier stays marked even if the response is
    // whole.
    row.Cut = row.Cut || response->BodyTruncated;
    row.NoResponse = response->NoResponse;
  }
  // Independent of the response block above; without a WebSocket log the field keeps its default.
  if (const auto log = txn.WebSocket()) row.WsMessages = log->Count();
  return row;
}

std::optional<SerializedWebSocket> MakeWebSocket(const proto::HttpTxn& txn, std::uint64_t from) {
  const auto log = txn.WebSocket();
  if (!log) return std::nullopt;
  // One snapshot supplies the messages, the counters and the stop reasons, so they belong
  // together. Only the two limits are read from the log itself.
  const proto::WsLog::Snapshot read = log->Read(from);
  SerializedWebSocket out;
  out.Next = read.Next;
  out.Dropped = read.Dropped;
  out.Refused = read.Refused;
  // An absent reason and an empty one both come out as an empty string.
  out.ToServiceStopped = read.ToServiceStopped.value_or("");
  out.FromServiceStopped = read.FromServiceStopped.value_or("");
  out.MaxMessages = log->MaxMessages();
  out.MaxBytes = log->MaxBytes();
  for (const auto& [seq, m] : read.Messages) {
    SerializedWsMessage& s = out.Messages.emplace_back();
    s.Seq = seq;
    s.ToService = m.Direction == proto::WsDirection::kToService;
    s.TimeMs = std::chrono::floor<std::chrono::milliseconds>(m.Time.time_since_epoch()).count();
    s.Opcode = static_cast<int>(m.Opcode);
    s.Size = m.Size;
    // Message bytes may be binary, so they are encoded to survive as text.
    s.Data = util::Base64Encode(m.Bytes);
    s.Truncated = m.Truncated;
    s.Compressed = m.Compressed;
    // Without a close code the field keeps its default value.
    if (m.CloseCode) s.CloseCode = *m.CloseCode;
    s.CloseReason = m.CloseReason;
  }
  return out;
}

}  // namespace kelvo::views::web
