/*
 * Opens the terminal and builds the status screen on it, then attaches request lists to that
 * screen, with callers holding both as plain mvc::View.
 */
#include "client/views/term/term.hpp"

#include <stdexcept>
#include <utility>

#include "client/views/term/terminal.hpp"
#include "client/views/term/view.hpp"
#include "log/logger.hpp"

namespace kelvo::views::term {

std::shared_ptr<mvc::View> NewTermView(mvc::Controller& ctl) {
  auto terminal = OpenTermbox();
  if (!terminal) {
    // Without a terminal the client runs on; only the screen is missing.
    log::NewPrefixLogger("view", "term").Warn("No status screen: %s", terminal.error());
    return nullptr;
  }
  return newTermView(ctl, std::move(*terminal));
}

std::shared_ptr<mvc::View> NewHttpView(mvc::Controller&, mvc::View& termView,
                                       std::shared_ptr<proto::Http> http) {
  // The parameter is a reference, so a null result of NewTermView has to be caught by the caller;
  // a view of another type ends in the throw.
  auto* screen = dynamic_cast<TermView*>(&termView);
  if (!screen) throw std::invalid_argument("NewHttpView needs the view that NewTermView made");
  return screen->NewHttpView(std::move(http));
}

}  // namespace kelvo::views::term
