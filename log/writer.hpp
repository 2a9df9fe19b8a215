// A log writer: its own thread takes records from a queue of 32, in order, and writes one line
// for each, so lines from different threads never interleave and callers wait only while the
// queue is full.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "log/record.hpp"
#include "log/record_queue.hpp"
#include "util/error.hpp"

namespace kelvo::log {

inline constexpr std::size_t kWriterQueueLength = 32;

class Writer {
 public:
  // The name of every writer thread.
  static constexpr const char* kThreadName = "kelvo-log";

  // Writes one record as a line; an error ends the writer.
  using WriteLine = std::move_only_function<util::MaybeError(const Record&)>;

  // `name` starts the standard-error line that reports a failed write.
  Writer(std::string name, WriteLine writeLine);
  // Writes what is still queued, then ends the thread.
  ~Writer();

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the record; waits only while the queue is full. After a failed write, records are
  // dropped instead, so a log call never hangs on a broken writer.
  void Write(Record record);

  // Waits until everything queued so far is written (or dropped). False when the deadline came
  // first.
  bool Flush(std::chrono::steady_clock::time_point deadline);

 private:
  void run();

  const std::string name_;
  WriteLine writeLine_;
  RecordQueue queue_{kWriterQueueLength};
  std::thread thread_;  // last: it runs on the members above
};

}  // namespace kelvo::log
