#include "conn/tee.hpp"

#include <boost/asio/dispatch.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "conn/errors.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;

namespace {

Clock::rep toRep(Clock::time_point t) { return t.time_since_epoch().count(); }

// The most one burst takes from the connection: what the copy gathers into one write.
constexpr std::size_t kBurstSize = 64 * 1024;
// Idle burst buffers kept per thread; more are freed.
constexpr std::size_t kPooledBursts = 4;

std::vector<std::unique_ptr<char[]>>& burstPool() {
  thread_local std::vector<std::unique_ptr<char[]>> pool;
  return pool;
}

std::unique_ptr<char[]> takeBurst() {
  auto& pool = burstPool();
  if (pool.empty()) return std::make_unique_for_overwrite<char[]>(kBurstSize);
  auto burst = std::move(pool.back());
  pool.pop_back();
  return burst;
}

void giveBack(std::unique_ptr<char[]> burst) {
  auto& pool = burstPool();
  if (burst && pool.size() < kPooledBursts) pool.push_back(std::move(burst));
}

}  // namespace

Tee::Tee(Private, ConnPtr connection, std::shared_ptr<TeeObserver> observer,
         std::chrono::milliseconds idleLimit)
    : connection_(std::move(connection)),
      observer_(std::move(observer)),
      idleLimit_(idleLimit) {}

Tee::~Tee() = default;

std::shared_ptr<Tee> NewTee(ConnPtr connection, std::shared_ptr<TeeObserver> observer,
                            std::chrono::milliseconds idleLimit) {
  auto tee = std::make_shared<Tee>(Tee::Private{}, std::move(connection), std::move(observer),
                                   idleLimit);
  tee->connection_->SetIdleLimit(idleLimit);
  return tee;
}

util::MaybeError Tee::SetDeadline(Clock::time_point t) {
  deadlines_[kRead].store(toRep(t));
  deadlines_[kWrite].store(toRep(t));
  connection_->Touch();
  return connection_->SetDeadline(t);
}

util::MaybeError Tee::SetReadDeadline(Clock::time_point t) {
  deadlines_[kRead].store(toRep(t));
  connection_->Touch();
  return connection_->SetReadDeadline(t);
}

util::MaybeError Tee::SetWriteDeadline(Clock::time_point t) {
  deadlines_[kWrite].store(toRep(t));
  connection_->Touch();
  return connection_->SetWriteDeadline(t);
}

util::MaybeError Tee::SetIdleLimit(Clock::duration limit) {
  callerIdleLimit_.store(limit.count());
  const bool shorter = limit != Clock::duration::zero() && limit < idleLimit_;
  return connection_->SetIdleLimit(shorter ? limit : idleLimit_);
}

// With the caller's deadline still ahead (or none) and no shorter idle limit of the caller's,
// only the HTTP idle limit can have passed. Checked only after a time-out, so the clock costs
// nothing on the copy path.
bool Tee::idleTimeout(const IoResult& result, Direction direction) const {
  if (result.ec != Errc::timeout) return false;
  const Rep callerLimit = callerIdleLimit_.load();
  if (callerLimit != 0 && callerLimit < idleLimit_.count()) return false;
  const Rep own = deadlines_[direction].load();
  return own == 0 || toRep(Clock::now()) < own;
}

void Tee::expire() {
  timedOut_.store(true);
  Close();
}

util::MaybeError Tee::Close() {
  if (!closed_.exchange(true)) {
    asio::dispatch(get_executor(), [self = shared_from_this()] { self->settle(); });
  }
  return connection_->Close();
}

void Tee::settle() {
  if (settled_ || pending_ > 0 || !closed_.load()) return;
  // What the reader took of a burst cut short by the close was delivered: it is observed.
  observeBurst();
  settled_ = true;
  observer_->Closed();
}

void Tee::observeBurst() {
  const bool whole = burstUsed_ == burstSize_;
  const boost::system::error_code end = whole ? burstEnd_ : boost::system::error_code{};
  if (!readEnded_ && !settled_ && (burstUsed_ > burstObserved_ || end)) {
    readEnded_ = static_cast<bool>(end);
    observer_->Read(std::span<const char>(burst_.get() + burstObserved_, burstUsed_ - burstObserved_),
                    end);
  }
  burstObserved_ = burstUsed_;
  if (whole) dropBurst();
}

void Tee::dropBurst() {
  giveBack(std::move(burst_));
  burstSize_ = burstUsed_ = burstObserved_ = 0;
}

asio::awaitable<IoResult> Tee::Read(std::span<char> buffer) {
  if (timedOut_.load()) co_return IoResult{0, Errc::http_timeout};
  if (burstUsed_ < burstSize_) {
    if (!closed_.load()) {
      const std::size_t n = std::min(buffer.size(), burstSize_ - burstUsed_);
      std::memcpy(buffer.data(), burst_.get() + burstUsed_, n);
      burstUsed_ += n;
      if (burstUsed_ < burstSize_) co_return IoResult{n, {}};
      observeBurst();
      co_return IoResult{n, std::exchange(burstEnd_, {})};
    }
    // A closed tee reads nothing more, not even of its burst: what the reader took is observed,
    // and the connection says how the read ends.
    observeBurst();
    dropBurst();
    burstEnd_ = {};
  }
  ++pending_;
  burst_ = takeBurst();
  IoResult result = co_await connection_->Read(std::span<char>(burst_.get(), kBurstSize));
  --pending_;
  if (idleTimeout(result, kRead)) expire();
  if (timedOut_.load()) {
    // Bytes read after the idle limit passed go nowhere, so they are not observed either.
    dropBurst();
    settle();
    co_return IoResult{0, Errc::http_timeout};
  }
  const std::size_t n = std::min(result.n, buffer.size());
  std::memcpy(buffer.data(), burst_.get(), n);
  burstSize_ = result.n;
  burstUsed_ = n;
  burstEnd_ = result.ec;
  const bool whole = n == burstSize_;
  if (whole || closed_.load()) observeBurst();
  settle();
  // The end of the stream is the reader's once it took every byte before it.
  if (!whole) co_return IoResult{n, {}};
  co_return IoResult{n, std::exchange(burstEnd_, {})};
}

asio::awaitable<IoResult> Tee::Write(std::span<const char> data) {
  // Once the limit has passed nothing more reaches the service: a request it got could not be
  // answered any more.
  if (timedOut_.load()) co_return IoResult{0, Errc::http_timeout};
  ++pending_;
  IoResult result = co_await connection_->Write(data);
  --pending_;
  if (idleTimeout(result, kWrite)) {
    expire();
    // The limit closes the connection under the write, which ends as any write a close cut short.
    result.ec = Errc::closed;
  }
  // Whatever reached the service is observed, also when a close came meanwhile.
  if (!settled_ && result.n > 0) observer_->Written(data.first(result.n));
  settle();
  if (result.ec) co_return result;
  if (result.n < data.size()) co_return IoResult{result.n, Errc::short_write};
  co_return result;
}

}  // namespace kelvo::conn
