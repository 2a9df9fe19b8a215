// The character cells that the terminal views draw into, and the colour attributes they use.
//
// The views draw through this small interface rather than into termbox directly, so that what
// they draw can be checked against an in-memory grid.
#pragma once

#include <cstdint>

namespace kelvo::views::term {

// Foreground attributes: one colour, optionally with kBold added. The values are termbox's own
// (terminal.cpp checks that they agree).
using Attribute = std::uint16_t;
inline constexpr Attribute kDefault = 0x00;
inline constexpr Attribute kRed = 0x02;
inline constexpr Attribute kGreen = 0x03;
inline constexpr Attribute kYellow = 0x04;
inline constexpr Attribute kCyan = 0x07;
inline constexpr Attribute kWhite = 0x08;
inline constexpr Attribute kBold = 0x0100;

// A grid of Width() x Height() cells, (0, 0) at the top left.
class Cells {
 public:
  virtual ~Cells() = default;

  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // Only called with 0 <= x < Width() and 0 <= y < Height().
  virtual void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) = 0;

 protected:
  Cells() = default;
  Cells(const Cells&) = default;
  Cells& operator=(const Cells&) = default;
};

}  // namespace kelvo::views::term
