#include "client/views/term/area.hpp"

#include <algorithm>
#include <cstdint>

#include "util/cell_width.hpp"
#include "util/utf8.hpp"

namespace kelvo::views::term {

void area::Clear(Cells& cells) const {
  // Only the part inside the grid is visited: a print far down may have left h very large.
  const std::int64_t left = std::max<std::int64_t>(0, x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + w, cells.Width());
  const std::int64_t top = std::max<std::int64_t>(0, y);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + h, cells.Height());
  for (std::int64_t row = top; row < bottom; ++row) {
    for (std::int64_t column = left; column < right; ++column) {
      cells.SetCell(static_cast<int>(column), static_cast<int>(row), U' ', fgColor, bgColor);
    }
  }
}

namespace {

// Text from public users (paths, status lines) reaches the screen here. A control character
// written to the terminal as it is could retitle it or repaint it; a character without a width
// of its own (a combining mark, a zero-width space, a bidirectional control) joins, hides or
// reorders what stands beside it, so the cells after it would no longer be where the screen
// thinks. Each shows as U+FFFD. A wide character takes two of the cells its bytes give it.
char32_t visible(char32_t rune) {
  return util::CellWidth(rune) < 1 ? util::kRuneError : rune;
}

}  // namespace

void area::print(Cells& cells, Attribute fg, int column, int row, std::string_view text) {
  h = row + 1;
  const std::int64_t cellRow = std::int64_t{y} + row;
  if (cellRow < 0 || cellRow >= cells.Height()) return;
  const std::int64_t start = std::int64_t{x} + column;
  for (std::size_t k = 0; k < text.size();) {
    const util::Rune rune = util::DecodeRune(text.substr(k));
    const std::int64_t cellColumn = start + static_cast<std::int64_t>(k);
    if (cellColumn >= cells.Width()) break;
    if (cellColumn >= 0) {
      cells.SetCell(static_cast<int>(cellColumn), static_cast<int>(cellRow), visible(rune.value),
                    fg, kDefault);
    }
    k += rune.size;
  }
}

}  // namespace kelvo::views::term
