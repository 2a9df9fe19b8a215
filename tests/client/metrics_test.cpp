/*
 * Checks the record that NewClientMetrics returns, first untouched and then after three finished
 * connections are fed into it by hand. The average time is compared both as a raw mean and as
 * display text.
 */
#include "client/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "util/format.hpp"

namespace {

using namespace std::chrono_literals;
using kelvo::client::ClientMetrics;
using kelvo::client::NewClientMetrics;

// What the terminal shows as "Avg Conn Time".
std::string avgConnTime(const ClientMetrics& m) {
  // The mean is in nanoseconds, so 200'000'000 prints as "200.00ms".
  return kelvo::util::Sprintf("%.2fms", m.connTimer->Mean() / 1'000'000);
}

TEST(ClientMetrics, FreshRecordHoldsEightSeparateEmptyPrimitives) {
  const ClientMetrics m = NewClientMetrics();
  // A set of addresses: two members sharing one object would bring the size below eight. A single
  // null would still count as an element, hence the separate check.
  const std::set<const void*> distinct = {
      m.connGauge.get(), m.connMeter.get(), m.connTimer.get(),    m.proxySetupTimer.get(),
      m.bytesIn.get(),   m.bytesOut.get(),  m.bytesInCount.get(), m.bytesOutCount.get()};
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_FALSE(distinct.contains(nullptr));

  EXPECT_EQ(m.connGauge->Value(), 0);
  EXPECT_EQ(m.connMeter->Count(), 0) << "Total Connections";
  EXPECT_EQ(avgConnTime(m), "0.00ms");
  EXPECT_EQ(m.proxySetupTimer->Count(), 0);
  EXPECT_EQ(m.bytesIn->Count(), 0);
  EXPECT_EQ(m.bytesOut->Count(), 0);
  EXPECT_EQ(m.bytesInCount->Count(), 0);
  EXPECT_EQ(m.bytesOutCount->Count(), 0);
}

TEST(ClientMetrics, ThreeJoinedPairsAverageTheirDurations) {
  const ClientMetrics m = NewClientMetrics();
  struct Pair {
    std::chrono::milliseconds lasted;
    std::int64_t in, out;
  };
  for (const Pair& p : {Pair{100ms, 10, 1000}, Pair{200ms, 20, 2000}, Pair{300ms, 30, 3000}}) {
    m.connMeter->Mark(1);
    m.connTimer->Update(p.lasted);
    m.bytesIn->Update(p.in);
    // The histogram keeps each size, the counter their sum: 10 + 20 + 30 = 60.
    m.bytesInCount->Inc(p.in);
    m.bytesOut->Update(p.out);
    m.bytesOutCount->Inc(p.out);
  }

  EXPECT_EQ(m.connMeter->Count(), 3) << "Total Connections";
  EXPECT_EQ(m.connTimer->Count(), 3);
  // (100 + 200 + 300) / 3 = 200 ms, held as nanoseconds.
  EXPECT_DOUBLE_EQ(m.connTimer->Mean(), 200'000'000);
  EXPECT_EQ(avgConnTime(m), "200.00ms");
  EXPECT_EQ(m.bytesInCount->Count(), 60);
  EXPECT_EQ(m.bytesOutCount->Count(), 6000);
  EXPECT_DOUBLE_EQ(m.bytesOut->Mean(), 2000);
  EXPECT_EQ(m.proxySetupTimer->Count(), 0) << "nothing else moved";
}

}  // namespace
