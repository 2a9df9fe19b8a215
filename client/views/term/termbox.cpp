// The terminal device on termbox.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termbox.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "client/views/term/terminal.hpp"
#include "util/cell_width.hpp"
#include "util/format.hpp"

// termbox asks the C library how many columns each cell's character takes, and the C library
// answers by the locale: in the "C" locale the client runs in (it never calls setlocale), every
// character past ASCII is "-1", which termbox takes for one column. A wide character then moves
// the terminal's cursor one column further than termbox believes, and the rest of its row is
// drawn one column off. This definition takes the C library's place for termbox (the program's
// own symbol wins at link time, statically or dynamically), with the table the views draw by.
extern "C" int wcwidth(wchar_t c) noexcept {
  return kelvo::util::CellWidth(static_cast<char32_t>(c));
}

namespace kelvo::views::term {

static_assert(kDefault == TB_DEFAULT && kRed == TB_RED && kGreen == TB_GREEN &&
              kYellow == TB_YELLOW && kCyan == TB_CYAN && kWhite == TB_WHITE && kBold == TB_BOLD);

namespace {

// termbox is one global state.
std::atomic<bool> termboxInUse{false};

// termbox looks for terminal descriptions under /usr/share/terminfo only, while Debian keeps the
// common ones (tmux-256color among them) in /lib/terminfo, and it knows just a few terminals by
// name. Unless the user chose where to look, look where the system keeps them. This runs while
// the client starts, before its threads read the environment.
void findTerminalDescriptions() {
  if (std::getenv("TERMINFO") || std::getenv("TERMINFO_DIRS")) return;
  ::setenv("TERMINFO_DIRS", "/etc/terminfo:/lib/terminfo:/usr/share/terminfo", 0);
}

class TermboxTerminal final : public Terminal {
  struct Private {
    explicit Private() = default;
  };

 public:
  TermboxTerminal(Private, int fd, const struct sigaction& previousWinch)
      : fd_(fd), width_(tb_width()), previousWinch_(previousWinch) {}
  ~TermboxTerminal() override { Close(); }

  static std::expected<std::unique_ptr<Terminal>, std::string> Open() {
    if (termboxInUse.exchange(true)) return std::unexpected("the terminal is already in use");
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const int error = errno;
      termboxInUse = false;
      return std::unexpected("no terminal: " + std::generic_category().message(error));
    }
    findTerminalDescriptions();
    struct sigaction previous {};
    ::sigaction(SIGWINCH, nullptr, &previous);
    // On failure termbox has closed the descriptor itself.
    if (const int status = tb_init_fd(fd); status < 0) {
      termboxInUse = false;
      if (status == TB_EUNSUPPORTED_TERMINAL) {
        const char* name = std::getenv("TERM");
        return std::unexpected(util::Sprintf("unsupported terminal %q", name ? name : ""));
      }
      return std::unexpected(
          util::Sprintf("cannot set up the terminal (termbox error %d)", status));
    }
    return std::make_unique<TermboxTerminal>(Private{}, fd, previous);
  }

  int InputFd() const override { return fd_; }
  int Width() const override { return width_; }

 private:
  int width() const override { return tb_width(); }
  int height() const override { return tb_height(); }
  void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override {
    tb_change_cell(x, y, static_cast<std::uint32_t>(ch), fg, bg);
  }
  void present() override { tb_present(); }

  Event peek() override {
    Event event;
    // termbox takes the end of input for "no data yet" and waits again, for ever: it must not
    // look at a terminal that has hung up. (One that hangs up during the look itself is out of
    // reach; the orderly shutdown then gives up on the screen after its time limit.)
    struct pollfd input {
      fd_, POLLIN, 0
    };
    if (::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      event.kind = Event::Kind::Hangup;
      return event;
    }
    struct tb_event raw {};
    errno = 0;
    switch (tb_peek_event(&raw, 0)) {
      case TB_EVENT_KEY:
        event.kind = Event::Kind::Key;
        event.key = raw.key;
        event.ch = raw.ch;
        break;
      case TB_EVENT_RESIZE:
        // termbox takes the new size into its buffers only when it clears or presents; doing
        // it now lets the redraw that the resize asks for draw at the new size.
        tb_present();
        event.kind = Event::Kind::Resize;
        break;
      case -1:
        // A signal (a resize among them) cut the look short: the next one finds what came.
        if (errno == EINTR || errno == EAGAIN) break;
        event.kind = Event::Kind::Error;
        event.error = errno;
        break;
      default:  // nothing yet, or a mouse event, which is never asked for
        break;
    }
    return event;
  }

  void close() override {
    // termbox's resize handler writes into a pipe that tb_shutdown closes: the handler that was
    // there before goes back first, so no late signal writes into a closed or reused descriptor.
    ::sigaction(SIGWINCH, &previousWinch_, nullptr);
    tb_shutdown();  // restores the terminal and closes fd_
    termboxInUse = false;
  }

  const int fd_;
  const int width_;
  const struct sigaction previousWinch_;
};

}  // namespace

std::expected<std::unique_ptr<Terminal>, std::string> OpenTermbox() {
  return TermboxTerminal::Open();
}

}  // namespace kelvo::views::term
