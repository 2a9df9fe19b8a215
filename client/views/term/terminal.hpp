// The terminal the views draw on.
//
// termbox keeps one global state and is not thread-safe, while the status screen, the request
// lists and the input poll all use the terminal from their own threads. So every call reaches
// the device through this class, under its one lock. Closing is safe at any time: afterwards
// drawing and presenting do nothing, and no event is read.
//
// Terminal holds the lock and the open state; a device (termbox, in termbox.cpp; an in-memory
// grid in the tests) supplies the raw operations, each called with the lock held and only while
// the terminal is open.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "client/views/term/cells.hpp"

namespace kelvo::views::term {

class Terminal {
 public:
  // What the input poll reads.
  struct Event {
    enum class Kind { None, Key, Resize, Hangup, Error };
    Kind kind = Kind::None;
    std::uint16_t key = 0;  // Key: the key code (3 for Ctrl+C), 0 for a character
    char32_t ch = 0;        // Key: the character typed
    int error = 0;          // Error: the errno value
  };

  // The cell buffer under the terminal's lock, held for as long as the frame lives, so that a
  // whole drawing is never interleaved with another thread's.
  class Frame final : public Cells {
   public:
    int Width() const override;
    int Height() const override;
    void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override;

   private:
    friend class Terminal;
    explicit Frame(Terminal& terminal) : terminal_(terminal), lock_(terminal.mu_) {}

    Terminal& terminal_;
    std::unique_lock<std::mutex> lock_;
  };

  virtual ~Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  Frame Lock() { return Frame(*this); }
  // Writes the cell buffer to the screen.
  void Present();
  // The next input event, without waiting; Hangup once the terminal has gone away, after
  // which there are no more.
  Event Peek();
  // Restores the terminal; a second call does nothing. A device's destructor calls it.
  void Close();

  // The descriptor that becomes readable when input arrives, for waiting outside the lock.
  // Valid until Close.
  virtual int InputFd() const = 0;
  // Columns when the terminal was opened.
  virtual int Width() const = 0;

 protected:
  Terminal() = default;

  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void setCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) = 0;
  virtual void present() = 0;
  virtual Event peek() = 0;
  virtual void close() = 0;

 private:
  std::mutex mu_;
  bool open_ = true;  // guarded by mu_
};

// Takes over the process's controlling terminal through termbox; an error text when there is
// none or termbox cannot drive it. Only one can be open at a time.
std::expected<std::unique_ptr<Terminal>, std::string> OpenTermbox();

}  // namespace kelvo::views::term
