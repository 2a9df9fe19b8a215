#include "conn/tee.hpp"

#include <boost/asio/dispatch.hpp>

#include "conn/deadlines.hpp"
#include "conn/errors.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;

namespace {

Clock::rep toRep(Clock::time_point t) { return t.time_since_epoch().count(); }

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
  tee->applyDeadlines();
  return tee;
}

util::MaybeError Tee::SetDeadline(Clock::time_point t) {
  deadlines_[kRead].store(toRep(t));
  deadlines_[kWrite].store(toRep(t));
  return applyDeadlines();
}

util::MaybeError Tee::SetReadDeadline(Clock::time_point t) {
  deadlines_[kRead].store(toRep(t));
  return applyDeadlines();
}

util::MaybeError Tee::SetWriteDeadline(Clock::time_point t) {
  deadlines_[kWrite].store(toRep(t));
  return applyDeadlines();
}

// Called on every copy step: the coarse time is precise enough for a two-minute limit.
util::MaybeError Tee::applyDeadlines() {
  const Rep due = toRep(CoarseNow() + idleLimit_);
  const auto clamped = [due](Rep t) {
    return Clock::time_point(Clock::duration(t == 0 || t > due ? due : t));
  };
  if (auto err = connection_->SetReadDeadline(clamped(deadlines_[kRead].load()))) return err;
  return connection_->SetWriteDeadline(clamped(deadlines_[kWrite].load()));
}

// The wrapped deadline is the earlier of the caller's and the limit: with the caller's still
// ahead (or none), only the limit can have passed. Checked only after a time-out, so the precise
// clock costs nothing on the copy path.
bool Tee::idleTimeout(const IoResult& result, Direction direction) const {
  if (result.ec != Errc::timeout) return false;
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
  settled_ = true;
  observer_->Closed();
}

asio::awaitable<IoResult> Tee::Read(std::span<char> buffer) {
  if (timedOut_.load()) co_return IoResult{0, Errc::http_timeout};
  ++pending_;
  IoResult result = co_await connection_->Read(buffer);
  --pending_;
  if (idleTimeout(result, kRead)) expire();
  // Bytes read after the idle limit passed go nowhere, so they are not observed either.
  const bool timedOut = timedOut_.load();
  if (!timedOut && !readEnded_ && !settled_ && (result.n > 0 || result.ec)) {
    readEnded_ = static_cast<bool>(result.ec);
    observer_->Read(std::span<const char>(buffer.data(), result.n), result.ec);
  }
  settle();
  if (timedOut) co_return IoResult{0, Errc::http_timeout};
  co_return result;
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
