// A connection around the connection to a local HTTP service that lets the traffic be observed
// while it flows: every byte written to it (the requests) and every byte read from it (the
// responses) is handed, in order, to an observer. Written bytes are observed right after they
// reached the connection. Read bytes are observed once per burst: the tee reads what the
// connection holds (up to 64 KiB) at once, hands it out in the reader's small steps, and hands the
// burst to the observer when its last byte reached the reader (or the tee closed: then as far as
// the reader got). The observer is called synchronously and never makes the traffic wait; it
// never changes or holds back a byte.
//
// The tee also carries the HTTP idle limit: 120 seconds without activity (a Touch or a deadline
// set on it; a copy step touches it) close the pair cleanly: the wrapped connection is closed, a
// pending Read and every later Read or Write fail with "time out" before touching it. The limit is
// the wrapped connection's own idle limit (the caller's, when it sets a shorter one), so the
// connection's one watchdog enforces it; a time-out while the caller's own deadline is still
// ahead is then the idle limit's. A limit that passes while nothing is pending is noticed by the
// next Read or Write.
//
// Threading: as for every connection; Read and Write run on the wrapped connection's strand.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <span>

#include "conn/conn.hpp"

namespace kelvo::conn {

class TeeObserver {
 public:
  virtual ~TeeObserver() = default;
  // Bytes that were written to the connection, in order.
  virtual void Written(std::span<const char> bytes) = 0;
  // Bytes that were read from the connection, in order; `ec` is set once, with the read that
  // ended the stream (end of stream or a failure).
  virtual void Read(std::span<const char> bytes, boost::system::error_code ec) = 0;
  // The tee was closed or its idle limit passed, and no Read or Write is on its way any more
  // (bytes a write delivered while the close came are observed first); called once, on the
  // connection's strand.
  virtual void Closed() {}
};

class Tee final : public Conn, public std::enable_shared_from_this<Tee> {
  struct Private {
    explicit Private() = default;
  };

 public:
  static constexpr std::chrono::seconds kHttpIdleLimit{120};

  Tee(Private, ConnPtr connection, std::shared_ptr<TeeObserver> observer,
      std::chrono::milliseconds idleLimit);
  ~Tee() override;

  boost::asio::awaitable<IoResult> Read(std::span<char> buffer) override;
  boost::asio::awaitable<IoResult> Write(std::span<const char> data) override;
  std::size_t Buffered() const override {
    return burstSize_ - burstUsed_ + connection_->Buffered();
  }

  bool TimedOut() const { return timedOut_.load(); }

  // Everything else is the wrapped connection's, identity and log prefix included.
  util::MaybeError Close() override;
  util::MaybeError CloseRead() override { return connection_->CloseRead(); }
  Addr LocalAddr() const override { return connection_->LocalAddr(); }
  Addr RemoteAddr() const override { return connection_->RemoteAddr(); }
  // Each is activity too; the wrapped connection gets `t`, the idle limit stays beside it.
  util::MaybeError SetDeadline(Clock::time_point t) override;
  util::MaybeError SetReadDeadline(Clock::time_point t) override;
  util::MaybeError SetWriteDeadline(Clock::time_point t) override;
  // The wrapped connection gets the shorter of `limit` and the HTTP idle limit.
  util::MaybeError SetIdleLimit(Clock::duration limit) override;
  void Touch() override { connection_->Touch(); }
  std::string Id() const override { return connection_->Id(); }
  void SetType(std::string_view type) override { connection_->SetType(type); }
  void ServTls(std::shared_ptr<const TlsConfig> config) override { connection_->ServTls(config); }
  const boost::asio::any_io_executor& get_executor() const override {
    return connection_->get_executor();
  }
  void AddLogPrefix(std::string_view tag) override { connection_->AddLogPrefix(tag); }
  void ClearLogPrefixes() override { connection_->ClearLogPrefixes(); }

  friend std::shared_ptr<Tee> NewTee(ConnPtr connection, std::shared_ptr<TeeObserver> observer,
                                     std::chrono::milliseconds idleLimit);

 protected:
  bool enabled(log::Level level) const override { return connection_->Enabled(level); }
  util::Error logAt(log::Level level, std::uint_least32_t line, std::string_view format,
                    std::span<const util::FmtArg> args) const override {
    return connection_->LogAt(level, line, format, args);
  }

 private:
  using Rep = Clock::rep;
  enum Direction { kRead = 0, kWrite = 1 };

  // A time-out the wrapped connection reported for `direction` came from the idle limit.
  bool idleTimeout(const IoResult& result, Direction direction) const;
  void expire();
  // Hands the observer what the reader took of the burst and has not been observed yet (with
  // the end of the stream once all of it was taken); frees the burst once it was taken in full.
  void observeBurst();
  void dropBurst();
  // After a Read or Write: the observer's Closed once the tee is closed and nothing is pending.
  void settle();

  ConnPtr connection_;
  std::shared_ptr<TeeObserver> observer_;
  const Clock::duration idleLimit_;
  std::array<std::atomic<Rep>, 2> deadlines_{};  // the caller's, per direction; 0: none
  std::atomic<Rep> callerIdleLimit_{0};          // the caller's idle limit; 0: none
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> closed_{false};
  bool readEnded_ = false;  // the observer has seen the end of the read side
  int pending_ = 0;         // Reads and Writes under way (strand only)
  // The burst read from the connection (strand only): [0, burstUsed_) went to the reader,
  // [0, burstObserved_) to the observer; burstEnd_ is how the read that filled it ended.
  std::unique_ptr<char[]> burst_;  // from a pool of the thread's; none between bursts
  std::size_t burstSize_ = 0;
  std::size_t burstUsed_ = 0;
  std::size_t burstObserved_ = 0;
  boost::system::error_code burstEnd_;
  bool settled_ = false;    // the observer was told of the close (strand only)
};

// Starts the idle limit at once, as the wrapped connection's idle limit.
std::shared_ptr<Tee> NewTee(ConnPtr connection, std::shared_ptr<TeeObserver> observer,
                            std::chrono::milliseconds idleLimit = Tee::kHttpIdleLimit);

}  // namespace kelvo::conn
