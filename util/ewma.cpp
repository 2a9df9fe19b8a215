#include "util/ewma.hpp"

#include <cmath>

namespace kelvo::util {

namespace {

constexpr double kTickSeconds = std::chrono::duration<double>(EWMA::kTick).count();

double alphaFor(double minutes) { return 1 - std::exp(-kTickSeconds / 60.0 / minutes); }

}  // namespace

void EWMA::Tick(std::int64_t ticks) {
  if (ticks <= 0) return;
  const double instantRate = static_cast<double>(uncounted_) / kTickSeconds;
  uncounted_ = 0;
  if (started_) {
    rate_ += alpha_ * (instantRate - rate_);
  } else {
    rate_ = instantRate;
    started_ = true;
  }
  // Each empty interval moves the average by alpha towards zero; in one step, however long the
  // meter went unread.
  if (ticks > 1) rate_ *= std::pow(1 - alpha_, static_cast<double>(ticks - 1));
}

EWMA NewEWMA1() { return EWMA(alphaFor(1)); }
EWMA NewEWMA5() { return EWMA(alphaFor(5)); }
EWMA NewEWMA15() { return EWMA(alphaFor(15)); }

}  // namespace kelvo::util
