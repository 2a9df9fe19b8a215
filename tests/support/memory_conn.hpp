// An in-memory connection for tests and fuzz targets: reads hand out the chunks the test
// scripted, then the end of the stream (or an error the test chose); writes are recorded; log
// lines are formatted as the real loggers format them and kept.
//
// Failure injection: a FailCount shared by one or more connections makes their Nth read or write
// fail. Moving that failure through every operation shows that the code under test reports each
// failure, never hangs on one and never takes a half result as whole; tests/support/
// fail_matrix.hpp runs that loop and bounded_run.hpp the code under test:
//
//   FailMatrix(asio::error::connection_reset, [&](FailCount& failing) {
//     asio::io_context io;
//     MemoryConn conn(io.get_executor());
//     conn.SetFailCount(failing);
//     conn.Send(...);
//     const auto result = RunBounded(io, codeUnderTest(conn));
//     ASSERT_TRUE(result) << "hung";
//     if (!failing.Fired()) { ...the clean run...; return; }
//     ...expect failing.Error() reported...
//   });
//
// Every Read and Write completes through the executor, never inline, as a socket's would, so
// coroutines sharing a connection (or the two ends of a copy) interleave. A read that finds no
// chunk left ends the stream, unless the test holds it open (StayOpen): then the read waits for a
// Send, EndWith, Close, CloseRead or its deadline, like a quiet peer.
//
// Single-threaded: the connection, its FailCount and the test's calls all belong to the thread
// that runs the executor (Close included, unlike a real connection).
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conn/conn.hpp"
#include "conn/errors.hpp"
#include "util/format.hpp"
#include "util/gate.hpp"
#include "util/no_throw.hpp"

namespace kelvo::testing {

// Counts the operations of the connections that share it; the Nth (counting from 1) fails with
// `error`, and so does every one after it, as on a socket that broke.
class FailCount {
 public:
  explicit FailCount(std::size_t n,
                     boost::system::error_code error = boost::asio::error::connection_reset)
      : n_(n), error_(error) {}

  // Called by each operation as it starts: the error it must fail with, or none.
  boost::system::error_code Next() {
    if (count_ < n_) ++count_;
    return Fired() ? error_ : boost::system::error_code{};
  }

  // Whether the Nth operation came: false after a run with fewer operations.
  bool Fired() const { return count_ == n_; }
  // Operations counted so far (at most N).
  std::size_t Count() const { return count_; }
  const boost::system::error_code& Error() const { return error_; }

 private:
  std::size_t n_;
  boost::system::error_code error_;
  std::size_t count_ = 0;
};

class MemoryConn final : public conn::Conn {
 public:
  struct LogLine {
    log::Level level;
    std::string text;
  };

  // `id` as Id() gives it ("typ:hex"); SetType renames its type.
  explicit MemoryConn(boost::asio::any_io_executor executor, std::string id = "ctl:1")
      : executor_(std::move(executor)), id_(std::move(id)), arrival_(executor_) {}

  // --- What the peer sends -----------------------------------------------------------------

  // The next bytes the peer sends. One read never takes more than one chunk, so chunks model
  // the pieces in which data arrives.
  void Send(std::string chunk) { push(std::move(chunk), false); }
  // A chunk that arrived together with the one before it: Buffered counts it from the moment
  // that one is reachable, so a reader sees more waiting.
  void SendQueued(std::string chunk) { push(std::move(chunk), true); }
  // What reads report once every chunk is taken: the end of stream unless set.
  void EndWith(boost::system::error_code ec) {
    end_ = ec;
    wakeReaders();
  }
  // Once every chunk is taken, reads wait (for more, the end, a close or their deadline).
  void StayOpen() { end_.reset(); }

  // --- How writes go -----------------------------------------------------------------------

  // Writes fail with `ec` once `after` bytes in all have been written; the bytes up to that
  // point are still taken, and the failing write reports them. A cleared `ec` lifts it.
  void FailWrites(boost::system::error_code ec, std::size_t after = 0) {
    writeError_ = ec;
    writeLimit_ = after;
  }
  // Every write takes only half its bytes and reports success: a broken connection the caller
  // must catch.
  void ShortWrites() { shortWrites_ = true; }
  // Takes every write in pieces of `size` bytes and lets other tasks run after each piece, as a
  // socket that takes a long write bit by bit.
  void SplitWrites(std::size_t size) { piece_ = size; }

  // Makes this connection's reads and writes count on `failures` (which must outlive them).
  void SetFailCount(FailCount& failures) { failures_ = &failures; }

  // --- What happened -----------------------------------------------------------------------

  const std::string& Written() const { return written_; }
  // The bytes each Write call took, one entry per call (failed ones too).
  const std::vector<std::string>& Writes() const { return writes_; }
  // The size of every Read that handed out bytes.
  const std::vector<std::size_t>& ReadSizes() const { return readSizes_; }
  const std::vector<LogLine>& Log() const { return log_; }
  // Calls of the three deadline setters.
  int DeadlinesSet() const { return deadlinesSet_; }
  conn::Clock::time_point ReadDeadline() const { return readDeadline_; }
  conn::Clock::time_point WriteDeadline() const { return writeDeadline_; }
  // The idle limit last set (kept, not enforced) and the calls of Touch.
  conn::Clock::duration IdleLimit() const { return idleLimit_; }
  int Touches() const { return touches_; }
  bool Closed() const { return closed_; }
  bool ReadClosed() const { return readClosed_; }
  // The tags given to AddLogPrefix, as "[a] [b]"; log lines are kept without them.
  const std::string& LogPrefix() const { return prefix_; }

  // --- The connection ----------------------------------------------------------------------

  boost::asio::awaitable<conn::IoResult> Read(std::span<char> buffer) override {
    co_await yield();
    if (failures_) {
      if (const auto ec = failures_->Next()) co_return conn::IoResult{0, ec};
    }
    for (;;) {
      if (closed_) co_return conn::IoResult{0, conn::Errc::closed};
      if (expired(readDeadline_)) co_return conn::IoResult{0, conn::Errc::timeout};
      if (readClosed_) co_return conn::IoResult{0, conn::Errc::eof};
      if (!incoming_.empty()) break;
      if (end_) co_return conn::IoResult{0, *end_};
      // Nothing yet and the stream is open: wait for news, at most until the deadline.
      arrival_.Close(readDeadline_ == conn::Clock::time_point{} ? conn::Clock::time_point::max()
                                                                : readDeadline_);
      co_await arrival_.Wait(util::kNoThrow);
    }
    Chunk& chunk = incoming_.front();
    const std::size_t n = std::min(buffer.size(), chunk.bytes.size());
    std::copy_n(chunk.bytes.data(), n, buffer.data());
    chunk.bytes.erase(0, n);
    started_ = !chunk.bytes.empty();
    if (!started_) incoming_.pop_front();
    readSizes_.push_back(n);
    co_return conn::IoResult{n, {}};
  }

  boost::asio::awaitable<conn::IoResult> Write(std::span<const char> data) override {
    co_await yield();
    const std::size_t entry = writes_.size();
    writes_.emplace_back();
    if (failures_) {
      if (const auto ec = failures_->Next()) co_return conn::IoResult{0, ec};
    }
    if (closed_) co_return conn::IoResult{0, conn::Errc::closed};
    if (expired(writeDeadline_)) co_return conn::IoResult{0, conn::Errc::timeout};

    std::size_t n = shortWrites_ ? data.size() / 2 : data.size();
    const bool fails = writeError_ && written_.size() + n > writeLimit_;
    if (fails) n = writeLimit_ - std::min(writeLimit_, written_.size());
    const std::size_t piece = piece_ == 0 ? std::max<std::size_t>(n, 1) : piece_;
    for (std::size_t done = 0; done < n; done += piece) {
      const auto part = data.subspan(done, std::min(piece, n - done));
      written_.append(part.data(), part.size());
      writes_[entry].append(part.data(), part.size());
      if (piece_ != 0) {
        co_await yield();
        if (closed_) co_return conn::IoResult{done + part.size(), conn::Errc::closed};
      }
    }
    co_return conn::IoResult{n, fails ? writeError_ : boost::system::error_code{}};
  }

  // Bytes a read hands out at once: the rest of a chunk a read has begun (or a queued front
  // chunk), and every queued chunk behind it.
  std::size_t Buffered() const override {
    if (incoming_.empty() || (!started_ && !incoming_.front().queued)) return 0;
    std::size_t n = incoming_.front().bytes.size();
    for (std::size_t i = 1; i < incoming_.size() && incoming_[i].queued; ++i) {
      n += incoming_[i].bytes.size();
    }
    return n;
  }

  util::MaybeError Close() override {
    closed_ = true;
    wakeReaders();
    return std::nullopt;
  }
  // Later reads see the end of stream, as after shutting a socket's reading half.
  util::MaybeError CloseRead() override {
    readClosed_ = true;
    wakeReaders();
    return std::nullopt;
  }

  conn::Addr LocalAddr() const override { return {"tcp", std::nullopt, 0}; }
  conn::Addr RemoteAddr() const override { return {"tcp", std::nullopt, 0}; }

  util::MaybeError SetDeadline(conn::Clock::time_point t) override {
    readDeadline_ = writeDeadline_ = t;
    return deadlineSet();
  }
  util::MaybeError SetReadDeadline(conn::Clock::time_point t) override {
    readDeadline_ = t;
    return deadlineSet();
  }
  util::MaybeError SetWriteDeadline(conn::Clock::time_point t) override {
    writeDeadline_ = t;
    return deadlineSet();
  }
  util::MaybeError SetIdleLimit(conn::Clock::duration limit) override {
    idleLimit_ = limit;
    return std::nullopt;
  }
  void Touch() override { ++touches_; }

  std::string Id() const override { return id_; }
  void SetType(std::string_view type) override {
    const auto colon = id_.find(':');
    id_ = std::string(type) + (colon == std::string::npos ? "" : id_.substr(colon));
  }
  void ServTls(std::shared_ptr<const conn::TlsConfig>) override {}
  const boost::asio::any_io_executor& get_executor() const override { return executor_; }

  void AddLogPrefix(std::string_view tag) override {
    if (!prefix_.empty()) prefix_ += ' ';
    prefix_ += "[" + std::string(tag) + "]";
  }
  void ClearLogPrefixes() override { prefix_.clear(); }

 protected:
  util::Error logAt(log::Level level, std::uint_least32_t, std::string_view format,
                    std::span<const util::FmtArg> args) const override {
    // As the real loggers do: Debug and Info write a text without arguments as it stands.
    const bool asItStands = args.empty() && (level == log::Level::Debug || level == log::Level::Info);
    std::string text = asItStands ? std::string(format) : util::Format(format, args);
    log_.push_back({level, text});
    return util::Error(std::move(text));
  }

 private:
  struct Chunk {
    std::string bytes;
    bool queued = false;  // arrived together with the chunk before it
  };

  static bool expired(conn::Clock::time_point deadline) {
    return deadline != conn::Clock::time_point{} && conn::Clock::now() >= deadline;
  }

  static boost::asio::awaitable<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }

  void push(std::string bytes, bool queued) {
    incoming_.push_back({std::move(bytes), queued});
    wakeReaders();
  }

  // A waiting read looks again; it closes the gate anew before it waits.
  void wakeReaders() { arrival_.Open(); }

  util::MaybeError deadlineSet() {
    ++deadlinesSet_;
    // A waiting read picks up the new deadline.
    wakeReaders();
    return std::nullopt;
  }

  boost::asio::any_io_executor executor_;
  std::string id_;
  std::string prefix_;

  std::deque<Chunk> incoming_;
  bool started_ = false;  // a read has taken part of the front chunk
  std::optional<boost::system::error_code> end_ = make_error_code(conn::Errc::eof);
  util::Gate arrival_;
  FailCount* failures_ = nullptr;

  boost::system::error_code writeError_;
  std::size_t writeLimit_ = 0;
  bool shortWrites_ = false;
  std::size_t piece_ = 0;

  std::string written_;
  std::vector<std::string> writes_;
  std::vector<std::size_t> readSizes_;
  mutable std::vector<LogLine> log_;
  int deadlinesSet_ = 0;
  conn::Clock::time_point readDeadline_{};
  conn::Clock::time_point writeDeadline_{};
  conn::Clock::duration idleLimit_{};
  int touches_ = 0;
  bool closed_ = false;
  bool readClosed_ = false;
};

}  // namespace kelvo::testing
