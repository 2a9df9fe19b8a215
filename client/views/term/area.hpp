// A rectangle of the terminal that a view prints into.
#pragma once

#include <string_view>

#include "client/views/term/cells.hpp"
#include "util/format.hpp"

namespace kelvo::views::term {

class area {
 public:
  int x = 0;  // top-left cell: column and row, from 0
  int y = 0;
  int w = 0;  // width and height in cells; every print sets h (see APrintf)
  int h = 0;
  Attribute fgColor = kWhite;  // used by Clear and, for the foreground, by Printf
  Attribute bgColor = kDefault;

  // Blanks the w x h cells of the area with its colours; cells outside the grid are skipped.
  void Clear(Cells& cells) const;

  // Sets h to row + 1, whatever it was, then prints the formatted text on `row` from `column`
  // (both relative to the area) in `fg` on the default background. Columns advance by the byte
  // length of each character, so a three-byte character leaves two cells untouched after it; an
  // invalid byte, a control character and a character of no width (combining, zero-width,
  // bidirectional controls) print as U+FFFD; a wide character covers the cell after its own
  // (every wide character has at least three bytes). Nothing is clipped to the area; cells
  // outside the grid are skipped.
  template <class... A>
  void APrintf(Cells& cells, Attribute fg, int column, int row, std::string_view format,
               const A&... args) {
    print(cells, fg, column, row, util::Sprintf(format, args...));
  }

  // APrintf in the area's foreground colour.
  template <class... A>
  void Printf(Cells& cells, int column, int row, std::string_view format, const A&... args) {
    print(cells, fgColor, column, row, util::Sprintf(format, args...));
  }

 private:
  void print(Cells& cells, Attribute fg, int column, int row, std::string_view text);
};

}  // namespace kelvo::views::term
