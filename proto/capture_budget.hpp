// One memory budget for everything the capture has taken and nobody has let go of yet: the
// transactions on their way through the outboxes, the broadcast and the views' queues, and the
// inspector's store of recent ones. A transaction holds a Charge for the bytes it keeps; the
// charge goes back when the transaction is freed, wherever that happens.
//
// When a charge would pass the limit, the store is asked first to give back its oldest
// transactions (the reclaimer); if that is not enough the capture is dropped: counted, and the
// first drop of an episode logged. Only the capture: the traffic itself never waits for this.
// After a burst, the freed memory is handed back to the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kelvo/build_settings.hpp"
#include "log/logger.hpp"

namespace kelvo::proto {

struct HttpRequest;
struct HttpResponse;

// The default limit (KELVO_CAPTURE_BUDGET of the build; a router build makes it smaller).
inline constexpr std::size_t kDefaultCaptureBudget = settings::kCaptureBudget;

class CaptureBudget : public std::enable_shared_from_this<CaptureBudget> {
  struct Private {};

 public:
  // What one holder has of the budget; given back when destroyed. Movable, not copyable.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge();

    explicit operator bool() const noexcept { return budget_ != nullptr; }
    // Whether this is what a Take that did not fit gave: the holder was dropped.
    bool Refused() const noexcept { return refused_; }
    std::size_t bytes() const noexcept { return bytes_; }
    // Takes `more` bytes for the same holder; false (and a drop counted) when the budget cannot
    // give them. An empty charge cannot grow.
    bool Grow(std::size_t more);

   private:
    friend class CaptureBudget;
    Charge(std::shared_ptr<CaptureBudget> budget, std::size_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    static Charge refused() {
      Charge charge;
      charge.refused_ = true;
      return charge;
    }
    void release() noexcept;

    std::shared_ptr<CaptureBudget> budget_;
    std::size_t bytes_ = 0;
    bool refused_ = false;
  };

  // Frees what it can of what it holds, oldest first, until `wanted` more bytes fit or it holds
  // nothing more. Called on the thread that asks for a charge, with no lock of the budget held.
  using Reclaimer = std::function<void(std::size_t wanted)>;

  static std::shared_ptr<CaptureBudget> New(std::size_t limit = kDefaultCaptureBudget,
                                            log::PrefixLogger logger = {});
  CaptureBudget(Private, std::size_t limit, log::PrefixLogger logger);

  // `bytes` for a new holder; an empty, refused charge, the drop counted, when they do not fit.
  // Any thread.
  Charge Take(std::size_t bytes);

  // One reclaimer at a time; an empty function removes it. Any thread.
  void SetReclaimer(Reclaimer reclaimer);

  std::size_t Limit() const noexcept { return limit_; }
  std::size_t Used() const noexcept { return used_.load(std::memory_order_acquire); }
  // Captures dropped (or kept without their body) since start.
  std::int64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // Whether an episode of drops is going on: from the first drop until a capture fits again a
  // second or more after the last drop.
  bool Dropping() const noexcept { return dropping_.load(std::memory_order_acquire); }

 private:
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes) noexcept;
  bool succeeded() noexcept;
  void dropped();
  void trimNow() noexcept;

  const std::size_t limit_;
  const log::PrefixLogger logger_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<bool> dropping_{false};
  std::atomic<std::int64_t> lastDrop_{0};  // steady clock, nanoseconds
  // Bytes given back since the last hand-back to the system, and when that was.
  std::atomic<std::size_t> freedSinceTrim_{0};
  std::atomic<std::int64_t> lastTrim_{0};  // steady clock, nanoseconds

  std::mutex reclaimMu_;  // guards reclaimer_ only; never held while it runs
  std::shared_ptr<Reclaimer> reclaimer_;
};

// What a captured message keeps in memory, as near as it can be told: the body's buffer, the
// header fields and a fixed overhead for the objects around them.
std::size_t ApproxSize(const HttpRequest& request);
std::size_t ApproxSize(const HttpResponse& response);

// "64MiB", "16M", "512KiB", "1GiB", "1048576": a byte count with an optional binary unit (K, M,
// G, with or without "iB"/"B", any case). An error for anything else, or zero.
std::expected<std::size_t, std::string> ParseByteSize(std::string_view text);

}  // namespace kelvo::proto
