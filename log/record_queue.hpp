// The bounded hand-over of records from any number of log calls to one writer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "log/record.hpp"

namespace kelvo::log {

class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits only while the queue is full. False, and the record dropped, once the queue is closed.
  bool Push(Record record);

  // The next record in the order pushed; waits for one. Empty once closed and drained.
  std::optional<Record> Pop();

  // The consumer has finished with the record it popped last.
  void Done();

  // Waits until every record pushed before this call is done, or the queue was stopped.
  // False only when the deadline came first.
  bool WaitDone(std::chrono::steady_clock::time_point deadline);

  // Takes no more records; the consumer still gets what is queued.
  void Close();

  // The consumer gives up: takes no more records and drops the queued ones, so that neither
  // a log call nor a flush ever waits for it again.
  void Stop();

 private:
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::condition_variable progress_;
  std::deque<Record> records_;
  const std::size_t capacity_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace kelvo::log
