// An in-memory grid of cells, so drawing can be checked without a terminal.
#pragma once

#include <string>
#include <vector>

#include "client/views/term/cells.hpp"
#include "util/utf8.hpp"

namespace kelvo::views::term::testing {

class MemoryCells final : public Cells {
 public:
  // What a cell holds before anything is drawn into it, so untouched cells can be told apart.
  static constexpr char32_t kUntouched = U'~';
  static constexpr Attribute kNoAttribute = 0xFFFF;

  struct Cell {
    char32_t ch = kUntouched;
    Attribute fg = kNoAttribute;
    Attribute bg = kNoAttribute;
  };

  MemoryCells(int width, int height) { Resize(width, height); }

  void Resize(int width, int height) {
    width_ = width;
    height_ = height;
    cells_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), Cell{});
  }

  int Width() const override { return width_; }
  int Height() const override { return height_; }
  void SetCell(int x, int y, char32_t ch, Attribute fg, Attribute bg) override {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
      ++outside;  // never meant to happen: the callers skip such cells
      return;
    }
    at(x, y) = Cell{ch, fg, bg};
    ++writes;
  }

  Cell& at(int x, int y) {
    return cells_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                  static_cast<std::size_t>(x)];
  }

  // Row y as text, untouched cells as kUntouched.
  std::string Row(int y) {
    std::string row;
    for (int x = 0; x < width_; ++x) util::AppendRune(row, at(x, y).ch);
    return row;
  }

  // Row y as text with the blanks at its end (and untouched cells) dropped.
  std::string Text(int y) {
    std::string row;
    for (int x = 0; x < width_; ++x) {
      const char32_t ch = at(x, y).ch;
      util::AppendRune(row, ch == kUntouched ? U' ' : ch);
    }
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
  }

  int outside = 0;
  long writes = 0;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace kelvo::views::term::testing
