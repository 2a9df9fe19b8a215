#include "devserver/context_pool.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "log/logger.hpp"

namespace kelvo::devserver {

ContextPool::ContextPool(unsigned threads) {
  if (threads == 0) threads = std::max(2U, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  tunnelContexts_ = std::max<std::size_t>(1, (threads + 1) / 2);
}

ContextPool::~ContextPool() {
  for (auto& context : contexts_) context->shutdown();
}

boost::asio::io_context& ContextPool::Next(Lane lane) {
  const std::size_t n = next_[static_cast<std::size_t>(lane)].fetch_add(1, std::memory_order_relaxed);
  const std::size_t all = contexts_.size();
  if (all == 1 || lane == Lane::any) return *contexts_[n % all];
  if (lane == Lane::tunnel) return *contexts_[n % tunnelContexts_];
  return *contexts_[tunnelContexts_ + n % (all - tunnelContexts_)];
}

void ContextPool::Run() {
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([&context = *contexts_[i]] { runOne(context); });
  }
  runOne(*contexts_.front());
}  // joins the others

void ContextPool::Stop() {
  for (auto& context : contexts_) context->stop();
}

void ContextPool::runOne(Context& context) {
  for (;;) {
    try {
      context.run();
      // A normal return means the context was stopped; after an exception, run() may be called
      // again without a restart().
      return;
    } catch (const std::exception& e) {
      log::Error("unexpected exception: %s", e.what());
    }
  }
}

}  // namespace kelvo::devserver
