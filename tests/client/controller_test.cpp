#include "client/controller.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/model.hpp"
#include "proto/tcp.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::client::Controller;

// A view whose Shutdown does what the case asks.
class TestView final : public kelvo::mvc::View {
 public:
  enum class Behaviour { returns, fails, hangs };
  explicit TestView(Behaviour b) : behaviour_(b) {}
  int calls = 0;

  asio::awaitable<void> Shutdown() override {
    // Counted on entry, so a view that throws or hangs still shows that it was asked to shut down.
    ++calls;
    if (behaviour_ == Behaviour::fails) throw std::runtime_error("view broke");
    if (behaviour_ == Behaviour::hangs) {
      // An hour outlasts every run limit here, so only the controller's own shutdown limit can get
      // past this view.
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    }
  }

 private:
  Behaviour behaviour_;
};

// A controller whose model dials a port where nothing listens, and whose exit is recorded.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    config_.ServerAddr = "127.0.0.1:1";
    config_.InspectAddr = "disabled";
    config_.LogTo = "stdout";
    controller_->SetExit([this](const std::string& message) {
      exitMessage_ = message;
      controller_->Context().stop();
    });
  }

  // Runs the controller until it exits (or the limit passes); returns the exit message.
  std::optional<std::string> runUntilExit(std::chrono::milliseconds limit = 10s) {
    controller_->Start(config_);
    controller_->Context().run_for(limit);
    // An empty optional means that the limit passed without an exit, which is different from an
    // exit with an empty message.
    return exitMessage_;
  }

  void spawn(asio::awaitable<void> task) {
    // With detached, an exception from the task is dropped, so a failure in it shows only through
    // what the test checks afterwards.
    asio::co_spawn(controller_->Context(), std::move(task), asio::detached);
  }

  kelvo::client::Configuration config_;
  std::shared_ptr<Controller> controller_ = kelvo::client::NewController(1);
  std::optional<std::string> exitMessage_;
};

TEST_F(ControllerTest, FailureInAGuardedTaskEndsTheProgramWithTheCrashReport) {
  controller_->Go([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine; without it the exception would leave the
    // call itself and not the task.
    co_return;
  });
  const auto message = runUntilExit();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind("panic: boom\n\n", 0), 0u) << *message;
  EXPECT_NE(message->find("Oh noes! kelvo crashed!"), std::string::npos);
}

[[gnu::noinline]] void FailDeepInsideTheTask() { throw std::out_of_range("no such entry"); }

asio::awaitable<void> StepThatFails() {
  FailDeepInsideTheTask();
  co_return;
}

// The report shows where the failure was thrown, not only the handler that reports it.
TEST_F(ControllerTest, TheCrashReportShowsTheStackOfTheThrow) {
  controller_->Go([]() -> asio::awaitable<void> { co_await StepThatFails(); });
  const auto message = runUntilExit();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->rfind("panic: no such entry\n\n", 0), 0u) << *message;
  EXPECT_NE(message->find("FailDeepInsideTheTask"), std::string::npos) << *message;
}

TEST_F(ControllerTest, ShutdownWithTheEmptyMessageExitsWithIt) {
  spawn(controller_->Shutdown(""));
  EXPECT_EQ(runUntilExit(), std::optional<std::string>(""));
}

TEST_F(ControllerTest, ShutdownWaitsForEveryViewButNeverForever) {
  using B = TestView::Behaviour;
  for (B hung : {B::returns, B::fails, B::hangs}) {
    SCOPED_TRACE(static_cast<int>(hung));
    // The exit stops the context, so each round gets its own controller and borrows only config_
    // from the fixture.
    auto controller = kelvo::client::NewController(1);
    std::optional<std::string> exited;
    // Capturing the pointer by reference keeps the controller from owning itself through its own
    // callback.
    controller->SetExit([&](const std::string& m) {
      exited = m;
      controller->Context().stop();
    });
    // Far below the 10 s run limit, so the hanging view still leaves time for the exit to be seen.
    controller->SetShutdownLimit(300ms);
    auto good = std::make_shared<TestView>(B::returns);
    auto odd = std::make_shared<TestView>(hung);
    controller->AddView(good);
    controller->AddView(odd);
    asio::co_spawn(controller->Context(), controller->Shutdown("bye"), asio::detached);
    controller->Start(config_);
    controller->Context().run_for(10s);
    // A failing view's crash report asks for a second shutdown; the first one to finish wins.
    ASSERT_TRUE(exited);
    EXPECT_EQ(*exited, "bye");
    EXPECT_GE(good->calls, 1);
    EXPECT_GE(odd->calls, 1);
  }
}

TEST_F(ControllerTest, StateIsTheModelUntilAnUpdateArrives) {
  std::shared_ptr<kelvo::mvc::State> seen;
  // The pointer and the reference are passed as parameters because the lambda object is gone once
  // this statement ends, while parameters live on in the coroutine.
  spawn([](std::shared_ptr<Controller> c, std::shared_ptr<kelvo::mvc::State>& out)
            -> asio::awaitable<void> {
    out = co_await c->State();
    co_await c->Shutdown("done");
  }(controller_, seen));
  ASSERT_EQ(runUntilExit(), std::optional<std::string>("done"));
  EXPECT_EQ(seen, std::dynamic_pointer_cast<kelvo::mvc::State>(controller_->GetModel()));
}

TEST_F(ControllerTest, ReplayWritesThePayloadToTheLocalService) {
  asio::ip::tcp::acceptor acceptor(controller_->Context(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  const std::string payload = "GET /again HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string received;

  kelvo::mvc::Tunnel tunnel{"tcp://127.0.0.1:9", std::make_shared<kelvo::proto::Tcp>(),
                            "127.0.0.1:" + std::to_string(port)};
  spawn(controller_->PlayRequest(tunnel, payload, "0123456789abcdef"));
  spawn([](asio::ip::tcp::acceptor& a, std::string& out, std::size_t n,
           std::shared_ptr<Controller> c) -> asio::awaitable<void> {
    auto socket = co_await a.async_accept(asio::use_awaitable);
    out.resize(n);
    co_await asio::async_read(socket, asio::buffer(out), asio::use_awaitable);
    co_await c->Shutdown("replayed");
  }(acceptor, received, payload.size(), controller_));

  ASSERT_EQ(runUntilExit(), std::optional<std::string>("replayed"));
  EXPECT_EQ(received, payload);
}

}  // namespace
