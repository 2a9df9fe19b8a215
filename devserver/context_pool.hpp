// The devserver's threads: one io_context per thread, handed out in turn. A listener or a
// connection lives on the context it was given, so its work never wakes another thread; parts on
// different contexts meet only through locks and concurrent channels.
//
// The tunnel side (control and proxy connections, whose TLS handshakes refill the idle pool for
// every public connection) and the public users have contexts of their own: a refill's handshake
// never delays a public user's first byte on the same thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace kelvo::devserver {

class ContextPool {
 public:
  // `threads` 0: max(2, the number of cores); the first half (rounded up) is the tunnel side's.
  explicit ContextPool(unsigned threads);
  // Shuts every context down before destroying any: a coroutine frame destroyed with one
  // context may own objects of another.
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  enum class Lane { any, tunnel, publicUsers };

  // The contexts of `lane` in turn (with a single context, every lane has it); safe from any
  // thread.
  boost::asio::io_context& Next(Lane lane = Lane::any);
  boost::asio::io_context& First() { return *contexts_.front(); }
  std::size_t Size() const { return contexts_.size(); }

  // Runs the first context on the calling thread and each other one on a thread of its own,
  // until Stop. An exception escaping a handler is logged and the thread serves on: one broken
  // connection must not take the server away.
  void Run();
  // From any thread.
  void Stop();

 private:
  // Exposes the two halves of an io_context's end, so that all contexts can be shut down first.
  class Context : public boost::asio::io_context {
   public:
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  static void runOne(Context& context);

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Guard> guards_;  // keep run() going while a context has no work
  std::size_t tunnelContexts_ = 1;  // contexts_[0, tunnelContexts_) are the tunnel side's
  std::array<std::atomic<std::size_t>, 3> next_{};  // per lane
};

}  // namespace kelvo::devserver
