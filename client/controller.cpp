#include "client/controller.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <thread>

#include "client/exit.hpp"
#include "client/model.hpp"
#include "client/views/term/term.hpp"
#include "client/views/web/web.hpp"
#include "proto/http.hpp"
#include "util/no_throw.hpp"
#include "util/panic_trace.hpp"
#include "util/throw_site.hpp"

namespace kelvo::client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The text a failure that unwound out of a task prints as.
std::string failureText(const std::exception_ptr& failure) {
  try {
    // The failure must not be null here; Go checks that before it asks for the text.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Controller::Controller(Private, unsigned threads)
    : updates_(mvc::StateBroadcast::NewBroadcast(asio::make_strand(io_))),
      inbox_(io_, 0),
      exit_([](const std::string& message) { Exit(message); }) {
  AddLogPrefix("controller");
  // One thread per core carries the most connections at once (with fewer, two bulk transfers
  // share a thread and both slow down); beyond 16 a client's traffic gains nothing, while each
  // thread keeps some 25 KiB of its own.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2U, 16U);
  for (unsigned i = 1; i < threads; ++i) others_.push_back(std::make_unique<asio::io_context>(1));
}

// The controller has to be held by a shared_ptr: otherwise weak_from_this in Go would give an
// empty pointer and a task's failure would go unreported.
std::shared_ptr<Controller> NewController(unsigned threads) {
  return std::make_shared<Controller>(Controller::Private{}, threads);
}

asio::io_context& Controller::nextContext() {
  // Takes the contexts in turn: with three in others_, n runs 0, 1, 2, 3 and 0 again, 0 being io_.
  // Relaxed order is enough, since the counter guards no other data.
  const unsigned n = next_.fetch_add(1, std::memory_order_relaxed) % (others_.size() + 1);
  return n == 0 ? io_ : *others_[n - 1];
}

std::shared_ptr<ClientModel> Controller::SetupModel(const Configuration& config) {
  auto model = newClientModel(config, *this, NewStrand());
  model_ = model;
  return model;
}

std::shared_ptr<ClientModel> Controller::GetModel() const {
  auto model = std::dynamic_pointer_cast<ClientModel>(model_);
  if (!model) throw std::logic_error("the controller's model is not a client model");
  return model;
}

void Controller::AddView(std::shared_ptr<mvc::View> view) { views_.push_back(std::move(view)); }

std::string Controller::GetWebInspectAddr() const { return config_ ? config_->InspectAddr : ""; }

void Controller::Start(const Configuration& config) {
  // Only the address is kept, so the caller's configuration must outlive its use here. It is set
  // before the views are made, so that GetWebInspectAddr can already answer them.
  config_ = &config;
  auto model = model_ ? GetModel() : SetupModel(config);

  std::shared_ptr<mvc::View> webView, termView;
  if (config.InspectAddr != "disabled") {
    webView = views::web::NewWebView(*this, config.InspectAddr);
    if (webView) AddView(webView);
  }
  if (config.LogTo != "stdout") {
    termView = views::term::NewTermView(*this);
    if (termView) AddView(termView);
  }
  for (const auto& protocol : model->GetProtocols()) {
    auto http = std::dynamic_pointer_cast<proto::Http>(protocol);
    if (!http) continue;
    if (termView) {
      if (auto list = views::term::NewHttpView(*this, *termView, http)) AddView(list);
    }
    if (webView) {
      if (auto txns = views::web::NewWebHttpView(*this, *webView, http)) AddView(txns);
    }
  }

  Go([model] { return model->Run(); });

  // Registered after the views, so that they see each state before the loop records it. Like the
  // loop, the task runs on the controller's own context and does not own the controller: a task
  // waiting in one of its queues must not keep it (and so that context) alive.
  auto listener = std::make_shared<mvc::StateBroadcast::Listener>(io_, 0);
  asio::co_spawn(
      io_,
      [this, listener]() -> asio::awaitable<void> {
        co_await updates_->Reg(listener);
        co_await forwardUpdates(listener);
      },
      asio::detached);
  // The model itself serves as the first state, so State has an answer before any update arrives.
  asio::co_spawn(io_, loop(model), asio::detached);
}

void Controller::Run(const Configuration& config) {
  Start(config);
  // Without the guard, run would return once io_ had nothing left to do, and the process would
  // reach the terminate below. The pool's threads hold one each for the same reason: their context
  // may have no task yet.
  auto work = asio::make_work_guard(io_);
  std::vector<std::jthread> pool;
  for (auto& context : others_) {
    pool.emplace_back([&context] {
      auto busy = asio::make_work_guard(*context);
      context->run();
    });
  }
  io_.run();
  // Only an exit ends the process; the loop never stops by itself.
  std::terminate();
}

void Controller::Go(mvc::Task task) { Go(std::move(task), NewStrand()); }

void Controller::Go(mvc::Task task, const asio::any_io_executor& executor) {
  // The guard holds the controller weakly: a task that never ends (the model's loop) would
  // otherwise keep the controller, whose contexts hold the task, alive for good.
  asio::co_spawn(
      executor,
      [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
      [weak = weak_from_this()](const std::exception_ptr& failure) {
        if (!failure) return;
        const auto self = weak.lock();
        if (!self) return;
        // The stack of the throw where it is known: this handler's own tells nothing.
        const auto site = util::ThrowSite(failure);
        const std::string report = site ? util::MakePanicTrace(failureText(failure), *site)
                                        : util::MakePanicTrace(failureText(failure));
        self->Error("%s", report);
        asio::co_spawn(self->io_, self->Shutdown(report), asio::detached);
      });
}

// The inbox has capacity 0, so this returns only when loop has taken the event. PlayRequest and
// Shutdown therefore end at that point, not when the replay or the shutdown is over.
asio::awaitable<void> Controller::put(Event& event) {
  co_await inbox_.async_send(error_code{}, std::move(event), asio::use_awaitable);
}

asio::awaitable<void> Controller::PlayRequest(mvc::Tunnel tunnel, std::string payload,
                                              std::string replayOf) {
  Event event{cmdPlayRequest{std::move(tunnel), std::move(payload), std::move(replayOf)}};
  co_await put(event);
}

asio::awaitable<void> Controller::Shutdown(std::string message) {
  Event event{cmdQuit{std::move(message)}};
  co_await put(event);
}

asio::awaitable<mvc::StatePtr> Controller::State() {
  // Room for one value lets loop's try_send succeed even if the asker is not receiving yet, so
  // loop need not wait for it.
  auto reply = std::make_shared<StateReply>(io_, 1);
  Event event{StateWanted{reply}};
  co_await put(event);
  co_return co_await reply->async_receive(asio::use_awaitable);
}

asio::awaitable<void> Controller::Update(mvc::StatePtr state) { co_await updates_->In(state); }

asio::awaitable<void> Controller::forwardUpdates(mvc::StateBroadcast::ListenerPtr listener) {
  for (;;) {
    auto [ec, state] = co_await listener->async_receive(util::kNoThrow);
    if (ec) co_return;
    Event event{StateArrived{std::move(state)}};
    co_await put(event);
  }
}

asio::awaitable<void> Controller::loop(mvc::StatePtr current) {
  for (;;) {
    auto [ec, event] = co_await inbox_.async_receive(util::kNoThrow);
    if (ec) co_return;
    if (auto* quit = std::get_if<cmdQuit>(&event)) {
      // Not guarded: the shutdown must not depend on the guard it would be run by.
      asio::co_spawn(io_, shutdownThenExit(std::move(quit->message)), asio::detached);
    } else if (auto* play = std::get_if<cmdPlayRequest>(&event)) {
      Go([model = model_, tunnel = std::move(play->tunnel), payload = std::move(play->payload),
          replayOf = std::move(play->replayOf)] {
        return model->PlayRequest(tunnel, payload, replayOf);
      });
    } else if (auto* arrived = std::get_if<StateArrived>(&event)) {
      current = std::move(arrived->state);
    } else if (auto* wanted = std::get_if<StateWanted>(&event)) {
      wanted->reply->try_send(error_code{}, current);
    } else if (auto* done = std::get_if<Done>(&event)) {
      exit_(done->message);
      co_return;
    }
  }
}

asio::awaitable<void> Controller::shutdownThenExit(std::string message) {
  co_await doShutdown();
  Event event{Done{std::move(message)}};
  co_await put(event);
}

asio::awaitable<void> Controller::doShutdown() {
  Info("Shutting down");
  using Completions = asio::experimental::concurrent_channel<void(error_code)>;
  const std::size_t steps = views_.size() + 1;
  // One slot per step means that each try_send finds room, even after the waiting has ended. The
  // channel is shared because a step that finishes late still writes to it.
  auto completions = std::make_shared<Completions>(io_, steps);

  // A step that fails still counts as done: its failure is reported by the guard, and the
  // shutdown must not wait for what will never come.
  struct CountOnExit {
    std::shared_ptr<Completions> completions;
    ~CountOnExit() { completions->try_send(error_code{}); }
  };
  auto step = [completions](std::function<asio::awaitable<void>()> stop) -> mvc::Task {
    return [completions, stop = std::move(stop)]() -> asio::awaitable<void> {
      CountOnExit count{completions};
      co_await stop();
    };
  };
  for (const auto& view : views_) Go(step([view] { return view->Shutdown(); }));
  Go(step([model = model_] { return model->Shutdown(); }));

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, shutdownLimit_);
  for (std::size_t done = 0; done < steps; ++done) {
    // Whichever ends first cancels the other; index 1 is the timer. Its expiry is set once, so the
    // limit covers all steps together: if it passes with 1 of 3 done, the warning counts 2 of 3.
    auto first = co_await (completions->async_receive(asio::use_awaitable) ||
                           limit.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      Warn("Shutdown gave up waiting for %d of %d parts after %d ms", steps - done, steps,
           shutdownLimit_.count());
      break;
    }
  }
}

}  // namespace kelvo::client
