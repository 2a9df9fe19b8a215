// A controller and a terminal for driving the terminal views in a test: the controller runs
// tasks on a small thread pool, as the client does, and records what the views ask of it; the
// terminal is an in-memory grid whose input events the test supplies.
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/mvc/controller.hpp"
#include "client/views/term/terminal.hpp"
#include "tests/client/views/term/memory_cells.hpp"
#include "tests/support/fake_state.hpp"

namespace kelvo::views::term::testing {

using namespace std::chrono_literals;

using kelvo::testing::FakeState;

class FakeController final : public mvc::Controller {
 public:
  FakeController() : work_(boost::asio::make_work_guard(io_)) {}
  // Starts the threads; as in the client, the views are made before.
  void Run() {
    for (int i = 0; i < 3; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~FakeController() override {
    work_.reset();
    io_.stop();
  }

  std::string GetWebInspectAddr() const override { return inspectAddr; }
  void Go(mvc::Task task) override { Go(std::move(task), NewStrand()); }
  void Go(mvc::Task task, const boost::asio::any_io_executor& executor) override {
    boost::asio::co_spawn(
        executor, [task = std::move(task)]() -> boost::asio::awaitable<void> { co_await task(); },
        [this](const std::exception_ptr& failure) {
          if (!failure) return;
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            std::lock_guard lock(mu_);
            failures_.push_back(e.what());
          }
        });
  }
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string, std::string) override {
    co_return;
  }
  boost::asio::awaitable<void> Shutdown(std::string message) override {
    std::lock_guard lock(mu_);
    quits_.push_back(std::move(message));
    co_return;
  }
  boost::asio::awaitable<mvc::StatePtr> State() override {
    ++stateCalls;
    co_return state;
  }
  boost::asio::awaitable<void> Update(mvc::StatePtr s) override { co_await updates_->In(s); }
  std::shared_ptr<mvc::StateBroadcast> Updates() const override { return updates_; }
  boost::asio::any_io_executor NewStrand() override { return boost::asio::make_strand(io_); }

  // Runs `task` to its end on the pool; false when it did not end within `limit`.
  template <class F>
  bool Completes(F task, std::chrono::milliseconds limit = 2s) {
    auto done = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                                      boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) return false;
    done.get();
    return true;
  }

  std::vector<std::string> Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }
  std::vector<std::string> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

  std::string inspectAddr = "disabled";
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::atomic<int> stateCalls{0};

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  boost::asio::io_context io_;
  std::shared_ptr<mvc::StateBroadcast> updates_ =
      mvc::StateBroadcast::NewBroadcast(boost::asio::make_strand(io_));
  Guard work_;
  mutable std::mutex mu_;
  std::vector<std::string> quits_;
  std::vector<std::string> failures_;
  std::vector<std::jthread> pool_;  // last: joined before the rest goes
};

// A terminal that draws into memory and reads the events the test pushes.
class MemoryTerminal final : public Terminal {
 public:
  MemoryTerminal(int width, int height) : cells_(width, height) {
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  }
  ~MemoryTerminal() override {
    Close();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  void Push(Event event) {
    {
      std::lock_guard lock(eventsMu_);
      events_.push_back(event);
    }
    const char byte = 1;
    static_cast<void>(::write(wake_[1], &byte, 1));
  }

  // Changes the grid's size, as a terminal does before it reports the resize.
  void Resize(int width, int height) {
    auto frame = Lock();
    cells_.Resize(width, height);
  }

  // Reads the grid under the terminal's lock.
  template <class F>
  auto Inspect(F read) {
    auto frame = Lock();
    return read(cells_);
  }

  int InputFd() const override { return wake_[0]; }
  int Width() const override { return initialWidth_; }

  std::atomic<int> presents{0};
  std::atomic<int> closes{0};

 private:
  int width() const override { return cells_.Width(); }
  int height() const override { return cells_.Height(); }
  void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override {
    cells_.SetCell(x, y, ch, fg, bg);
  }
  void present() override { ++presents; }
  Event peek() override {
    std::lock_guard lock(eventsMu_);
    if (events_.empty()) return {};
    char byte;
    static_cast<void>(::read(wake_[0], &byte, 1));
    const Event event = events_.front();
    events_.pop_front();
    return event;
  }
  void close() override { ++closes; }

  MemoryCells cells_;
  const int initialWidth_ = cells_.Width();
  int wake_[2] = {-1, -1};
  std::mutex eventsMu_;
  std::deque<Event> events_;
};

// Polls `condition` until it holds or `limit` passes.
template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace kelvo::views::term::testing
