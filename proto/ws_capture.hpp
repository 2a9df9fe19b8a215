// The capture of an upgraded connection's WebSocket messages, kept off the traffic's path: the
// tee's calls (on the connection's strand, inside the copy steps) only hand the bytes over to an
// inbox, bounded and charged to the capture budget; the frame readers of both directions
// (unmasking, inflating) run on another executor, and add what they read to the log that hangs on
// the "101" transaction.
//
// A direction whose bytes do not fit the inbox (the readers fell behind, or the budget is used
// up) stops being read, with a reason in the log: its next frame could not be found again. The
// capture holds the transaction and its log weakly: once the views let the transaction go,
// nothing more is read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "proto/capture_budget.hpp"
#include "proto/http_txn.hpp"
#include "proto/ws_frames.hpp"
#include "proto/ws_log.hpp"

namespace kelvo::proto {

class WsCapture : public std::enable_shared_from_this<WsCapture> {
  struct Private {};

 public:
  // Bytes handed over and not yet read, both directions together.
  static constexpr std::size_t kInboxLimit = 4 * 1024 * 1024;

  using Clock = std::chrono::system_clock;

  // `txn` was answered "101 Switching Protocols"; its response says what was negotiated. The
  // readers run on `machine`, which calls `added` after they added messages to the log.
  static std::shared_ptr<WsCapture> New(const std::shared_ptr<HttpTxn>& txn,
                                        std::shared_ptr<CaptureBudget> budget,
                                        boost::asio::any_io_executor machine,
                                        std::function<void()> added);
  WsCapture(Private, const std::shared_ptr<HttpTxn>& txn, std::shared_ptr<CaptureBudget> budget,
            boost::asio::any_io_executor machine, std::function<void()> added);

  // Bytes written to the service and read from it; they are copied, never waited for.
  void Written(std::span<const char> bytes, Clock::time_point now);
  void Read(std::span<const char> bytes, Clock::time_point now);

  // Null once nobody holds the transaction any more.
  std::shared_ptr<HttpTxn> Txn() const { return txn_.lock(); }

 private:
  struct Chunk {
    WsDirection direction;
    Clock::time_point time;
    std::string bytes;
    CaptureBudget::Charge charge;
  };

  void handOver(WsDirection direction, std::span<const char> bytes, Clock::time_point now);
  // On the machine: reads what was handed over so far, then comes again if more came meanwhile,
  // so that messages are told as they are read and other work on the executor goes on.
  void drain();
  WsFrames& frames(WsDirection direction) {
    return direction == WsDirection::kToService ? toService_ : fromService_;
  }

  const std::weak_ptr<HttpTxn> txn_;
  const std::weak_ptr<WsLog> log_;
  const std::shared_ptr<CaptureBudget> budget_;
  const boost::asio::any_io_executor machine_;
  const std::function<void()> added_;

  std::mutex mu_;  // guards the inbox and what follows it
  std::deque<Chunk> inbox_;
  std::size_t inboxBytes_ = 0;
  bool draining_ = false;  // a drain is on its way or running
  // Why a direction is no longer handed over; told in the log once its bytes before were read.
  std::optional<std::string> lost_[2];

  // The machine's own: only one drain runs at a time.
  bool told_[2] = {false, false};  // the loss of that direction is in the log
  WsFrames toService_;
  WsFrames fromService_;
};

}  // namespace kelvo::proto
