// Bounds the proxy connections that wait for StartProxy. The tunnel server asks for one with each
// ReqProxy; a server that asks thousands of times would otherwise make the client open thousands
// of TLS connections that sit idle, each with its descriptor and buffers. Requests beyond the
// limit are held (only counted) and dialled one by one as waiting connections are used or fail.
//
// Threading: safe from any strand.
#pragma once

#include <cstddef>
#include <mutex>

namespace kelvo::client {

class ProxyGate {
 public:
  enum class Admission {
    kDial,          // dial a proxy connection now
    kHold,          // held until a waiting one is used or fails
    kHoldAtLimit,   // held, and the first of an episode at the limit: worth one log line
  };

  explicit ProxyGate(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  std::size_t Limit() const { return limit_; }

  // A ReqProxy came.
  Admission Admit();
  // An admitted proxy connection no longer waits for StartProxy (it got one, or failed on the
  // way). True when a held request is admitted in its place and is to be dialled now.
  bool Release();
  // Forgets the held requests (the control connection that made them ended); how many there were.
  std::size_t DropHeld();

  std::size_t Waiting() const;
  std::size_t Held() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t waiting_ = 0;  // admitted and not yet released
  std::size_t held_ = 0;
  bool reported_ = false;  // the current episode at the limit was logged
};

}  // namespace kelvo::client
