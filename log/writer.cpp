#include "log/writer.hpp"

#include <pthread.h>

#include <utility>

#include "log/fd_output.hpp"

namespace kelvo::log {

Writer::Writer(std::string name, WriteLine writeLine)
    : name_(std::move(name)), writeLine_(std::move(writeLine)), thread_([this] { run(); }) {}

Writer::~Writer() {
  queue_.Close();
  thread_.join();
}

void Writer::Write(Record record) { queue_.Push(std::move(record)); }

bool Writer::Flush(std::chrono::steady_clock::time_point deadline) {
  return queue_.WaitDone(deadline);
}

void Writer::run() {
  // Named so that ps, gdb and the tests can tell the log writers apart.
  ::pthread_setname_np(::pthread_self(), kThreadName);
  while (auto record = queue_.Pop()) {
    if (auto err = writeLine_(*record)) {
      ReportToStderr(name_ + ": " + err->Message());
      queue_.Stop();
      return;
    }
    queue_.Done();
  }
}

}  // namespace kelvo::log
