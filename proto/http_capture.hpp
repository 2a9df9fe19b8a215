// The capture of one local HTTP connection: it reads the bytes the tee hands it as requests
// (what is written to the service) and responses (what is read back), pairs them strictly in
// order and publishes each transaction twice: with its request, then with its response.
//
// Everything runs inside the tee's Read and Write, on the connection's strand: a request side
// and a response side, each an incremental parser over the bytes as they pass. The request side
// waits (and with it the traffic towards the service) while the previous response is still
// being read, so transaction n+1 is published only after transaction n is complete. Response
// bytes that come before their request is complete (an interim "100 Continue", an early error)
// are held up to a bound and parsed once the request is there; they pass on at once.
//
// Capture never changes or cuts the traffic: at anything it cannot read it stops, and the bytes
// flow on untouched.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <span>
#include <string>

#include "conn/conn.hpp"
#include "conn/tee.hpp"
#include "proto/http.hpp"
#include "proto/http_txn.hpp"

namespace kelvo::proto {

class HttpCapture final : public conn::TeeObserver {
 public:
  // Logs through `connection`, the local connection the tee wraps.
  HttpCapture(std::shared_ptr<Http::TxnBroadcast> txns, std::shared_ptr<util::Meter> reqMeter,
              std::shared_ptr<util::Timer> reqTimer, std::any context, conn::ConnPtr connection);
  ~HttpCapture() override;

  boost::asio::awaitable<void> Written(std::span<const char> bytes) override;
  boost::asio::awaitable<void> Read(std::span<const char> bytes,
                                    boost::system::error_code ec) override;
  // The connection is gone: nothing more is captured and nobody waits any more.
  void Closed() override;

 private:
  struct Parsers;

  boost::asio::awaitable<void> processResponses();
  boost::asio::awaitable<void> waitForResponseSide();
  void finishRequest();
  void stopBoth();

  std::shared_ptr<Http::TxnBroadcast> txns_;
  std::shared_ptr<util::Meter> reqMeter_;
  std::shared_ptr<util::Timer> reqTimer_;
  std::any context_;
  conn::ConnPtr connection_;

  std::unique_ptr<Parsers> parsers_;
  std::string reqBacklog_;  // request bytes the parser has not taken yet
  std::string resBacklog_;  // response bytes the parser has not taken yet
  bool reqStopped_ = false;
  bool resStopped_ = false;
  bool resEnded_ = false;  // the response stream ended (its last bytes may still be in the backlog)
  boost::system::error_code resEndError_;
  bool resBusy_ = false;   // a processResponses call is running
  std::shared_ptr<HttpTxn> current_;  // the transaction whose response is being read
  bool currentHeaderSeen_ = false;
  bool currentBytesSeen_ = false;
  boost::asio::steady_timer responseDone_;  // woken (cancelled) when current_ is done
};

}  // namespace kelvo::proto
