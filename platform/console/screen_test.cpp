/*
 * Checks colour texts against the foreground and background of their attributes, the clipping and
 * cursor placement of write, and frame, recolor, save and restore, each test on a Screen of its
 * own.
 */
#include "platform/console/screen.h"

#include <gtest/gtest.h>

namespace console {
namespace {

TEST(ScreenTest, ColourTextsMapToAttributes) {
  struct Case {
    const char* text;
    int fg, bg;
  } cases[] = {
      {"W/B+", 7, 9},  {"N/W", 0, 7},   {"R+/B", 12, 1}, {"W+/R", 15, 4}, {"B/W", 1, 7},
      {"W/N", 7, 0},   {"R+/W", 12, 7}, {"W/R+", 7, 12}, {"GR+/N", 14, 0}, {"BG/RB", 3, 5},
      {"w+/b", 15, 1}, {"W*/B", 7, 9},  {"N/W,W/N", 0, 7},
  };
  for (const auto& c : cases) {
    uint8_t a = parse_color(c.text);
    EXPECT_EQ(attr_fg(a), c.fg) << c.text;
    EXPECT_EQ(attr_bg(a), c.bg) << c.text;
  }
  // Texts with no colour letter give the fallback, and color_text reverses parse_color for these
  // two texts.
  EXPECT_EQ(parse_color("", 0x42), 0x42);
  EXPECT_EQ(parse_color("xyz", 0x42), 0x42);
  EXPECT_EQ(color_text(parse_color("W+/B+")), "W+/B+");
  EXPECT_EQ(color_text(parse_color("GR/BG")), "GR/BG");
  // The empty third entry reads as W/N.
  auto list = parse_colors("W/B+,N/W,,R+/B");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1], parse_color("N/W"));
  EXPECT_EQ(list[2], parse_color("W/N"));
}

TEST(ScreenTest, WriteClipsAtTheEdgesAndMovesTheCursor) {
  Screen s;
  s.set_color("W/B+");
  s.write(3, 75, "ABCDEFGH");
  EXPECT_EQ(s.text(3, 75, 5), "ABCDE");
  EXPECT_EQ(s.at(3, 79).attr, parse_color("W/B+"));
  // Columns -2 and -1 are skipped, so "xy" never lands on the grid.
  s.write(4, -2, "xyHALLO", parse_color("N/W"));
  EXPECT_EQ(s.text(4, 0, 5), "HALLO");
  EXPECT_EQ(s.at(4, 0).attr, parse_color("N/W"));
  s.write(30, 0, "outside");  // ignored
  s.write(24, 0, "bottom");
  EXPECT_EQ(s.cursor_row(), 24);
  // The cursor stands just after "bottom": column 0 + 6.
  EXPECT_EQ(s.cursor_col(), 6);
}

TEST(ScreenTest, FrameSaveRestoreAndRecolor) {
  Screen s;
  s.set_color("W/B+");
  s.clear_all();
  SavedArea before = s.save(9, 18, 16, 62);
  s.fill(10, 19, 15, 61, ' ', parse_color("B/W"));
  s.frame(10, 19, 15, 61, kFrameSingle, parse_color("B/W"));
  EXPECT_EQ(s.at(10, 19).ch, 0xDA);
  EXPECT_EQ(s.at(10, 20).ch, 0xC4);
  EXPECT_EQ(s.at(10, 61).ch, 0xBF);
  EXPECT_EQ(s.at(12, 61).ch, 0xB3);
  EXPECT_EQ(s.at(15, 61).ch, 0xD9);
  EXPECT_EQ(s.at(15, 40).ch, 0xC4);
  EXPECT_EQ(s.at(15, 19).ch, 0xC0);
  EXPECT_EQ(s.at(12, 19).ch, 0xB3);
  s.write(12, 30, "Text");
  s.recolor(12, 30, 12, 31, parse_color("W/N"));
  EXPECT_EQ(s.at(12, 30).ch, 'T');
  EXPECT_EQ(s.at(12, 30).attr, parse_color("W/N"));
  EXPECT_EQ(s.at(12, 32).attr, parse_color("W/B+"));
  s.restore(before);
  // restore puts back the blanks that clear_all left in W/B+.
  for (int r = 9; r <= 16; ++r) EXPECT_EQ(s.text(r, 18, 45), std::string(45, ' ')) << r;
  EXPECT_EQ(s.at(12, 30).attr, parse_color("W/B+"));
  // A rectangle reaching past the screen is clipped on save and restored in place.
  s.write(24, 78, "XY");
  // Saved as rows 23..24 and columns 77..79.
  SavedArea corner = s.save(23, 77, 30, 90);
  s.clear_all();
  s.restore(corner);
  EXPECT_EQ(s.text(24, 78, 2), "XY");
}

}  // namespace
}  // namespace console
