// What the inspector's tests share: a controller of their own (an io_context run by two threads,
// replays recorded, a state with given tunnels), captured transactions made from plain values,
// and a log captured to a file.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/mvc/controller.hpp"
#include "client/mvc/state.hpp"
#include "proto/http.hpp"
#include "proto/http_txn.hpp"
#include "tests/log/test_support.hpp"
#include "tests/support/fake_state.hpp"
#include "util/url.hpp"

namespace kelvo::views::web::testing {

namespace asio = boost::asio;

using kelvo::testing::FakeState;

struct Replay {
  mvc::Tunnel tunnel;
  std::string payload;
  std::string replayOf;
};

class FakeController final : public mvc::Controller {
 public:
  // The work guard exists before the threads start, since run() would return at once on an
  // io_context without work. `updates_` is also set first, so no thread sees it half made.
  FakeController()
      : work_(asio::make_work_guard(io_)),
        state_(std::make_shared<FakeState>(mvc::ConnStatus::StatusOnline)) {
    updates_ = mvc::StateBroadcast::NewBroadcast(asio::make_strand(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even with handlers still queued; those are not run. The threads must
  // be joined before the members go, as they use `io_` and destroying a joinable std::thread
  // terminates the process.
  ~FakeController() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::string GetWebInspectAddr() const override { return "127.0.0.1:0"; }
  void Go(mvc::Task task) override { Go(std::move(task), NewStrand()); }
  void Go(mvc::Task task, const asio::any_io_executor& executor) override {
    asio::co_spawn(executor, [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
                   [this](const std::exception_ptr& failure) {
                     if (failure) ++failures;
                   });
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload,
                                    std::string replayOf) override {
    if (failing) throw std::runtime_error("controller broke");
    std::lock_guard lock(mu_);
    replays_.push_back({std::move(tunnel), std::move(payload), std::move(replayOf)});
    co_return;
  }
  asio::awaitable<void> Shutdown(std::string) override { co_return; }
  asio::awaitable<mvc::StatePtr> State() override {
    if (failing) throw std::runtime_error("controller broke");
    co_return state_;
  }
  asio::awaitable<void> Update(mvc::StatePtr) override { co_return; }
  std::shared_ptr<mvc::StateBroadcast> Updates() const override { return updates_; }
  asio::any_io_executor NewStrand() override { return asio::make_strand(io_); }

  FakeState& state() { return *state_; }
  // Returns a copy made under the lock, because a strand may be adding a replay at the same time.
  std::vector<Replay> replays() {
    std::lock_guard lock(mu_);
    return replays_;
  }

  // Runs `task` on a strand and waits for its result; a minute is a hang, not a slow machine.
  template <class T>
  T Run(asio::awaitable<T> task) {
    // Blocks the calling thread, so call it from the test and not from a task, which would tie up
    // one of the two threads. An exception thrown by the task comes out of get() below.
    auto future = asio::co_spawn(NewStrand(), std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "task hung";
      // Ends the whole test program, so the tests after this one don't run.
      std::abort();
    }
    return future.get();
  }

  std::atomic<int> failures{0};
  // State and PlayRequest fail while this is set.
  std::atomic<bool> failing{false};

 private:
  // Declared first, hence destroyed last, after the guard, the state and the broadcast.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<FakeState> state_;
  std::shared_ptr<mvc::StateBroadcast> updates_;
  std::mutex mu_;
  std::vector<Replay> replays_;
};

// A request as the capture makes it: target parsed, scheme "http", host from the Host header.
inline std::shared_ptr<proto::HttpRequest> MakeRequest(
    const std::string& method, const std::string& target,
    std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
  auto request = std::make_shared<proto::HttpRequest>();
  proto::ParsedRequest& r = request->Request;
  r.method = method;
  r.target = target;
  // Dereferenced unchecked: the target must be one that parses.
  r.url = *util::ParseUrl(target);
  for (auto& [name, value] : headers) {
    // Host is matched in exactly this spelling and goes to `host` alone, not into the header map.
    // Other names may repeat and collect their values in order.
    if (name == "Host") {
      r.host = value;
    } else {
      r.header[name].push_back(value);
    }
  }
  // Set after parsing, because a target such as "/pushed" carries neither scheme nor host.
  r.url.scheme = "http";
  r.url.host = r.host;
  r.contentLength = static_cast<std::int64_t>(body.size());
  // Added only for a body that isn't empty. A caller who also lists Content-Length ends up with
  // two values.
  if (!body.empty()) r.header["Content-Length"].push_back(std::to_string(body.size()));
  request->BodyBytes = std::move(body);
  return request;
}

inline std::shared_ptr<proto::HttpResponse> MakeResponse(
    int code, const std::string& reason, std::vector<std::pair<std::string, std::string>> headers,
    std::string body = {}) {
  auto response = std::make_shared<proto::HttpResponse>();
  proto::ParsedResponse& r = response->Response;
  r.statusCode = code;
  r.status = std::to_string(code) + " " + reason;
  for (auto& [name, value] : headers) r.header[name].push_back(value);
  // Unlike MakeRequest, this adds no Content-Length header; a test that wants one passes it in
  // `headers`.
  r.contentLength = static_cast<std::int64_t>(body.size());
  response->BodyBytes = std::move(body);
  return response;
}

inline std::shared_ptr<proto::HttpTxn> MakeTxn(std::shared_ptr<proto::HttpRequest> request,
                                               mvc::ConnectionContext context,
                                               std::chrono::seconds start = std::chrono::seconds(
                                                   1700000000)) {
  auto txn = std::make_shared<proto::HttpTxn>();
  txn->Req = std::move(request);
  // A fixed start makes results repeatable, and the extra 750 ms gives it a fraction of a second.
  // The response stays unset until the test calls SetResp.
  txn->Start = std::chrono::system_clock::time_point(start) + std::chrono::milliseconds(750);
  txn->ConnUserCtx = std::move(context);
  return txn;
}

// Every case starts with the log in a file of its own.
class CapturedLog {
 public:
  CapturedLog() { log::LogTo(path_, "DEBUG"); }
  // Runs before the members are destroyed, so logging has left the file by the time its folder
  // object goes.
  ~CapturedLog() { log::LogTo("none", ""); }
  std::vector<std::string> Messages() {
    // Flushes first, so that lines logged just before the call are in the file when it is read.
    log::Flush(std::chrono::seconds(30));
    return log::testing::FileMessages(path_);
  }
  // The whole file, for messages that span lines.
  std::string Text() {
    log::Flush(std::chrono::seconds(30));
    return log::testing::ReadFile(path_);
  }

 private:
  // Must stay ahead of `path_`, whose initializer uses it.
  log::testing::TempDir dir_;
  std::string path_ = dir_.File("web.log");
};

}  // namespace kelvo::views::web::testing
