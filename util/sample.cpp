/*
 * Keeps a bounded sample in a heap ordered by priority and computes statistics over copies of its
 * values. An update takes the lock, rescales when due, counts the value, then fills a free slot or
 * competes with the lowest priority kept. The statistics functions hold no state and take no lock;
 * they work on the snapshot that Values returns, so sorting or summing never holds up an update.
 */
#include "util/sample.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "util/random.hpp"

namespace kelvo::util {

namespace {

double secondsBetween(MetricsClock::TimePoint from, MetricsClock::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// Drawn from the process's generator, which start-up seeds, so runs can be repeated.
std::uint64_t newSeed() { return (std::uint64_t{RandomUint32()} << 32) | RandomUint32(); }

}  // namespace

ExpDecaySample::ExpDecaySample(std::size_t reservoirSize, double alpha,
                               std::shared_ptr<const MetricsClock> clock)
    : reservoirSize_(reservoirSize),
      alpha_(alpha),
      clock_(std::move(clock)),
      random_(newSeed()),
      landmark_(clock_->Now()),
      nextRescale_(landmark_ + kDecayRescaleInterval) {
  heap_.reserve(reservoirSize_);
}

void ExpDecaySample::Update(std::int64_t value) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  // Rescale before weighing the new value: after a long quiet spell its priority would
  // otherwise overflow.
  if (now >= nextRescale_) rescale(now);
  ++count_;
  // An empty reservoir still counts updates; returning here also avoids reading the front of an
  // empty heap below.
  if (reservoirSize_ == 0) return;

  // The distribution yields [0, 1); flipping it keeps zero out of the divisor.
  const double u = 1.0 - uniform_(random_);  // in (0, 1]
  // With alpha 0.015, a value 60 s after the landmark weighs e^0.9, about 2.46; u = 0.5 makes its
  // priority about 4.92.
  const Entry entry{std::exp(alpha_ * secondsBetween(landmark_, now)) / u, value};
  if (heap_.size() < reservoirSize_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), higherPriority);
  } else if (entry.priority > heap_.front().priority) {
    // pop_heap moves the lowest priority to the back, where the new entry overwrites it before
    // push_heap restores the order. On a tie the older entry stays.
    std::pop_heap(heap_.begin(), heap_.end(), higherPriority);
    heap_.back() = entry;
    std::push_heap(heap_.begin(), heap_.end(), higherPriority);
  }
}

void ExpDecaySample::rescale(MetricsClock::TimePoint now) {
  // Scaling every priority by one factor keeps their order, so the heap stays valid.
  const double factor = std::exp(-alpha_ * secondsBetween(landmark_, now));
  // Multiplying by this factor gives the priority the entry would have had if weighed from the new
  // landmark with the same u. After one hour at alpha 0.015 it is e^-54.
  for (Entry& e : heap_) e.priority *= factor;
  landmark_ = now;
  nextRescale_ = now + kDecayRescaleInterval;
}

void ExpDecaySample::Clear() {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  heap_.clear();
  count_ = 0;
  landmark_ = now;
  nextRescale_ = now + kDecayRescaleInterval;
}

std::int64_t ExpDecaySample::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t ExpDecaySample::Size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

std::vector<std::int64_t> ExpDecaySample::Values() const {
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> values;
  values.reserve(heap_.size());
  for (const Entry& e : heap_) values.push_back(e.value);
  return values;
}

std::int64_t SampleMin(std::span<const std::int64_t> values) {
  return values.empty() ? 0 : *std::ranges::min_element(values);
}

std::int64_t SampleMax(std::span<const std::int64_t> values) {
  return values.empty() ? 0 : *std::ranges::max_element(values);
}

std::int64_t SampleSum(std::span<const std::int64_t> values) {
  return std::accumulate(values.begin(), values.end(), std::int64_t{0});
}

double SampleMean(std::span<const std::int64_t> values) {
  if (values.empty()) return 0;
  return static_cast<double>(SampleSum(values)) / static_cast<double>(values.size());
}

double SampleVariance(std::span<const std::int64_t> values) {
  if (values.empty()) return 0;
  const double mean = SampleMean(values);
  double sum = 0;
  for (const std::int64_t v : values) {
    const double d = static_cast<double>(v) - mean;
    sum += d * d;
  }
  return sum / static_cast<double>(values.size());
}

double SampleStdDev(std::span<const std::int64_t> values) {
  return std::sqrt(SampleVariance(values));
}

// Takes the values by copy because it sorts them. For 10, 20, 30, 40 and p = 0.5, pos is 2.5, so
// the score lies halfway between ranks 2 and 3: 25. With p = 0.99, pos is 4.95, past the last
// rank, and the score is 40.
std::vector<double> SamplePercentiles(std::vector<std::int64_t> values,
                                      std::span<const double> ps) {
  std::vector<double> scores(ps.size(), 0.0);
  if (values.empty()) return scores;
  std::ranges::sort(values);
  const double size = static_cast<double>(values.size());
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const double pos = ps[i] * (size + 1);
    // Negated because comparisons with NaN are false; this catches it before the cast to an
    // integer rank.
    if (!(pos >= 1.0)) {  // also a p that is not a number
      scores[i] = static_cast<double>(values.front());
    } else if (pos >= size) {
      scores[i] = static_cast<double>(values.back());
    } else {
      // Here 1 <= pos < size, so rank - 1 and rank are both valid indexes.
      const auto rank = static_cast<std::size_t>(pos);  // 1-based rank of the lower neighbour
      const double lower = static_cast<double>(values[rank - 1]);
      const double upper = static_cast<double>(values[rank]);
      scores[i] = lower + (pos - std::floor(pos)) * (upper - lower);
    }
  }
  return scores;
}

}  // namespace kelvo::util
