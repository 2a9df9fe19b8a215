// The full-screen status screen: connection status, version, tunnels, inspector address and the
// connection figures, redrawn on every state update, on every resize and on request; Ctrl+C (and
// SIGINT, SIGTERM, SIGHUP while the screen is up) asks the controller to shut the client down.
//
// Threads: the screen task and its helpers run on one strand of the view's own; the input poll
// runs on a plain thread (input.hpp); the request lists draw from their own strands. All of them
// reach termbox only through the Terminal, under its lock. The area is touched only under that
// lock too.
//
// Stopping: Shutdown asks the screen task to stop; on its way out (however it leaves) the task
// leaves both broadcasts it listens to, so neither is ever held up by a stopped screen, stops the
// signal handling and the input poll, restores the terminal, and only then lets Shutdown return.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <string_view>
#include <variant>

#include "client/mvc/controller.hpp"
#include "client/mvc/state.hpp"
#include "client/mvc/view.hpp"
#include "client/views/term/area.hpp"
#include "client/views/term/input.hpp"
#include "client/views/term/terminal.hpp"
#include "log/logger.hpp"
#include "proto/http.hpp"
#include "util/broadcast.hpp"

namespace kelvo::views::term {

// The status screen's rows, drawn from scratch into `a`: a is cleared with the height the
// previous drawing left, and has height 12 + the number of tunnels afterwards.
void drawStatus(area& a, Cells& cells, const mvc::State& state, std::string_view inspectAddr,
                std::string_view webSite);

class TermView final : public mvc::View,
                       public log::PrefixLogger,
                       public std::enable_shared_from_this<TermView> {
  struct Private {
    explicit Private() = default;
  };

 public:
  using RedrawBroadcast = util::Broadcast<int>;

  // Use newTermView.
  TermView(Private, mvc::Controller& ctl, std::unique_ptr<Terminal> terminal);

  // Makes the view on `terminal` and starts its tasks and its input poll.
  friend std::shared_ptr<TermView> newTermView(mvc::Controller& ctl,
                                               std::unique_ptr<Terminal> terminal);

  // Returns once the terminal has been restored; a further call returns at once.
  boost::asio::awaitable<void> Shutdown() override;
  // Asks the screen task to write the cell buffer to the screen; completes when it took the
  // request, or at once when the screen has stopped.
  boost::asio::awaitable<void> Flush();
  // The request list of `http`, placed below the screen as it is drawn at this moment.
  std::shared_ptr<mvc::View> NewHttpView(std::shared_ptr<proto::Http> http);

  Terminal& terminal() noexcept { return *terminal_; }

 private:
  struct StateChanged {};
  struct RedrawWanted {};
  struct FlushWanted {};
  struct StopWanted {};
  // Everything the screen task waits for comes through one inbox, so one receive serves all.
  using Event = std::variant<StateChanged, RedrawWanted, FlushWanted, StopWanted>;
  using Inbox =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
  // Never carries a value: closed when the screen has stopped.
  using Stopped = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  void start();
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> draw();
  // The screen task's way out; runs on the strand.
  void stop() noexcept;
  boost::asio::awaitable<void> forwardStates();
  boost::asio::awaitable<void> forwardRedraws();
  boost::asio::awaitable<void> send(Event& event);
  boost::asio::awaitable<void> watchSignals();
  void onInput(const Terminal::Event& event);

  mvc::Controller& ctl_;
  const std::unique_ptr<Terminal> terminal_;
  area area_;  // under the terminal's lock
  const boost::asio::any_io_executor strand_;
  const std::shared_ptr<mvc::StateBroadcast::Listener> updates_;
  const std::shared_ptr<RedrawBroadcast> redraw_;
  const std::shared_ptr<RedrawBroadcast::Listener> redrawListener_;
  Inbox inbox_;
  Stopped stopped_;
  boost::asio::signal_set signals_;  // on the strand
  std::unique_ptr<InputPoll> input_;  // stopped before the terminal is closed
};

std::shared_ptr<TermView> newTermView(mvc::Controller& ctl, std::unique_ptr<Terminal> terminal);

}  // namespace kelvo::views::term
