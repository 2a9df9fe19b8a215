// What the views read of the model, set by the test: versions, connection status, tunnels and
// the connection figures. Tests change it between updates, from their own thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/mvc/state.hpp"
#include "util/metrics.hpp"

namespace kelvo::testing {

class FakeState final : public mvc::State {
 public:
  explicit FakeState(mvc::ConnStatus initial = mvc::ConnStatus::StatusConnecting)
      : status(initial) {}

  std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>> GetBytesInMetrics()
      const override {
    // Both pointers are null, so code under test must not dereference the byte metrics of this
    // fake.
    return {};
  }
  std::pair<std::shared_ptr<util::Counter>, std::shared_ptr<util::Histogram>> GetBytesOutMetrics()
      const override {
    return {};
  }
  std::string GetClientVersion() const override { return clientVersion; }
  // Atomic, so a test can change the status while another thread reads it.
  mvc::ConnStatus GetConnStatus() const override { return status.load(); }
  std::pair<std::shared_ptr<util::Meter>, std::shared_ptr<util::Timer>> GetConnectionMetrics()
      const override {
    // Hands out the public objects themselves, so what a test records on them is what the reader
    // sees.
    return {meter, timer};
  }
  std::vector<std::shared_ptr<proto::Protocol>> GetProtocols() const override { return {}; }
  std::string GetServerVersion() const override { return serverVersion; }
  std::vector<mvc::Tunnel> GetTunnels() const override {
    std::lock_guard lock(mu_);
    // Copied under the lock: a caller keeps its own list even if SetTunnels replaces this one
    // meanwhile.
    return tunnels_;
  }

  void SetTunnels(std::vector<mvc::Tunnel> tunnels) {
    std::lock_guard lock(mu_);
    tunnels_ = std::move(tunnels);
  }

  // The version strings have no lock, unlike the tunnels, so set them while no other thread reads
  // them.
  std::string clientVersion = "2.3.2";
  std::string serverVersion = "2.3.2";
  std::atomic<mvc::ConnStatus> status;
  std::shared_ptr<util::Meter> meter = std::make_shared<util::Meter>();
  std::shared_ptr<util::Timer> timer = std::make_shared<util::Timer>();

 private:
  // Mutable because the const GetTunnels locks it.
  mutable std::mutex mu_;
  std::vector<mvc::Tunnel> tunnels_;
};

}  // namespace kelvo::testing
