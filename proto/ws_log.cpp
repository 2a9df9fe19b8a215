#include "proto/ws_log.hpp"

#include <algorithm>

namespace kelvo::proto {

namespace {

// The message's object, its place in the log and a share of the allocator's bookkeeping.
constexpr std::size_t kMessageOverhead = 160;

}  // namespace

std::size_t ApproxSize(const WsMessage& message) {
  return kMessageOverhead + message.Bytes.capacity() + message.CloseReason.capacity();
}

WsLog::WsLog(std::shared_ptr<CaptureBudget> budget, std::size_t maxMessages, std::size_t maxBytes)
    : budget_(std::move(budget)), maxMessages_(maxMessages), maxBytes_(maxBytes) {}

void WsLog::Add(std::vector<WsMessage> messages) {
  // Charged before the lock: a charge that needs room may make the store let go of
  // transactions, and of their logs.
  std::vector<Kept> taken;
  taken.reserve(messages.size());
  std::uint64_t refused = 0;
  for (auto& message : messages) {
    message.Bytes.shrink_to_fit();
    auto charge = budget_->Take(ApproxSize(message));
    if (!charge) {
      taken.push_back({{.Seq = 0, .Message = {}}, {}});  // holds its number only
      ++refused;
      continue;
    }
    taken.push_back({{.Seq = 0, .Message = std::move(message)}, std::move(charge)});
  }
  std::lock_guard lock(mu_);
  refused_ += refused;
  for (auto& kept : taken) {
    kept.numbered.Seq = next_++;
    if (!kept.charge) continue;
    bytes_ += kept.numbered.Message.Bytes.size();
    messages_.push_back(std::move(kept));
  }
  // The newest message stays even when it alone passes the byte budget.
  while (messages_.size() > 1 && (messages_.size() > maxMessages_ || bytes_ > maxBytes_)) {
    bytes_ -= messages_.front().numbered.Message.Bytes.size();
    messages_.pop_front();
    ++dropped_;
  }
}

void WsLog::Stopped(WsDirection direction, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto& slot = direction == WsDirection::kToService ? toServiceStopped_ : fromServiceStopped_;
  if (!slot) slot = reason;
}

WsLog::Snapshot WsLog::Read(std::uint64_t from) const {
  std::lock_guard lock(mu_);
  Snapshot out;
  const auto first = std::lower_bound(
      messages_.begin(), messages_.end(), from,
      [](const Kept& kept, std::uint64_t seq) { return kept.numbered.Seq < seq; });
  for (auto it = first; it != messages_.end(); ++it) out.Messages.push_back(it->numbered);
  out.Next = next_;
  out.Dropped = dropped_;
  out.Refused = refused_;
  out.ToServiceStopped = toServiceStopped_;
  out.FromServiceStopped = fromServiceStopped_;
  return out;
}

std::uint64_t WsLog::Count() const {
  std::lock_guard lock(mu_);
  return next_;
}

}  // namespace kelvo::proto
