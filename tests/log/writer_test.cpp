/*
 * Checks the background log writer and the queue beneath it. The writer tests pass in a line
 * function that records, fails or blocks, and then use Flush or the writer's destruction to wait
 * for the writer's thread before checking results. The queue tests call RecordQueue directly from
 * one thread to contrast Close, which keeps queued records, with Stop, which discards them.
 */
#include "log/writer.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/log/test_support.hpp"

namespace kelvo::log {
namespace {

using testing::CapturedFd;

Record record(std::string message) {
  return Record{Level::Info, std::chrono::system_clock::now(), "test:1", std::move(message)};
}

// Far enough ahead that a working flush finishes first, yet bounded, so a stuck writer fails the
// test instead of hanging it.
std::chrono::steady_clock::time_point later() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

TEST(WriterTest, WritesEverythingQueuedBeforeItEnds) {
  std::vector<std::string> written;  // only the writer's thread touches it until the join
  {
    Writer writer("TestWriter", [&written](const Record& r) -> util::MaybeError {
      written.push_back(r.message);
      return std::nullopt;
    });
    for (int i = 0; i < 100; ++i) writer.Write(record(std::to_string(i)));
  }
  // Stops here on a wrong count, because the loop below would index past the end of a shorter
  // vector.
  ASSERT_EQ(written.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(written[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(WriterTest, AFailedWriteIsReportedOnceAndLaterRecordsAreDropped) {
  CapturedFd err(STDERR_FILENO);
  int attempts = 0;
  Writer writer("TestWriter", [&attempts](const Record&) -> util::MaybeError {
    if (++attempts == 2) return util::Error("write x: no space left on device");
    return std::nullopt;
  });
  // Far more than the queue holds: none of these may wait for the stopped writer.
  for (int i = 0; i < 10 * static_cast<int>(kWriterQueueLength); ++i) writer.Write(record("r"));
  EXPECT_TRUE(writer.Flush(later()));
  for (int i = 0; i < 10 * static_cast<int>(kWriterQueueLength); ++i) writer.Write(record("r"));
  EXPECT_TRUE(writer.Flush(later()));

  EXPECT_EQ(err.Text(), "TestWriter: write x: no space left on device\n");
  // The first record succeeds and the second fails; the line function is not called again for the
  // remaining ones.
  EXPECT_EQ(attempts, 2);
}

// A writer whose lines wait until the test lets them through.
class GatedLines {
 public:
  Writer::WriteLine Line() {
    return [this](const Record&) -> util::MaybeError {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
      return std::nullopt;
    };
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(WriterTest, FlushGivesUpAtTheDeadline) {
  // Declared before the writer so that it is destroyed after it: the line function holds a pointer
  // to the gate.
  GatedLines gate;
  Writer writer("TestWriter", gate.Line());
  writer.Write(record("held"));

  // The deadline has already arrived and the gate is closed, so the held record cannot be
  // finished.
  EXPECT_FALSE(writer.Flush(std::chrono::steady_clock::now()));
  gate.Open();
  EXPECT_TRUE(writer.Flush(later()));
}

TEST(RecordQueueTest, CloseLetsTheConsumerDrainAndRefusesNewRecords) {
  RecordQueue queue(4);
  ASSERT_TRUE(queue.Push(record("a")));
  ASSERT_TRUE(queue.Push(record("b")));
  queue.Close();
  // Refusal applies to new records alone: "a" and "b" still come out below, in order, before Pop
  // returns empty and ends the loop.
  EXPECT_FALSE(queue.Push(record("c")));

  std::vector<std::string> popped;
  while (auto r = queue.Pop()) popped.push_back(r->message);
  EXPECT_EQ(popped, (std::vector<std::string>{"a", "b"}));
}

TEST(RecordQueueTest, StopDropsWhatIsQueued) {
  RecordQueue queue(4);
  ASSERT_TRUE(queue.Push(record("a")));
  queue.Stop();
  EXPECT_FALSE(queue.Pop());
  EXPECT_FALSE(queue.Push(record("b")));
  // A stopped queue counts as done although "a" was not popped, so even a deadline of now
  // succeeds.
  EXPECT_TRUE(queue.WaitDone(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace kelvo::log
