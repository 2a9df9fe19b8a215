// The capture of one local HTTP connection: the tee hands it the bytes written to the service
// and read back from it, the pairing machine turns them into transactions, and this publishes
// each transaction twice on the wrapper's broadcast: with its request, then with its response.
//
// The tee calls in on the connection's strand, inside its copy steps, and never waits here:
// publications go to an outbox of this connection that one task hands, in order, to the
// broadcast. So the traffic never waits for a listener, and a transaction's second publication
// still comes after its first and before the next transaction's first.
//
// Each publication is charged to the capture budget shared by all connections: a transaction
// that does not fit is not published (the budget counts the drop), one whose response does not
// fit is completed without the response's body, so that its row does not stay pending.
//
// After a switch to WebSocket the bytes go to a WsCapture instead, which reads the messages off
// the traffic's path; the "101" transaction is published again whenever messages were added, one
// waiting publication standing for any number of them.
#pragma once

#include <any>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <span>

#include "conn/conn.hpp"
#include "conn/tee.hpp"
#include "proto/capture_budget.hpp"
#include "proto/http.hpp"
#include "proto/http_pairing.hpp"
#include "proto/http_txn.hpp"
#include "proto/ws_capture.hpp"

namespace kelvo::proto {

class HttpCapture final : public conn::TeeObserver,
                          public std::enable_shared_from_this<HttpCapture> {
 public:
  // Publications waiting for the broadcast; beyond this (listeners stalled for a long time)
  // further ones of this connection are dropped, with one warning.
  static constexpr std::size_t kOutboxLimit = 1024;

  // Logs through `connection`, the local connection the tee wraps.
  HttpCapture(std::shared_ptr<Http::TxnBroadcast> txns, std::shared_ptr<CaptureBudget> budget,
              std::shared_ptr<util::Meter> reqMeter, std::shared_ptr<util::Timer> reqTimer,
              std::any context, conn::ConnPtr connection);
  ~HttpCapture() override;

  void Written(std::span<const char> bytes) override;
  void Read(std::span<const char> bytes, boost::system::error_code ec) override;
  // The connection is gone: what is held is finished.
  void Closed() override;

 private:
  void act();
  void publish(const std::shared_ptr<HttpTxn>& txn);
  // Charges what `txn` holds now; false when the publication is to be dropped.
  bool charge(HttpTxn& txn);
  void enqueue(const std::shared_ptr<HttpTxn>& txn);
  void switched(const HttpPairing::Action& action);
  void publishWebSocket();
  boost::asio::awaitable<void> publishAll(std::shared_ptr<HttpCapture> self);

  std::shared_ptr<Http::TxnBroadcast> txns_;
  std::shared_ptr<CaptureBudget> budget_;
  std::shared_ptr<util::Meter> reqMeter_;
  std::shared_ptr<util::Timer> reqTimer_;
  conn::ConnPtr connection_;
  HttpPairing pairing_;
  std::shared_ptr<WsCapture> webSocket_;  // after a switch to WebSocket
  std::deque<std::shared_ptr<HttpTxn>> outbox_;
  bool publishing_ = false;  // publishAll is running
  bool outboxFull_ = false;  // the warning was given
};

}  // namespace kelvo::proto
