// The one object every part of the running client talks to: it owns the model and the views,
// relays the model's state to the views, serialises the views' commands (quit, replay) on its
// loop, starts every long-lived task under a failure guard, and runs the orderly shutdown.
//
// Threading: one io_context per thread, owned here and run from Run. A task and the connections
// it opens stay on one of them (each guarded task gets a strand of its own, on the contexts in
// turn, unless its caller names one), so a copy step never wakes another thread; tasks meet
// only through channels and locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/configuration.hpp"
#include "client/mvc/controller.hpp"
#include "client/mvc/model.hpp"
#include "client/mvc/view.hpp"
#include "log/logger.hpp"

namespace kelvo::client {

class ClientModel;

struct cmdQuit {
  std::string message;
};

struct cmdPlayRequest {
  mvc::Tunnel tunnel;
  std::string payload;
  std::string replayOf;
};

using command = std::variant<cmdQuit, cmdPlayRequest>;

class Controller final : public mvc::Controller,
                         public log::PrefixLogger,
                         public std::enable_shared_from_this<Controller> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // How the process ends once a shutdown is complete; tests replace it.
  using ExitFunction = std::function<void(const std::string& message)>;

  // Use NewController.
  Controller(Private, unsigned threads);

  // Steps 1-8 of Run without running the threads: the model (made unless one was set up), the
  // views, the model's loop and the controller's loop are started on the io_context.
  void Start(const Configuration& config);

  friend std::shared_ptr<Controller> NewController(unsigned threads);
  // Start, then run the first io_context on this thread and the others on threads of their
  // own; never returns.
  [[noreturn]] void Run(const Configuration& config);

  std::shared_ptr<ClientModel> SetupModel(const Configuration& config);
  // The model; none is a programming error (std::logic_error).
  std::shared_ptr<ClientModel> GetModel() const;
  void AddView(std::shared_ptr<mvc::View> view);
  void SetExit(ExitFunction exit) { exit_ = std::move(exit); }
  // How long a shutdown waits for the views and the model before it gives up on them.
  void SetShutdownLimit(std::chrono::milliseconds limit) { shutdownLimit_ = limit; }

  // The first io_context: the controller's loop and the broadcasts run there.
  boost::asio::io_context& Context() noexcept { return io_; }

  std::string GetWebInspectAddr() const override;
  void Go(mvc::Task task) override;
  void Go(mvc::Task task, const boost::asio::any_io_executor& executor) override;
  boost::asio::awaitable<void> PlayRequest(mvc::Tunnel tunnel, std::string payload,
                                           std::string replayOf) override;
  boost::asio::awaitable<void> Shutdown(std::string message) override;
  boost::asio::awaitable<mvc::StatePtr> State() override;
  boost::asio::awaitable<void> Update(mvc::StatePtr state) override;
  std::shared_ptr<mvc::StateBroadcast> Updates() const override { return updates_; }
  boost::asio::any_io_executor NewStrand() override {
    return boost::asio::make_strand(nextContext());
  }

 private:
  using StateReply =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, mvc::StatePtr)>;
  struct StateArrived {
    mvc::StatePtr state;
  };
  struct StateWanted {
    std::shared_ptr<StateReply> reply;
  };
  struct Done {
    std::string message;
  };
  // Everything the loop waits for comes through one inbox, so one receive serves them all.
  using Event = std::variant<cmdQuit, cmdPlayRequest, StateArrived, StateWanted, Done>;
  using Inbox =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

  boost::asio::awaitable<void> put(Event& event);
  boost::asio::awaitable<void> loop(mvc::StatePtr current);
  boost::asio::awaitable<void> forwardUpdates(mvc::StateBroadcast::ListenerPtr listener);
  boost::asio::awaitable<void> doShutdown();
  boost::asio::awaitable<void> shutdownThenExit(std::string message);

  boost::asio::io_context& nextContext();

  boost::asio::io_context io_{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> others_;  // one per further thread
  std::atomic<unsigned> next_{0};
  std::shared_ptr<mvc::StateBroadcast> updates_;
  std::shared_ptr<mvc::Model> model_;
  std::vector<std::shared_ptr<mvc::View>> views_;
  Inbox inbox_;
  const Configuration* config_ = nullptr;
  ExitFunction exit_;
  std::chrono::milliseconds shutdownLimit_{10'000};
};

// `threads` 0: the number of cores, at least 2 and at most 16.
std::shared_ptr<Controller> NewController(unsigned threads = 0);

}  // namespace kelvo::client
