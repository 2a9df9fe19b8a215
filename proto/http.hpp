// The wrapper of HTTP and HTTPS tunnels. It reads the plain HTTP on each local connection (also
// for HTTPS tunnels) into transactions and publishes every transaction on Txns twice: once with
// its request, once more with its response.
#pragma once

#include <any>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "conn/conn.hpp"
#include "proto/capture_budget.hpp"
#include "proto/http_txn.hpp"
#include "proto/protocol.hpp"
#include "util/broadcast.hpp"
#include "util/metrics.hpp"

namespace kelvo::proto {

class Http final : public Protocol {
 public:
  using TxnBroadcast = util::Broadcast<std::shared_ptr<HttpTxn>>;

  // Use NewHttp.
  Http(const boost::asio::any_io_executor& ex, std::size_t captureBudget);

  std::string GetName() const override;
  // A tee around `connection` whose traffic is captured; `context` becomes each transaction's
  // ConnUserCtx.
  conn::ConnPtr WrapConn(conn::ConnPtr connection, std::any context) const override;

  // Lists an exchange the client answered itself on `connection` because the local service could
  // not be reached: `request` as the public user sent it (as far as it came), `response` as the
  // client wrote it. Published like a captured one; logs through `connection`.
  void ListOwnAnswer(conn::ConnPtr connection, std::any context, std::string_view request,
                     std::string_view response) const;

  // Every captured transaction; never closed. The views register on it.
  const std::shared_ptr<TxnBroadcast> Txns;
  // What the captured transactions of all connections may hold at once, till the views let
  // them go; the inspector's store is bounded by it too.
  const std::shared_ptr<CaptureBudget> Budget;

 private:
  // Nobody reads these; the capture keeps them for its own account.
  const std::shared_ptr<util::Gauge> reqGauge_;  // never updated
  const std::shared_ptr<util::Meter> reqMeter_;  // marked once per parsed request
  const std::shared_ptr<util::Timer> reqTimer_;  // each transaction's Duration
};

// A wrapper whose Txns fan-out task runs on `ex`, with fresh metrics and a budget of
// `captureBudget` bytes.
std::shared_ptr<Http> NewHttp(const boost::asio::any_io_executor& ex,
                              std::size_t captureBudget = kDefaultCaptureBudget);

}  // namespace kelvo::proto
