/*
 * Checks the number of terminal columns CellWidth reports for single code points, with -1 standing
 * for control characters. One table holds the expected widths, grouped by kind.
 */
#include "util/cell_width.hpp"

#include <gtest/gtest.h>

namespace {

using kelvo::util::CellWidth;

TEST(CellWidth, ByKindOfCharacter) {
  struct Case {
    char32_t rune;
    int width;
  };
  const Case cases[] = {
      // controls
      {0x00, -1}, {0x1b, -1}, {0x7f, -1}, {0x85, -1}, {0x9b, -1},
      // narrow
      {U'a', 1}, {U' ', 1}, {0xa0, 1}, {0xfc, 1}, {0x20ac, 1}, {0x0416, 1}, {0x05d0, 1},
      {0xfffd, 1}, {0xff61, 1},  // half-width katakana
      // no width of their own
      {0xad, 0}, {0x0300, 0}, {0x036f, 0}, {0x0489, 0}, {0x200b, 0}, {0x200c, 0}, {0x200d, 0},
      {0x200e, 0}, {0x200f, 0}, {0x202a, 0}, {0x202e, 0}, {0x2060, 0}, {0x2066, 0}, {0x2069, 0},
      {0xfe0f, 0}, {0xfeff, 0}, {0x1160, 0}, {0xe0001, 0}, {0xe0100, 0},
      // wide
      {0x1100, 2}, {0x3000, 2}, {0x3042, 2}, {0x4e00, 2}, {0x65e5, 2}, {0x9fff, 2}, {0xac00, 2},
      {0xd7a3, 2}, {0xff01, 2}, {0xff21, 2}, {0x1f600, 2}, {0x1f680, 2}, {0x20000, 2},
      {0x2fffd, 2}, {0x30000, 2},
  };
  for (const auto& c : cases) {
    // The code point is printed in hex, since a failure would otherwise show two widths without
    // their character. The cast is needed because C++20 deletes the char32_t overload for narrow
    // streams.
    EXPECT_EQ(CellWidth(c.rune), c.width) << std::hex << static_cast<unsigned>(c.rune);
  }
}

}  // namespace
