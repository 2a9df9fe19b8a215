// The terminal's input poll: a plain thread that waits for key and resize events and hands each
// to a handler.
//
// The thread waits on the terminal's descriptor outside the terminal's lock and takes the lock
// only for a look that never blocks, so drawing is never held up by a wait for input. It wakes
// every kPollInterval to notice resizes (termbox reports them through a pipe of its own) and the
// stop request, so the terminal can be closed as soon as the poll has been stopped.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "client/views/term/terminal.hpp"

namespace kelvo::views::term {

class InputPoll {
 public:
  using Handler = std::function<void(const Terminal::Event&)>;

  static constexpr std::chrono::milliseconds kPollInterval{30};

  // Starts polling `terminal`, which must stay open until the poll is destroyed. `handler`
  // runs on the poll's thread and must not block. After a hang-up or an error the poll
  // ends.
  InputPoll(Terminal& terminal, Handler handler);
  // Stops the thread and waits for it (at most about one kPollInterval).
  ~InputPoll() = default;

  InputPoll(const InputPoll&) = delete;
  InputPoll& operator=(const InputPoll&) = delete;

 private:
  static void run(const std::stop_token& stop, Terminal& terminal, const Handler& handler);

  Handler handler_;
  std::jthread thread_;  // last: it stops and joins before the handler goes
};

}  // namespace kelvo::views::term
