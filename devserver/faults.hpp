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
  std::optional<LoginRefusal> refuseLogin;
  std::string authError;  // non-empty: AuthResp carries it as Error
  bool noPong = false;
  bool tunnelElsewhere = false;
  bool unknownProtocol = false;
  bool malformedFrame = false;
  bool oversizedFrame = false;
  bool closeBeforeStart = false;
  bool refuseProxy = false;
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
