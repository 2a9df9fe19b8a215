/*
 * Meters here have no timer of their own: marking one or reading a moving average first closes the
 * elapsed intervals under the meter's lock. A timer sends each duration to its histogram, then
 * marks its meter, all on one clock.
 */
#include "util/metrics.hpp"

#include <array>
#include <utility>

namespace kelvo::util {

Meter::Meter(std::shared_ptr<const MetricsClock> clock)
    : clock_(std::move(clock)), start_(clock_->Now()) {}

void Meter::catchUp(MetricsClock::TimePoint now) const {
  const std::int64_t due = (now - start_) / EWMA::kTick;
  // The clock is read before the lock is taken, so another thread may already have advanced
  // further; ticks_ must not go back.
  if (due <= ticks_) return;
  const std::int64_t ticks = due - ticks_;
  rate1_.Tick(ticks);
  rate5_.Tick(ticks);
  rate15_.Tick(ticks);
  ticks_ = due;
}

void Meter::Mark(std::int64_t n) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  catchUp(now);
  count_ += n;
  rate1_.Update(n);
  rate5_.Update(n);
  rate15_.Update(n);
}

std::int64_t Meter::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Meter::rate(const EWMA& average) const {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  // `average` refers to one of this meter's own members, so this call brings it up to date before
  // it is read.
  catchUp(now);
  return average.Rate();
}

double Meter::Rate1() const { return rate(rate1_); }
double Meter::Rate5() const { return rate(rate5_); }
double Meter::Rate15() const { return rate(rate15_); }

double Meter::RateMean() const {
  const double seconds = std::chrono::duration<double>(clock_->Now() - start_).count();
  std::lock_guard lock(mu_);
  return seconds > 0 ? static_cast<double>(count_) / seconds : 0.0;
}

Histogram::Histogram(std::size_t reservoirSize, double alpha,
                     std::shared_ptr<const MetricsClock> clock)
    : sample_(reservoirSize, alpha, std::move(clock)) {}

// Each call copies and sorts the sample; Percentiles takes several points from one snapshot.
double Histogram::Percentile(double p) const {
  const std::array ps{p};
  return Percentiles(ps).front();
}

Timer::Timer(std::shared_ptr<const MetricsClock> clock)
    : clock_(std::move(clock)),
      histogram_(kDecayReservoirSize, kDecayAlpha, clock_),
      meter_(clock_) {}

void Timer::Update(std::chrono::nanoseconds duration) {
  histogram_.Update(duration.count());
  meter_.Mark(1);
}

}  // namespace kelvo::util
