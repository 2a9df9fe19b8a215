#include "proto/ws_log.hpp"

namespace kelvo::proto {

WsLog::WsLog(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages_(maxMessages), maxBytes_(maxBytes) {}

void WsLog::Add(std::vector<WsMessage> messages) {
  std::lock_guard lock(mu_);
  for (auto& message : messages) {
    bytes_ += message.Bytes.size();
    messages_.push_back(std::move(message));
  }
  // The newest message stays even when it alone passes the byte budget.
  while (messages_.size() > 1 && (messages_.size() > maxMessages_ || bytes_ > maxBytes_)) {
    bytes_ -= messages_.front().Bytes.size();
    messages_.pop_front();
    ++dropped_;
  }
}

void WsLog::Stopped(WsDirection direction, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto& slot = direction == WsDirection::kToService ? toServiceStopped_ : fromServiceStopped_;
  if (!slot) slot = reason;
}

WsLog::Snapshot WsLog::Read() const {
  std::lock_guard lock(mu_);
  Snapshot out;
  out.Messages.assign(messages_.begin(), messages_.end());
  out.Dropped = dropped_;
  out.ToServiceStopped = toServiceStopped_;
  out.FromServiceStopped = fromServiceStopped_;
  return out;
}

}  // namespace kelvo::proto
