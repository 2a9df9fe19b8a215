#include "client/proxy_gate.hpp"

namespace kelvo::client {

ProxyGate::Admission ProxyGate::Admit() {
  std::lock_guard lock(mutex_);
  if (waiting_ < limit_) {
    ++waiting_;
    return Admission::kDial;
  }
  ++held_;
  if (reported_) return Admission::kHold;
  reported_ = true;
  return Admission::kHoldAtLimit;
}

bool ProxyGate::Release() {
  std::lock_guard lock(mutex_);
  if (waiting_ > 0) --waiting_;
  if (held_ > 0) {
    --held_;
    ++waiting_;
    return true;
  }
  // Below the limit with nothing held: the episode is over, the next one is logged again.
  if (waiting_ < limit_) reported_ = false;
  return false;
}

std::size_t ProxyGate::DropHeld() {
  std::lock_guard lock(mutex_);
  const std::size_t dropped = held_;
  held_ = 0;
  if (waiting_ < limit_) reported_ = false;
  return dropped;
}

std::size_t ProxyGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t ProxyGate::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace kelvo::client
