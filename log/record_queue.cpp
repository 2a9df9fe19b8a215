/*
 * One mutex guards the deque, the flags and two running counts, while three condition variables
 * wait for room, for a record and for progress. A record counts as done only when the consumer
 * calls Done after Pop, so a flush also covers the one still being written.
 */
#include "log/record_queue.hpp"

#include <utility>

namespace kelvo::log {

bool RecordQueue::Push(Record record) {
  std::unique_lock lock(mutex_);
  notFull_.wait(lock, [this] { return closed_ || records_.size() < capacity_; });
  if (closed_) return false;
  records_.push_back(std::move(record));
  ++pushed_;
  notEmpty_.notify_one();
  return true;
}

std::optional<Record> RecordQueue::Pop() {
  std::unique_lock lock(mutex_);
  notEmpty_.wait(lock, [this] { return closed_ || !records_.empty(); });
  if (records_.empty()) return std::nullopt;
  Record record = std::move(records_.front());
  records_.pop_front();
  notFull_.notify_one();
  return record;
}

void RecordQueue::Done() {
  std::lock_guard lock(mutex_);
  ++done_;
  progress_.notify_all();
}

bool RecordQueue::WaitDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Fixed on entry, so later pushes don't prolong the wait: with pushed_ 5 and done_ 3, two more
  // Done calls end it.
  const std::uint64_t target = pushed_;
  return progress_.wait_until(lock, deadline, [&] { return stopped_ || done_ >= target; });
}

void RecordQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
}

void RecordQueue::Stop() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Cleared records never reach done_, so without this flag a waiting flush would run to its
  // deadline.
  stopped_ = true;
  records_.clear();
  notFull_.notify_all();
  notEmpty_.notify_all();
  progress_.notify_all();
}

}  // namespace kelvo::log
