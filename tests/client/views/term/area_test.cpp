#include "client/views/term/area.hpp"

#include <gtest/gtest.h>

#include "tests/client/views/term/memory_cells.hpp"

namespace kelvo::views::term {
namespace {

using testing::MemoryCells;

area makeArea(int x, int y, int w, int h) {
  area a;
  a.x = x;
  a.y = y;
  a.w = w;
  a.h = h;
  return a;
}

TEST(AreaPrint, PlacesEachCharacterAtItsByteOffsetAndLeavesTheCellsBetweenUntouched) {
  MemoryCells cells(12, 2);
  area a = makeArea(1, 1, 5, 1);
  // "é" has two bytes, "€" three, and \xff is invalid: one replacement character of one column.
  a.APrintf(cells, kYellow, 1, 0, "a%sb%s\xff" "c", "é", "€");
  EXPECT_EQ(cells.Row(1), "~~aé~b€~~�c~");
  EXPECT_EQ(cells.at(2, 1).fg, kYellow);
  EXPECT_EQ(cells.at(2, 1).bg, kDefault);
  EXPECT_EQ(cells.at(6, 1).ch, U'€');
  EXPECT_EQ(cells.at(7, 1).ch, MemoryCells::kUntouched);
  EXPECT_EQ(cells.Row(0), "~~~~~~~~~~~~");
}

TEST(AreaPrint, ControlCharactersShowAsReplacementsNeverAsThemselves) {
  // C0 (ESC, BEL, NUL), DEL and C1 (U+009B, two bytes) from a public user's path.
  MemoryCells cells(16, 1);
  area a = makeArea(0, 0, 16, 1);
  a.Printf(cells, 0, 0, "%s", std::string("\x1b]2\x07\0\x7f\xc2\x9b" "a", 9));
  EXPECT_EQ(cells.Row(0), "�]2����~a~~~~~~~");
}

// Characters without a width of their own would join, hide or reorder their neighbours on the
// terminal, and the cells after them would be drawn off by one ("200 OK" turning into
// "2200OOK"): each shows as U+FFFD in its first cell. A wide character covers its first two.
TEST(AreaPrint, CharactersWithoutAWidthShowAsReplacementsAndWideOnesKeepTheirCells) {
  struct Case {
    const char* name;
    std::string text;
    std::string row;
  };
  const Case cases[] = {
      {"zero-width space", "a\u200b" "b", "a�~~b~~~"},
      {"zero-width joiner", "a\u200d" "b", "a�~~b~~~"},
      {"word joiner and BOM", "\u2060\ufeff", "�~~�~~~~"},
      {"combining acute", "e\u0301x", "e�~x~~~~"},
      {"enclosing circle", "a\u20dd", "a�~~~~~~"},
      {"right-to-left override", "\u202e" "ab", "�~~ab~~~"},
      {"isolates", "\u2067" "a\u2069", "�~~a�~~~"},
      {"direction marks", "\u200e\u200f", "�~~�~~~~"},
      {"CJK covers its first two of three cells", "\u65e5\u672c", "日~~本~~~~"},
      {"full-width letter", "\uff21!", "Ａ~~!~~~~"},
      {"emoji of four bytes", "\U0001f600.", "😀~~~.~~~"},
      {"narrow non-ASCII stays", "\u00fc\u20ac", "ü~€~~~~~"},
  };
  for (const auto& c : cases) {
    MemoryCells cells(8, 1);
    area a = makeArea(0, 0, 8, 1);
    a.Printf(cells, 0, 0, "%s", c.text);
    EXPECT_EQ(cells.Row(0), c.row) << c.name;
  }
}

TEST(AreaPrint, WritesPastTheAreaButSkipsCellsOutsideTheGrid) {
  struct Case {
    const char* name;
    int areaX, areaY, column, row;
    const char* row0;
    const char* row1;
  };
  const Case cases[] = {
      {"wider than the area", 0, 0, 2, 0, "~~abcdef", "~~~~~~~~"},
      {"cut at the right edge", 0, 0, 5, 1, "~~~~~~~~", "~~~~~abc"},
      {"from a negative column", 0, 0, -3, 0, "def~~~~~", "~~~~~~~~"},
      {"area moved left", -1, 1, 0, 0, "~~~~~~~~", "bcdef~~~"},
      {"below the bottom", 0, 0, 0, 2, "~~~~~~~~", "~~~~~~~~"},
      {"above the top", 0, 0, 0, -1, "~~~~~~~~", "~~~~~~~~"},
      {"area below the grid", 0, 5, 0, 0, "~~~~~~~~", "~~~~~~~~"},
  };
  for (const Case& c : cases) {
    MemoryCells cells(8, 2);
    area a = makeArea(c.areaX, c.areaY, 3, 1);
    a.Printf(cells, c.column, c.row, "%s", "abcdef");
    EXPECT_EQ(cells.Row(0), c.row0) << c.name;
    EXPECT_EQ(cells.Row(1), c.row1) << c.name;
    EXPECT_EQ(cells.outside, 0) << c.name;
    EXPECT_EQ(a.h, c.row + 1) << c.name;
  }
}

TEST(AreaPrint, PrintfUsesTheAreasForegroundAndFormatsLikeTheRestOfTheProgram) {
  MemoryCells cells(40, 1);
  area a = makeArea(0, 0, 40, 1);
  a.fgColor = kGreen;
  a.Printf(cells, 0, 0, "%-24s%.2fms", "Avg Conn Time", 200.0);
  EXPECT_EQ(cells.Text(0), "Avg Conn Time           200.00ms");
  EXPECT_EQ(cells.at(0, 0).fg, kGreen);
}

TEST(AreaClear, BlanksTheHeightLeftByTheLastPrintWithTheAreasColours) {
  MemoryCells cells(6, 6);
  area a = makeArea(1, 1, 3, 18);
  a.fgColor = kCyan;
  a.Printf(cells, 0, 2, "x");  // the height becomes 3, whatever it was
  ASSERT_EQ(a.h, 3);
  a.Clear(cells);
  EXPECT_EQ(cells.Row(0), "~~~~~~");
  for (int y = 1; y <= 3; ++y) EXPECT_EQ(cells.Row(y), "~   ~~") << y;
  EXPECT_EQ(cells.Row(4), "~~~~~~");
  EXPECT_EQ(cells.at(1, 1).fg, kCyan);
  EXPECT_EQ(cells.at(1, 1).bg, kDefault);

  a.Printf(cells, 0, 0, "y");  // and it may shrink
  EXPECT_EQ(a.h, 1);
}

TEST(AreaClear, SkipsCellsOutsideTheGridAndVisitsOnlyThoseInside) {
  MemoryCells cells(4, 3);
  area a = makeArea(-2, 1, 10, 0);
  a.Printf(cells, 0, 1'000'000'000, "far down");  // h is now huge; Clear must stay cheap
  a.Clear(cells);
  EXPECT_EQ(cells.Row(0), "~~~~");
  EXPECT_EQ(cells.Row(1), "    ");
  EXPECT_EQ(cells.Row(2), "    ");
  EXPECT_EQ(cells.writes, 8);
  EXPECT_EQ(cells.outside, 0);
}

}  // namespace
}  // namespace kelvo::views::term
