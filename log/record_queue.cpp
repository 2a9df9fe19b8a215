#include "log/record_queue.hpp"

#include <utility>

namespace kelvo::log {

bool RecordQueue::Push(Record record) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock, [this] { return closed_ || records_.size() < capacity_; });
  if (closed_) return false;
  records_.push_back(std::move(record));
  ++pushed_;
  not_empty_.notify_one();
  return true;
}

std::optional<Record> RecordQueue::Pop() {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [this] { return closed_ || !records_.empty(); });
  if (records_.empty()) return std::nullopt;
  Record record = std::move(records_.front());
  records_.pop_front();
  not_full_.notify_one();
  return record;
}

void RecordQueue::Done() {
  std::lock_guard lock(mutex_);
  ++done_;
  progress_.notify_all();
}

bool RecordQueue::WaitDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  return progress_.wait_until(lock, deadline, [&] { return stopped_ || done_ >= target; });
}

void RecordQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

void RecordQueue::Stop() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  stopped_ = true;
  records_.clear();
  not_full_.notify_all();
  not_empty_.notify_all();
  progress_.notify_all();
}

}  // namespace kelvo::log
