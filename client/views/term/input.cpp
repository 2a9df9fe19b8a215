#include "client/views/term/input.hpp"

#include <poll.h>

#include <cerrno>

namespace kelvo::views::term {

InputPoll::InputPoll(Terminal& terminal, Handler handler)
    : handler_(std::move(handler)),
      thread_([this, &terminal](const std::stop_token& stop) { run(stop, terminal, handler_); }) {}

void InputPoll::run(const std::stop_token& stop, Terminal& terminal, const Handler& handler) {
  using Kind = Terminal::Event::Kind;
  while (!stop.stop_requested()) {
    struct pollfd input {
      terminal.InputFd(), POLLIN, 0
    };
    const int ready = ::poll(&input, 1, static_cast<int>(kPollInterval.count()));
    if (stop.stop_requested()) return;
    if (ready < 0 && errno != EINTR) {
      handler(Terminal::Event{.kind = Kind::Error, .error = errno});
      return;
    }
    // A hang-up is seen by the look below, which is not made on a hung-up terminal.
    // One read may bring several keys: take every event that is ready.
    for (Terminal::Event event = terminal.Peek();
         event.kind != Kind::None && !stop.stop_requested(); event = terminal.Peek()) {
      handler(event);
      if (event.kind == Kind::Error || event.kind == Kind::Hangup) return;
    }
  }
}

}  // namespace kelvo::views::term
