/*
 * Guards the device's raw operations with one mutex and an open flag, so that a late call on a
 * closed terminal does nothing.
 */
#include "client/views/term/terminal.hpp"

namespace kelvo::views::term {

void Terminal::Close() {
  std::lock_guard lock(mu_);
  if (!open_) return;
  open_ = false;
  close();
}

void Terminal::Present() {
  std::lock_guard lock(mu_);
  if (open_) present();
}

Terminal::Event Terminal::Peek() {
  std::lock_guard lock(mu_);
  return open_ ? peek() : Event{};
}

// The frame already holds mu_, so locking here would deadlock. A closed terminal measures 0 x 0,
// which leaves area nothing to draw.
int Terminal::Frame::Width() const { return terminal_.open_ ? terminal_.width() : 0; }

int Terminal::Frame::Height() const { return terminal_.open_ ? terminal_.height() : 0; }

void Terminal::Frame::SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) {
  if (terminal_.open_) terminal_.setCell(x, y, ch, fg, bg);
}

}  // namespace kelvo::views::term
