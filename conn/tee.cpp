#include "conn/tee.hpp"

#include <boost/asio/dispatch.hpp>

#include "conn/deadlines.hpp"
#include "conn/errors.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;

Tee::Tee(Private, ConnPtr connection, std::shared_ptr<TeeObserver> observer,
         std::chrono::milliseconds idleLimit)
    : connection_(std::move(connection)),
      observer_(std::move(observer)),
      idleLimit_(idleLimit),
      lastActivity_(Clock::now().time_since_epoch().count()),
      timer_(connection_->get_executor()) {}

Tee::~Tee() = default;

std::shared_ptr<Tee> NewTee(ConnPtr connection, std::shared_ptr<TeeObserver> observer,
                            std::chrono::milliseconds idleLimit) {
  auto tee = std::make_shared<Tee>(Tee::Private{}, std::move(connection), std::move(observer),
                                   idleLimit);
  asio::dispatch(tee->get_executor(), [tee] { tee->watch(); });
  return tee;
}

// Called on every copy step: the coarse time is precise enough for a two-minute limit.
void Tee::ResetTimer() { lastActivity_.store(CoarseNow().time_since_epoch().count()); }

// Sleeps until the idle limit would pass; activity in between only moves the next wake-up.
void Tee::watch() {
  if (closed_.load()) return;
  const Clock::time_point due =
      Clock::time_point(Clock::duration(lastActivity_.load())) + idleLimit_;
  if (Clock::now() >= due) {
    expire();
    return;
  }
  timer_.expires_at(due);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->watch();
  });
}

void Tee::expire() {
  timedOut_.store(true);
  Close();
}

util::MaybeError Tee::Close() {
  if (!closed_.exchange(true)) {
    asio::dispatch(get_executor(), [self = shared_from_this()] {
      self->timer_.cancel();
      self->settle();
    });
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
  // Whatever reached the service is observed, also when a close came meanwhile.
  if (!settled_ && result.n > 0) observer_->Written(data.first(result.n));
  settle();
  if (result.ec) co_return result;
  if (result.n < data.size()) co_return IoResult{result.n, Errc::short_write};
  co_return result;
}

}  // namespace kelvo::conn
