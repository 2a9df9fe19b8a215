// What the inspector makes of a captured transaction when asked: the full record a page shows
// when the row is opened, the row the list shows, and the bytes a replay sends. Made afresh from
// the transaction each time, so the store keeps only the transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/mvc/tunnel.hpp"
#include "client/views/web/serialized.hpp"
#include "proto/http_txn.hpp"
#include "util/error.hpp"

namespace kelvo::views::web {

// The connection context of `txn`; throws std::logic_error when it has none, as only the
// tunnels' own wrapping makes transactions.
const mvc::ConnectionContext& ContextOf(const proto::HttpTxn& txn);

// The record under `id`: the response's side stays empty until the response is there. An error
// when the request cannot be written.
std::expected<SerializedTxn, util::Error> MakeRecord(const std::string& id,
                                                     const proto::HttpTxn& txn);

SerializedRow MakeRow(const std::string& id, const proto::HttpTxn& txn);

// The WebSocket messages of `txn` numbered `from` or later that are still kept; none when it
// did not switch to WebSocket.
std::optional<SerializedWebSocket> MakeWebSocket(const proto::HttpTxn& txn, std::uint64_t from);

struct ReplayEntry {
  mvc::Tunnel tunnel;
  std::string raw;  // the request as a replay writes it
  // False for a request whose body the capture kept only in part: it is listed, but its bytes
  // are not the request and cannot be sent again.
  bool replayable = true;
};

// An error when the request cannot be written.
std::expected<ReplayEntry, util::Error> ReplayOf(const proto::HttpTxn& txn);

}  // namespace kelvo::views::web
