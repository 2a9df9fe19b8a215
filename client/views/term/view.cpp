/*
 * Runs the status screen as one task fed by an inbox. State changes, redraw requests and flushes
 * arrive there as events from small forwarding coroutines or from other views, and run answers
 * them by drawing or presenting. Key presses and resizes come from the poll's own thread, which
 * hands its work to the controller instead of touching the screen. When run ends, for whatever
 * reason, stop takes everything down in a fixed order and then releases those waiting in Shutdown.
 */
#include "client/views/term/view.hpp"

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "client/views/term/http.hpp"
#include "kelvo/build_settings.hpp"
#include "util/no_throw.hpp"

namespace kelvo::views::term {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Holds until the first drawStatus, whose last print sets the height to 12 plus the number of
// tunnels.
constexpr int kInitialHeight = 18;
constexpr std::uint16_t kKeyCtrlC = 0x03;

struct StatusLook {
  const char* text;
  Attribute colour;
};

StatusLook statusLook(mvc::ConnStatus status) {
  switch (status) {
    case mvc::ConnStatus::StatusConnecting:
      return {"Connecting...", kCyan};
    case mvc::ConnStatus::StatusReconnecting:
      return {"Reconnecting...", kRed};
    case mvc::ConnStatus::StatusOnline:
      return {"Online", kGreen};
  }
  // Reached by a value outside the enumerators, as the switch has no default.
  return {"Unknown", kWhite};
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

// The rows below the tunnels move down with their number: two tunnels take rows 6 and 7, the web
// interface row 9, the metrics rows 11 and 13. The lowest row has to be printed last, because it
// leaves h at 14 and the next Clear relies on that to erase the whole old drawing, even when
// tunnels have gone since.
void drawStatus(area& a, Cells& cells, const mvc::State& state, std::string_view inspectAddr,
                std::string_view webSite) {
  a.Clear(cells);
  // The text is 16 characters long and so ends in the last column: at width 80 it fills columns 64
  // to 79.
  a.APrintf(cells, kWhite, a.w - 16, 0, "(Ctrl+C to Quit)");
  a.APrintf(cells, kCyan | kBold, 0, 0, "%-24s%s", "Powered By KELVO",
            "Please visit " + std::string(webSite));

  const StatusLook status = statusLook(state.GetConnStatus());
  a.APrintf(cells, status.colour, 0, 2, "%-24s%s", "Tunnel Status", status.text);

  const std::string client = state.GetClientVersion();
  const std::string server = state.GetServerVersion();
  if (client == server) {
    a.APrintf(cells, kWhite, 0, 4, "%-24s%s", "Version", client);
  } else {
    a.APrintf(cells, kWhite, 0, 4, "%-24s%s (New Version %s)", "Version", client, server);
  }

  const auto tunnels = state.GetTunnels();
  const int n = static_cast<int>(tunnels.size());
  for (int i = 0; i < n; ++i) {
    const auto& t = tunnels[static_cast<std::size_t>(i)];
    a.APrintf(cells, kWhite, 0, 6 + i, "%-24s%s -> %s", "Forwarding", t.PublicUrl, t.LocalAddr);
  }

  const std::string web =
      inspectAddr == "disabled" ? std::string("Disabled") : "http://" + std::string(inspectAddr);
  a.APrintf(cells, kWhite, 0, 7 + n, "%-24s%s", "Web Interface", web);

  const auto [meter, timer] = state.GetConnectionMetrics();
  const std::int64_t count = meter ? meter->Count() : 0;
  // Nanoseconds to milliseconds: a mean of 2,500,000 shows as 2.50ms. A missing timer shows as
  // 0.00ms.
  const double meanMs = timer ? timer->Mean() / 1'000'000.0 : 0.0;
  a.APrintf(cells, kWhite, 0, 9 + n, "%-24s%d", "Total Connections", count);
  a.APrintf(cells, kWhite, 0, 11 + n, "%-24s%.2fms", "Avg Conn Time", meanMs);
}

TermView::TermView(Private, mvc::Controller& ctl, std::unique_ptr<Terminal> terminal)
    : ctl_(ctl),
      terminal_(std::move(terminal)),
      strand_(ctl.NewStrand()),
      updates_(std::make_shared<mvc::StateBroadcast::Listener>(strand_, 0)),
      redraw_(RedrawBroadcast::NewBroadcast(strand_)),
      redrawListener_(std::make_shared<RedrawBroadcast::Listener>(strand_, 0)),
      inbox_(strand_, 0),
      stopped_(strand_, 0),
      signals_(strand_, SIGINT, SIGTERM, SIGHUP) {
  AddLogPrefix("view");
  AddLogPrefix("term");
  area_.w = terminal_->Width();
  area_.h = kInitialHeight;
}

std::shared_ptr<TermView> newTermView(mvc::Controller& ctl, std::unique_ptr<Terminal> terminal) {
  auto view = std::make_shared<TermView>(TermView::Private{}, ctl, std::move(terminal));
  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // view.
  view->start();
  return view;
}

void TermView::start() {
  auto self = shared_from_this();
  ctl_.Go([self] { return self->forwardStates(); }, strand_);
  ctl_.Go([self] { return self->forwardRedraws(); }, strand_);
  ctl_.Go([self] { return self->watchSignals(); }, strand_);
  ctl_.Go([self] { return self->run(); }, strand_);
  // The poll ends (and is joined) in stop(), before this view can go.
  input_ = std::make_unique<InputPoll>(*terminal_,
                                       [this](const Terminal::Event& event) { onInput(event); });
}

std::shared_ptr<mvc::View> TermView::NewHttpView(std::shared_ptr<proto::Http> http) {
  int row = 0;
  {
    auto frame = terminal_->Lock();  // the screen task changes the height as it draws
    // Places the list by the height of the moment: 18 before the first drawing, 14 after one with
    // two tunnels.
    row = area_.h;
  }
  return newTermHttpView(ctl_, shared_from_this(), std::move(http), 0, row);
}

asio::awaitable<void> TermView::run() {
  // A destructor does the stopping so that an exception out of draw also restores the terminal and
  // releases the callers of Shutdown.
  struct StopOnExit {
    TermView& view;
    ~StopOnExit() { view.stop(); }
  } stopOnExit{*this};

  co_await draw();
  for (;;) {
    Debug("Waiting for update");
    auto [ec, event] = co_await inbox_.async_receive(util::kNoThrow);
    if (ec || std::holds_alternative<StopWanted>(event)) co_return;
    if (std::holds_alternative<FlushWanted>(event)) {
      // The sender has already put its cells into the buffer, so presenting is enough; the other
      // events need the status part drawn anew.
      terminal_->Present();
    } else {
      co_await draw();
    }
  }
}

asio::awaitable<void> TermView::draw() {
  // Awaited before the frame is taken, so the terminal's mutex is not held across a suspension.
  const mvc::StatePtr state = co_await ctl_.State();
  const std::string inspectAddr = ctl_.GetWebInspectAddr();
  if (state) {
    // The inner block ends the frame before Present, which locks the same non-recursive mutex.
    auto frame = terminal_->Lock();
    drawStatus(area_, frame, *state, inspectAddr, settings::kWebSite);
  }
  terminal_->Present();
}

void TermView::stop() noexcept {
  RedrawBroadcast::Leave(redrawListener_);
  mvc::StateBroadcast::Leave(updates_);
  // Flush and Shutdown calls from now on fail at once instead of waiting for this task.
  inbox_.close();
  // Releases the sends that are already waiting in the inbox.
  inbox_.cancel();
  error_code ignored;
  signals_.cancel(ignored);
  signals_.clear(ignored);  // the signals' own dispositions are back
  // Joins the poll's thread, so it must come before Close, as the poll needs an open terminal. For
  // the same reason stop must not be called on that thread, which would then wait for itself.
  input_.reset();
  terminal_->Close();
  Debug("Terminal restored");
  // Comes last, so that Shutdown returns after the terminal has been restored.
  stopped_.close();
}

asio::awaitable<void> TermView::send(Event& event) {
  // Fails at once when the screen has stopped; there is nothing left to ask it then.
  co_await inbox_.async_send(error_code{}, std::move(event), util::kNoThrow);
}

// Works after the screen has stopped too: the send fails, and the receive on the closed channel
// completes at once.
asio::awaitable<void> TermView::Shutdown() {
  Event event{StopWanted{}};
  co_await send(event);
  // Nothing is ever sent here: the receive completes when the screen task closes the channel.
  co_await stopped_.async_receive(util::kNoThrow);
}

// The inbox has no buffer, so this returns once run has taken the event or the inbox has closed,
// possibly before Present is done.
asio::awaitable<void> TermView::Flush() {
  Event event{FlushWanted{}};
  co_await send(event);
}

asio::awaitable<void> TermView::forwardStates() {
  co_await ctl_.Updates()->Reg(updates_);
  for (;;) {
    auto [ec, state] = co_await updates_->async_receive(util::kNoThrow);
    if (ec) co_return;  // the screen left
    // The received state is dropped: the event is just a nudge, and draw asks the controller for
    // the current state.
    Event event{StateChanged{}};
    auto [closed] = co_await inbox_.async_send(error_code{}, std::move(event),
                                               util::kNoThrow);
    if (closed) co_return;
  }
}

asio::awaitable<void> TermView::forwardRedraws() {
  co_await redraw_->Reg(redrawListener_);
  for (;;) {
    auto [ec, value] =
        co_await redrawListener_->async_receive(util::kNoThrow);
    if (ec) co_return;
    Event event{RedrawWanted{}};
    auto [closed] = co_await inbox_.async_send(error_code{}, std::move(event),
                                               util::kNoThrow);
    if (closed) co_return;
  }
}

asio::awaitable<void> TermView::watchSignals() {
  // Goes on after a signal, so a further one asks for shutdown again, until stop cancels the wait.
  for (;;) {
    auto [ec, signal] = co_await signals_.async_wait(util::kNoThrow);
    if (ec) co_return;  // the screen stopped
    Info("Got %s, shutting down", signalName(signal));
    ctl_.Go([&ctl = ctl_] { return ctl.Shutdown(""); });
  }
}

// Runs on the poll's thread and must not block it, so each reaction that takes work is started
// through the controller.
void TermView::onInput(const Terminal::Event& event) {
  using Kind = Terminal::Event::Kind;
  switch (event.kind) {
    case Kind::Key:
      // termbox sets the terminal to raw mode, where Ctrl+C arrives as this key and not as SIGINT,
      // so watchSignals does not see it.
      if (event.key == kKeyCtrlC) {
        Info("Got quit command");
        ctl_.Go([&ctl = ctl_] { return ctl.Shutdown(""); });
      }
      break;
    case Kind::Resize:
      Info("Resize event, redrawing");
      ctl_.Go([redraw = redraw_]() -> asio::awaitable<void> {
        // The value carries no meaning; forwardRedraws ignores it.
        const int request = 1;
        co_await redraw->In(request);
      });
      break;
    case Kind::Hangup:
      // The terminal was closed: as when the user quits (a SIGHUP usually says the same).
      Info("Terminal closed, shutting down");
      ctl_.Go([&ctl = ctl_] { return ctl.Shutdown(""); });
      break;
    case Kind::Error: {
      std::string failure = "terminal input: " + std::generic_category().message(event.error);
      // Unwinds into the controller's guard: a crash report and the orderly shutdown.
      ctl_.Go([failure = std::move(failure)]() -> asio::awaitable<void> {
        throw std::runtime_error(failure);
        // Not reached, but it makes the lambda a coroutine: without it the exception would leave
        // the call itself instead of the awaited result.
        co_return;
      });
      break;
    }
    case Kind::None:
      break;
  }
}

}  // namespace kelvo::views::term
