// The faults a test can switch on at run time through the admin interface.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kelvo::devserver {

struct LoginRefusal {
  int code = 0;
  std::string msg;
};

struct FaultSet {
  std::optional<LoginRefusal> refuse_login;
  std::string auth_error;  // non-empty: AuthResp carries it as Error
  bool no_pong = false;
  bool tunnel_elsewhere = false;
  bool unknown_protocol = false;
  bool malformed_frame = false;
  bool oversized_frame = false;
  bool close_before_start = false;
  bool refuse_proxy = false;
};

// Read by every connection, written by the admin interface.
class Faults {
 public:
  FaultSet Get() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Set(FaultSet set) {
    std::lock_guard lock(mu_);
    set_ = std::move(set);
  }

 private:
  mutable std::mutex mu_;
  FaultSet set_;
};

}  // namespace kelvo::devserver
