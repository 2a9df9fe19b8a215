// The capture of an upgraded connection's WebSocket messages: both directions read by their own
// frame reader into the log that hangs on the "101" transaction. Called on the connection's
// strand; never touches the traffic.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "proto/http_txn.hpp"
#include "proto/ws_frames.hpp"
#include "proto/ws_log.hpp"

namespace kelvo::proto {

class WsCapture {
 public:
  // `txn` was answered "101 Switching Protocols"; its response says what was negotiated.
  explicit WsCapture(std::shared_ptr<HttpTxn> txn);

  // Each returns whether messages were added to the log.
  bool Written(std::span<const char> bytes, std::chrono::system_clock::time_point now);
  bool Read(std::span<const char> bytes, std::chrono::system_clock::time_point now);

  const std::shared_ptr<HttpTxn>& Txn() const { return txn_; }

 private:
  bool feed(WsFrames& frames, std::span<const char> bytes,
            std::chrono::system_clock::time_point now);

  std::shared_ptr<HttpTxn> txn_;
  std::shared_ptr<WsLog> log_;
  WsFrames toService_;
  WsFrames fromService_;
};

}  // namespace kelvo::proto
