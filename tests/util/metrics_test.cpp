/*
 * Checks rates, statistics and timings against a clock that the tests move by hand, so the
 * expected numbers can be worked out exactly and no test sleeps. The metrics hold the same clock
 * object as the test: a test records values, advances the clock, then reads, and the advance
 * decides which five-second interval an event falls in and how old a sampled value is. The last
 * test shares one set of metrics between eight writers and a reader to check the totals under
 * contention.
 */
#include "util/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/ewma.hpp"
#include "util/metrics_clock.hpp"
#include "util/sample.hpp"

namespace {

using namespace std::chrono_literals;
using kelvo::util::Counter;
using kelvo::util::ExpDecaySample;
using kelvo::util::Gauge;
using kelvo::util::Histogram;
using kelvo::util::kDecayAlpha;
using kelvo::util::kDecayReservoirSize;
using kelvo::util::Meter;
using kelvo::util::MetricsClock;
using kelvo::util::Timer;

// Time moves only when a test says so.
class ManualClock final : public MetricsClock {
 public:
  // The count of nanoseconds starts at 0, so a new clock reads the epoch of TimePoint.
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Atomic because the thread test advances the clock in its reader while the writers' metrics may
  // be reading it.
  std::atomic<std::int64_t> ns_{0};
};

// GoogleTest builds a new fixture object for each test, so time starts at zero again and no
// advance leaks from one test into the next.
class MetricsTest : public ::testing::Test {
 protected:
  // Shared with the metrics under test, which is why advancing it here is visible to them.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  Histogram histogram() { return Histogram(kDecayReservoirSize, kDecayAlpha, clock); }
};

// The weight of the newest interval in an average over `minutes`.
double alpha(double minutes) { return 1 - std::exp(-5.0 / 60.0 / minutes); }

// The tolerance absorbs rounding in the exponentials; `when` tells apart several checks made in
// one test.
void expectRates(const Meter& m, double r1, double r5, double r15, const std::string& when) {
  EXPECT_NEAR(m.Rate1(), r1, 1e-9) << when;
  EXPECT_NEAR(m.Rate5(), r5, 1e-9) << when;
  EXPECT_NEAR(m.Rate15(), r15, 1e-9) << when;
}

// An average has no value until an interval closes, so at 4 s the rates are 0 although 60 events
// are counted. The first closed interval then sets all three averages directly, 60 / 5 = 12,
// instead of pulling them up from zero by their weights.
TEST_F(MetricsTest, MeterRatesStartWithTheFirstClosedInterval) {
  Meter m(clock);
  m.Mark(60);
  clock->Advance(4s);
  EXPECT_EQ(m.Count(), 60);
  expectRates(m, 0, 0, 0, "before the first tick");

  clock->Advance(1s);
  expectRates(m, 12, 12, 12, "60 events in 5 s");
}

// Catching up over many intervals in one read must equal closing them one by one. The first
// interval gives 12/s; the 12 empty ones after it each multiply the rate by e^(-5/60/minutes),
// together e^(-1/minutes).
TEST_F(MetricsTest, MeterRatesDecayOverEmptyIntervalsWhetherReadOrNot) {
  Meter readOften(clock);
  Meter readOnce(clock);
  readOften.Mark(60);
  readOnce.Mark(60);
  clock->Advance(5s);
  for (int i = 0; i < 12; ++i) {
    // Read for its effect on the meter only: it brings the averages up to date before the next
    // interval passes.
    static_cast<void>(readOften.Rate1());
    clock->Advance(5s);
  }
  // One minute of silence after 12/s.
  const double r1 = 12 * std::exp(-1.0);
  const double r5 = 12 * std::exp(-1.0 / 5);
  const double r15 = 12 * std::exp(-1.0 / 15);
  expectRates(readOften, r1, r5, r15, "read at every tick");
  expectRates(readOnce, r1, r5, r15, "read once at the end");
}

TEST_F(MetricsTest, MeterCountsEventsInTheIntervalTheyHappenedIn) {
  Meter m(clock);
  m.Mark(5);
  clock->Advance(7s);
  m.Mark(100);  // in the second interval, though the first was closed only now
  // The 5 events of the first interval over 5 s; the 100 just marked must not show yet.
  EXPECT_NEAR(m.Rate1(), 1.0, 1e-9);

  clock->Advance(3s);
  // At 10 s the second interval closes with 100 / 5 = 20 per second, and the average moves from 1
  // towards 20 by its weight.
  EXPECT_NEAR(m.Rate1(), 1.0 + alpha(1) * (20.0 - 1.0), 1e-9);
  EXPECT_NEAR(m.Rate15(), 1.0 + alpha(15) * (20.0 - 1.0), 1e-9);
  EXPECT_EQ(m.Count(), 105);
}

// The divisor is the time since the meter was made: 10 events give 5/s after 2 s and 1/s after 10
// s. With no time elapsed the rate must be 0, not a division by zero.
TEST_F(MetricsTest, MeterMeanRateIsOverItsWholeLife) {
  Meter m(clock);
  EXPECT_EQ(m.RateMean(), 0) << "no time has passed";
  m.Mark(10);
  clock->Advance(2s);
  EXPECT_DOUBLE_EQ(m.RateMean(), 5);
  clock->Advance(8s);
  EXPECT_DOUBLE_EQ(m.RateMean(), 1);
}

TEST_F(MetricsTest, HistogramStatistics) {
  // An empty histogram answers 0 to all of these, so callers need no check before reading.
  Histogram empty = histogram();
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.Min(), 0);
  EXPECT_EQ(empty.Max(), 0);
  EXPECT_EQ(empty.Mean(), 0);
  EXPECT_EQ(empty.StdDev(), 0);
  EXPECT_EQ(empty.Percentile(0.5), 0);

  Histogram h = histogram();
  for (std::int64_t v : {2, 4, 4, 4, 5, 5, 7, 9}) h.Update(v);
  EXPECT_EQ(h.Count(), 8);
  EXPECT_EQ(h.Min(), 2);
  EXPECT_EQ(h.Max(), 9);
  EXPECT_EQ(h.Sum(), 40);
  EXPECT_DOUBLE_EQ(h.Mean(), 5);
  // The squared deviations from 5 add up to 32, and 32 / 8 = 4: the variance divides by the number
  // of values, not by one less.
  EXPECT_DOUBLE_EQ(h.Variance(), 4);
  EXPECT_DOUBLE_EQ(h.StdDev(), 2);

  h.Clear();
  EXPECT_EQ(h.Count(), 0);
  EXPECT_EQ(h.Max(), 0);
}

TEST_F(MetricsTest, HistogramPercentilesInterpolateBetweenRanks) {
  Histogram h = histogram();
  for (std::int64_t v = 10; v >= 1; --v) h.Update(v);  // order of arrival does not matter

  struct Case {
    double p;
    double want;
  };
  // The rank is p * (n + 1) with n = 10. For 0.2 it is 2.2, a fifth of the way from the 2nd value
  // to the 3rd, hence 2.2. Ranks below 1 (0.05 gives 0.55) yield the smallest value, and ranks of
  // 10 or more (0.99 gives 10.89) the largest.
  const Case cases[] = {{0.0, 1},     {0.05, 1},  {0.2, 2.2}, {0.5, 5.5},
                        {0.75, 8.25}, {0.99, 10}, {1.0, 10}};
  std::vector<double> ps;
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(h.Percentile(c.p), c.want) << "p " << c.p;
    ps.push_back(c.p);
  }
  const std::vector<double> all = h.Percentiles(ps);
  ASSERT_EQ(all.size(), ps.size());
  for (std::size_t i = 0; i < ps.size(); ++i)
    EXPECT_DOUBLE_EQ(all[i], cases[i].want) << "p " << ps[i];
}

// Count goes on counting every update, while the values kept stop at the reservoir's size.
TEST_F(MetricsTest, SampleKeepsAtMostItsReservoir) {
  ExpDecaySample s(kDecayReservoirSize, kDecayAlpha, clock);
  for (int i = 0; i < 5000; ++i) {
    s.Update(i);
    if (i % 100 == 0) clock->Advance(1s);
  }
  EXPECT_EQ(s.Count(), 5000);
  EXPECT_EQ(s.Size(), kDecayReservoirSize);
  EXPECT_EQ(s.Values().size(), kDecayReservoirSize);
}

// A full reservoir of 1s, then as many 2s after a pause: the mean tells how many 1s survived.
TEST_F(MetricsTest, SampleFavoursRecentValues) {
  struct Case {
    const char* name;
    std::chrono::seconds pause;
    double low, high;
  };
  // With a share f of 1s left the mean is 2 - f, so 1.4 to 1.6 allows 40 to 60 % of them and 1.95
  // at most 5 %.
  const Case cases[] = {
      {"no time between", 0s, 1.4, 1.6},              // about half of each
      {"five minutes between", 300s, 1.95, 2.0},      // a 1 weighs e^-4.5 of a 2: about 11 remain
      {"past the landmark's hour", 3601s, 2.0, 2.0},  // rescaled to nothing: all gone
  };
  for (const Case& c : cases) {
    Histogram h = histogram();
    for (std::size_t i = 0; i < kDecayReservoirSize; ++i) h.Update(1);
    clock->Advance(c.pause);
    for (std::size_t i = 0; i < kDecayReservoirSize; ++i) h.Update(2);
    EXPECT_GE(h.Mean(), c.low) << c.name;
    EXPECT_LE(h.Mean(), c.high) << c.name;
    EXPECT_EQ(h.Count(), static_cast<std::int64_t>(2 * kDecayReservoirSize)) << c.name;
  }
}

// Without moving the landmark first, a month's priorities overflow to infinity and newer values
// could no longer displace them.
TEST_F(MetricsTest, SampleSurvivesAMonthOfSilence) {
  Histogram h = histogram();
  for (std::size_t i = 0; i < kDecayReservoirSize; ++i) h.Update(1);
  clock->Advance(24h * 30);
  for (std::size_t i = 0; i < kDecayReservoirSize; ++i) h.Update(2);
  // Exact equality: a single 1 left in the reservoir would pull the mean below 2.
  EXPECT_EQ(h.Mean(), 2);

  clock->Advance(10min);
  for (std::size_t i = 0; i < kDecayReservoirSize; ++i) h.Update(3);
  // The mean is 3 less the share of 2s, so fewer than 5 % of them may remain.
  EXPECT_GT(h.Mean(), 2.95) << "ten minutes later the 3s must prevail";
}

TEST_F(MetricsTest, TimerRecordsDurationsInNanoseconds) {
  Timer t(clock);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.Mean(), 0);

  for (auto d : {100ms, 200ms, 300ms}) t.Update(d);
  EXPECT_EQ(t.Count(), 3);
  EXPECT_DOUBLE_EQ(t.Mean(), 200'000'000);
  EXPECT_EQ(t.Min(), 100'000'000);
  EXPECT_EQ(t.Max(), 300'000'000);
  EXPECT_EQ(t.Sum(), 600'000'000);

  clock->Advance(5s);
  // Three durations in the first 5 s make 3 / 5 = 0.6 per second.
  EXPECT_NEAR(t.Rate1(), 0.6, 1e-9) << "its meter counts one event per duration";
}

TEST_F(MetricsTest, TimerMeasuresOnItsClock) {
  Timer t(clock);
  const auto start = clock->Now();
  clock->Advance(7ms);
  t.UpdateSince(start);

  // The action advances the clock itself, so the measured time is exactly 42 ms, and its return
  // value must come through.
  const int result = t.Time([this] {
    clock->Advance(42ms);
    return 17;
  });
  EXPECT_EQ(result, 17);

  const auto failing = [this] {
    clock->Advance(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(t.Time(failing), std::runtime_error);

  EXPECT_EQ(t.Count(), 3) << "a throwing action is timed too";
  EXPECT_EQ(t.Min(), 1'000'000);
  EXPECT_EQ(t.Max(), 42'000'000);
  // 7 + 42 + 1 ms, so the failed action's time is in the sum as well.
  EXPECT_EQ(t.Sum(), 50'000'000);
}

// Many writers and a reader at once: no update is lost (and TSan sees no race).
TEST(MetricsThreads, ConcurrentUpdatesAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kUpdates = 5000;
  auto clock = std::make_shared<ManualClock>();
  Counter counter;
  Gauge gauge;
  Meter meter(clock);
  Histogram histogram(kDecayReservoirSize, kDecayAlpha, clock);
  Timer timer(clock);

  std::atomic<bool> done = false;
  // Declared after the metrics it reads, so it is joined before they are destroyed.
  std::jthread reader([&] {
    while (!done) {
      clock->Advance(1s);
      static_cast<void>(meter.Rate1() + meter.RateMean() + histogram.Mean() +
                        histogram.Percentile(0.99) + timer.Mean() + timer.Rate5());
      static_cast<void>(counter.Count() + gauge.Value());
    }
  });
  {
    // Leaving this block destroys the threads and thereby joins them, so all updates are finished
    // before the totals are checked.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kUpdates; ++i) {
          // Each round adds 2 and takes 1 away, a net 1, so the counter ends at the same total as
          // the others: 8 * 5000 = 40000.
          counter.Inc(2);
          counter.Dec(1);
          gauge.Update(t);
          meter.Mark(1);
          histogram.Update(i);
          timer.Update(std::chrono::microseconds(i));
        }
      });
    }
  }
  done = true;

  constexpr std::int64_t kTotal = std::int64_t{kThreads} * kUpdates;
  EXPECT_EQ(counter.Count(), kTotal);
  // Which writer stored last is open, so only the range of thread numbers, 0 to 7, can be checked.
  EXPECT_GE(gauge.Value(), 0);
  EXPECT_LT(gauge.Value(), kThreads);
  EXPECT_EQ(meter.Count(), kTotal);
  EXPECT_EQ(histogram.Count(), kTotal);
  EXPECT_EQ(timer.Count(), kTotal);
  EXPECT_LE(histogram.Max(), kUpdates - 1);
}

}  // namespace
