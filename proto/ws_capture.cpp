#include "proto/ws_capture.hpp"

#include <boost/asio/post.hpp>
#include <string>
#include <utility>
#include <vector>

#include "proto/canonical_header.hpp"

namespace kelvo::proto {
namespace {

WsDeflate negotiated(const HttpTxn& txn) {
  const auto response = txn.Resp();
  if (!response) return {};
  const auto& header = response->Response.header;
  const auto it = header.find(CanonicalHeaderKey("Sec-WebSocket-Extensions"));
  if (it == header.end()) return {};
  return ParseWsExtensions(it->second);
}

std::size_t slot(WsDirection direction) { return direction == WsDirection::kToService ? 0 : 1; }

// The log made and hung on the transaction; the capture keeps only a weak hold of it.
std::shared_ptr<WsLog> newLog(const std::shared_ptr<HttpTxn>& txn,
                              std::shared_ptr<CaptureBudget> budget) {
  auto log = std::make_shared<WsLog>(std::move(budget));
  txn->SetWebSocket(log);
  return log;
}

}  // namespace

std::shared_ptr<WsCapture> WsCapture::New(const std::shared_ptr<HttpTxn>& txn,
                                          std::shared_ptr<CaptureBudget> budget,
                                          boost::asio::any_io_executor machine,
                                          std::function<void()> added) {
  return std::make_shared<WsCapture>(Private{}, txn, std::move(budget), std::move(machine),
                                     std::move(added));
}

WsCapture::WsCapture(Private, const std::shared_ptr<HttpTxn>& txn,
                     std::shared_ptr<CaptureBudget> budget, boost::asio::any_io_executor machine,
                     std::function<void()> added)
    : txn_(txn),
      log_(newLog(txn, budget)),
      budget_(std::move(budget)),
      machine_(std::move(machine)),
      added_(std::move(added)),
      toService_(WsDirection::kToService, negotiated(*txn)),
      fromService_(WsDirection::kFromService, negotiated(*txn)) {}

void WsCapture::Written(std::span<const char> bytes, Clock::time_point now) {
  handOver(WsDirection::kToService, bytes, now);
}

void WsCapture::Read(std::span<const char> bytes, Clock::time_point now) {
  handOver(WsDirection::kFromService, bytes, now);
}

void WsCapture::handOver(WsDirection direction, std::span<const char> bytes,
                         Clock::time_point now) {
  if (bytes.empty() || log_.expired()) return;
  {
    std::lock_guard lock(mu_);
    auto& lost = lost_[slot(direction)];
    if (lost) return;
    if (inboxBytes_ + bytes.size() > kInboxLimit) {
      lost = "the capture fell behind the traffic";
    } else if (auto charge = budget_->Take(bytes.size()); !charge) {
      lost = "the capture memory was used up";
    } else {
      inbox_.push_back({direction, now, std::string(bytes.data(), bytes.size()), std::move(charge)});
      inboxBytes_ += bytes.size();
    }
    if (draining_) return;
    draining_ = true;
  }
  boost::asio::post(machine_, [self = shared_from_this()] { self->drain(); });
}

void WsCapture::drain() {
  const auto log = log_.lock();
  std::deque<Chunk> chunks;
  std::optional<std::string> lost[2];
  {
    std::lock_guard lock(mu_);
    if (!log) {
      // The transaction is gone: the bytes are only let go of.
      inbox_.clear();
      inboxBytes_ = 0;
      draining_ = false;
      return;
    }
    // A loss is told once, after the bytes handed over before it: all in `chunks` then.
    for (std::size_t i = 0; i < 2; ++i) {
      if (lost_[i] && !told_[i]) lost[i] = lost_[i];
    }
    chunks.swap(inbox_);
    inboxBytes_ = 0;
  }
  bool added = false;
  for (auto& chunk : chunks) {
    WsFrames& reader = frames(chunk.direction);
    if (reader.Stopped()) continue;
    reader.Feed(chunk.bytes, chunk.time);
    std::vector<WsMessage> messages = reader.Take();
    if (!messages.empty()) {
      log->Add(std::move(messages));
      added = true;
    }
    if (reader.Stopped()) {
      log->Stopped(chunk.direction, *reader.StopReason());
      added = true;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!lost[i]) continue;
    told_[i] = true;
    log->Stopped(i == 0 ? WsDirection::kToService : WsDirection::kFromService, *lost[i]);
    added = true;
  }
  if (added) added_();
  {
    std::lock_guard lock(mu_);
    const bool untold = (lost_[0] && !told_[0]) || (lost_[1] && !told_[1]);
    if (inbox_.empty() && !untold) {
      draining_ = false;
      return;
    }
  }
  // More came meanwhile: read on after whatever else waits on the executor (the views share it).
  boost::asio::post(machine_, [self = shared_from_this()] { self->drain(); });
}

}  // namespace kelvo::proto
