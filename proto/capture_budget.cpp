#include "proto/capture_budget.hpp"

#include <malloc.h>

#include <cctype>
#include <chrono>
#include <charconv>
#include <limits>

#include "proto/http_txn.hpp"
#include "util/strings.hpp"

namespace kelvo::proto {

namespace {

// What a message costs beyond its body: the objects, the strings of its line and a share of
// the allocator's bookkeeping.
constexpr std::size_t kMessageOverhead = 512;
constexpr std::size_t kFieldOverhead = 96;
// Freed memory is handed back to the system at most once in this long (nanoseconds), so a burst
// of releases makes a few hand-backs, not one each.
constexpr std::int64_t kTrimGap = 1'000'000'000;
// A capture taken this long after the last drop ends the episode of drops.
constexpr std::int64_t kEpisodeGap = 1'000'000'000;

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A body's buffer as it lies in memory: a small one takes its whole capacity from the heap; a
// large one gets pages of its own (the client fixes glibc's mmap threshold at 128 KiB), of which
// only those written to are resident.
std::size_t bodySize(const std::string& body) {
  return body.capacity() < (128 << 10) ? body.capacity() : body.size();
}

std::size_t headerSize(const HttpHeader& header) {
  std::size_t n = 0;
  for (const auto& [name, values] : header) {
    n += kFieldOverhead + name.capacity();
    for (const auto& value : values) n += sizeof(std::string) + value.capacity();
  }
  return n;
}

}  // namespace

CaptureBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::move(other.budget_)),
      bytes_(std::exchange(other.bytes_, 0)),
      refused_(std::exchange(other.refused_, false)) {}

CaptureBudget::Charge& CaptureBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
    refused_ = std::exchange(other.refused_, false);
  }
  return *this;
}

CaptureBudget::Charge::~Charge() { release(); }

bool CaptureBudget::Charge::Grow(std::size_t more) {
  if (!budget_) return false;
  if (!budget_->reserve(more)) return false;
  bytes_ += more;
  return true;
}

void CaptureBudget::Charge::release() noexcept {
  if (!budget_) return;
  budget_->release(bytes_);
  budget_.reset();
  bytes_ = 0;
}

std::shared_ptr<CaptureBudget> CaptureBudget::New(std::size_t limit, log::PrefixLogger logger) {
  return std::make_shared<CaptureBudget>(Private{}, limit, std::move(logger));
}

CaptureBudget::CaptureBudget(Private, std::size_t limit, log::PrefixLogger logger)
    : limit_(limit), logger_(std::move(logger)) {}

CaptureBudget::Charge CaptureBudget::Take(std::size_t bytes) {
  if (!reserve(bytes)) return Charge::refused();
  return Charge(shared_from_this(), bytes);
}

void CaptureBudget::SetReclaimer(Reclaimer reclaimer) {
  std::lock_guard lock(reclaimMu_);
  reclaimer_ = reclaimer ? std::make_shared<Reclaimer>(std::move(reclaimer)) : nullptr;
}

bool CaptureBudget::reserve(std::size_t bytes) {
  const auto fits = [&] {
    std::size_t used = used_.load(std::memory_order_relaxed);
    while (bytes <= limit_ && used <= limit_ - bytes) {
      if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_acq_rel)) return true;
    }
    return false;
  };
  if (fits()) return succeeded();
  std::shared_ptr<Reclaimer> reclaimer;
  {
    std::lock_guard lock(reclaimMu_);
    reclaimer = reclaimer_;
  }
  if (reclaimer && bytes <= limit_) {
    (*reclaimer)(bytes);
    if (fits()) return succeeded();
  }
  dropped();
  return false;
}

void CaptureBudget::release(std::size_t bytes) noexcept {
  used_.fetch_sub(bytes, std::memory_order_acq_rel);
  const std::size_t freed = freedSinceTrim_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (freed >= limit_ / 4) trimNow();
}

bool CaptureBudget::succeeded() noexcept {
  if (dropping_.load(std::memory_order_acquire) &&
      steadyNanos() - lastDrop_.load(std::memory_order_acquire) >= kEpisodeGap) {
    dropping_.store(false, std::memory_order_release);
  }
  return true;
}

void CaptureBudget::dropped() {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  lastDrop_.store(steadyNanos(), std::memory_order_release);
  if (!dropping_.exchange(true, std::memory_order_acq_rel)) {
    logger_.Warn(
        "Capture memory of %d bytes used up: captures are dropped, the traffic goes on (see "
        "kelvo_http_captures_dropped_total)",
        limit_);
  }
}

void CaptureBudget::trimNow() noexcept {
  // Whoever frees first once a second has passed does it; the others go on.
  const std::int64_t now = steadyNanos();
  std::int64_t last = lastTrim_.load(std::memory_order_acquire);
  if (now - last < kTrimGap) return;
  if (!lastTrim_.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;
  freedSinceTrim_.store(0, std::memory_order_relaxed);
  malloc_trim(0);
}

std::size_t ApproxSize(const HttpRequest& request) {
  const ParsedRequest& r = request.Request;
  return kMessageOverhead + bodySize(request.BodyBytes) + bodySize(request.Wire) +
         request.RawHead.capacity() + r.target.capacity() +
         r.url.path.capacity() + r.url.rawQuery.capacity() + r.host.capacity() +
         headerSize(r.header) + headerSize(r.trailer);
}

std::size_t ApproxSize(const HttpResponse& response) {
  const ParsedResponse& r = response.Response;
  return kMessageOverhead + bodySize(response.BodyBytes) + r.status.capacity() +
         headerSize(r.header) + headerSize(r.trailer);
}

std::expected<std::size_t, std::string> ParseByteSize(std::string_view text) {
  const std::string_view trimmed = util::TrimSpace(text, " \t");
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
  if (ec != std::errc{} || end == trimmed.data()) {
    return std::unexpected("not a byte count: \"" + std::string(text) + "\"");
  }
  std::string unit;
  for (const char c : util::TrimSpace(std::string_view(end, trimmed.data() + trimmed.size()), " \t")) {
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  int shift = -1;
  if (unit.empty() || unit == "b") shift = 0;
  for (const auto& [prefix, bits] : {std::pair{'k', 10}, std::pair{'m', 20}, std::pair{'g', 30}}) {
    if (unit == std::string(1, prefix) || unit == std::string(1, prefix) + "b" ||
        unit == std::string(1, prefix) + "ib") {
      shift = bits;
    }
  }
  if (shift < 0) return std::unexpected("unknown unit in \"" + std::string(text) + "\" (use K, M or G)");
  if (number == 0) return std::unexpected("a byte count of zero: \"" + std::string(text) + "\"");
  if (number > (std::numeric_limits<std::size_t>::max() >> shift)) {
    return std::unexpected("too large: \"" + std::string(text) + "\"");
  }
  return static_cast<std::size_t>(number << shift);
}

}  // namespace kelvo::proto
