#include "client/proxy_placement.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kelvo::client {

namespace asio = boost::asio;

struct ProxyPlacement::Claim::Loads {
  std::mutex mutex;
  std::map<const void*, Load> byContext;  // execution context -> what runs on it
};

namespace {

const void* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// More draws than any client has threads: the guard against a strand source that never repeats.
constexpr std::size_t kMaxDraws = 64;

}  // namespace

ProxyPlacement::Claim::~Claim() {
  std::lock_guard lock(loads_->mutex);
  const auto found = loads_->byContext.find(context_);
  if (found == loads_->byContext.end()) return;
  if (working_) --found->second.pairs;
  if (--found->second.tasks == 0) loads_->byContext.erase(found);
}

void ProxyPlacement::Claim::Working() {
  std::lock_guard lock(loads_->mutex);
  if (std::exchange(working_, true)) return;
  ++loads_->byContext[context_].pairs;
}

ProxyPlacement::ProxyPlacement() : loads_(std::make_shared<Loads>()) {}

ProxyPlacement::Placed ProxyPlacement::Place(
    const std::function<asio::any_io_executor()>& newStrand) {
  std::lock_guard lock(loads_->mutex);
  const auto loadOf = [this](const void* context) {
    const auto found = loads_->byContext.find(context);
    return found == loads_->byContext.end() ? Load{} : found->second;
  };
  asio::any_io_executor best = newStrand();
  const void* bestContext = contextOf(best);
  Load bestLoad = loadOf(bestContext);
  const void* const first = bestContext;
  for (std::size_t draws = 1; bestLoad.tasks > 0 && draws < kMaxDraws; ++draws) {
    asio::any_io_executor next = newStrand();
    const void* context = contextOf(next);
    if (context == first) break;  // round the threads once
    const Load load = loadOf(context);
    if (load.Lighter(bestLoad)) {
      best = std::move(next);
      bestContext = context;
      bestLoad = load;
    }
  }
  ++loads_->byContext[bestContext].tasks;
  return {std::move(best), std::make_shared<Claim>(loads_, bestContext)};
}

ProxyPlacement::Load ProxyPlacement::LoadOn(const asio::any_io_executor& executor) const {
  std::lock_guard lock(loads_->mutex);
  const auto found = loads_->byContext.find(contextOf(executor));
  return found == loads_->byContext.end() ? Load{} : found->second;
}

}  // namespace kelvo::client
