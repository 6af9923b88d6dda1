/*
 * Turns colour texts into attributes and back, and carries out the Screen's drawing on its 80 x 25
 * grid of cells, stored row by row. Drawing calls clip their rectangles to the screen or skip
 * cells outside it. After their work they raise the version counter so a back end redraws. A write
 * to a row off the screen raises it too.
 */
#include "platform/console/screen.h"

#include <algorithm>

namespace console {
namespace {

// Reads the colour letters of one side ("GR+", "B*"); -1 when the side holds no colour letter.
int parse_side(std::string_view s, bool& bright) {
  // B, G and R set bits 1, 2 and 4 and combine, so "RB" is 5 and "GR" is 6. N gives 0 without
  // bits, and W sets 7 outright. std::max lifts the -1 meaning no colour yet to 0 before a bit is
  // added. '+' and '*' only set bright.
  int color = -1;
  bright = false;
  for (char c : s) {
    switch (c) {
      case 'N': case 'n': color = std::max(color, 0); break;
      case 'B': case 'b': color = std::max(color, 0) | 1; break;
      case 'G': case 'g': color = std::max(color, 0) | 2; break;
      case 'R': case 'r': color = std::max(color, 0) | 4; break;
      case 'W': case 'w': color = 7; break;
      case '+': case '*': bright = true; break;
      default: break;
    }
  }
  return color;
}

}  // namespace

uint8_t parse_color(std::string_view text, uint8_t fallback) {
  size_t comma = text.find(',');
  // Only the first entry of a colour list counts, so "N/W,W/N" reads as "N/W".
  if (comma != std::string_view::npos) text = text.substr(0, comma);
  size_t slash = text.find('/');
  std::string_view fg_text = text.substr(0, slash);
  std::string_view bg_text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  bool fg_bright = false, bg_bright = false;
  int fg = parse_side(fg_text, fg_bright);
  int bg = parse_side(bg_text, bg_bright);
  // A text with no colour letter on either side, such as "" or "xyz", gives the fallback. A side
  // missing alone defaults to a white foreground or a black background.
  if (fg < 0 && bg < 0) return fallback;
  if (fg < 0) fg = 7;
  if (bg < 0) bg = 0;
  // "*" on the foreground side is the blink bit, which shows as a bright background.
  if (fg_text.find('*') != std::string_view::npos) {
    bg_bright = true;
    fg_bright = fg_text.find('+') != std::string_view::npos;
  }
  return make_attr(fg | (fg_bright ? 8 : 0), bg | (bg_bright ? 8 : 0));
}

// Splits at each comma, so "a,,b" gives three entries and the empty one reads as 0x07, which is
// W/N.
std::vector<uint8_t> parse_colors(std::string_view text) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    out.push_back(parse_color(part, 0x07));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The low three bits of each side index the names, and bit 8 becomes '+', so
// color_text(parse_color("W+/B+")) gives back "W+/B+".
std::string color_text(uint8_t attr) {
  static const char* kNames[8] = {"N", "B", "G", "BG", "R", "RB", "GR", "W"};
  std::string s = kNames[attr_fg(attr) & 7];
  if (attr_fg(attr) & 8) s += '+';
  s += '/';
  s += kNames[attr_bg(attr) & 7];
  if (attr_bg(attr) & 8) s += '+';
  return s;
}

Screen::Screen() : cells_(kRows * kCols) {}

uint8_t Screen::set_color(std::string_view text) {
  uint8_t old = color_;
  color_ = parse_color(text, color_);
  return old;
}

void Screen::write(int row, int col, std::string_view text) { write(row, col, text, color_); }

// A row off the screen writes nothing, yet the version still rises and the cursor still moves,
// clamped. Example: write(3, 75, "ABCDEFGH") fills columns 75..79 with "ABCDE" and asks for cursor
// column 83, which clamps to 79.
void Screen::write(int row, int col, std::string_view text, uint8_t attr) {
  if (row >= 0 && row < kRows) {
    for (size_t i = 0; i < text.size(); ++i) {
      int c = col + static_cast<int>(i);
      if (c >= kCols) break;
      if (c < 0) continue;
      at(row, c) = Cell{static_cast<uint8_t>(text[i]), attr};
    }
  }
  ++version_;
  set_cursor(row, col + static_cast<int>(text.size()));
}

void Screen::fill(int top, int left, int bottom, int right, char ch, uint8_t attr) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kRows - 1);
  right = std::min(right, kCols - 1);
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) at(r, c) = Cell{static_cast<uint8_t>(ch), attr};
  }
  ++version_;
}

void Screen::recolor(int top, int left, int bottom, int right, uint8_t attr) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kRows - 1);
  right = std::min(right, kCols - 1);
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) at(r, c).attr = attr;
  }
  ++version_;
}

// Fewer than 8 frame bytes or an inverted rectangle draws nothing. Edges are drawn first and
// corners last. put drops each cell outside the screen, so a frame may reach past the edges.
void Screen::frame(int top, int left, int bottom, int right, std::string_view chars, uint8_t attr) {
  if (chars.size() < 8 || bottom < top || right < left) return;
  auto put = [&](int r, int c, char ch) {
    if (r >= 0 && r < kRows && c >= 0 && c < kCols) at(r, c) = Cell{static_cast<uint8_t>(ch), attr};
  };
  for (int c = left + 1; c < right; ++c) {
    put(top, c, chars[1]);
    put(bottom, c, chars[5]);
  }
  for (int r = top + 1; r < bottom; ++r) {
    put(r, right, chars[3]);
    put(r, left, chars[7]);
  }
  put(top, left, chars[0]);
  put(top, right, chars[2]);
  put(bottom, right, chars[4]);
  put(bottom, left, chars[6]);
  ++version_;
}

// The rectangle is clipped first, so restore writes the cells back in place; the cells are kept
// row by row.
SavedArea Screen::save(int top, int left, int bottom, int right) const {
  SavedArea a;
  a.top = std::max(top, 0);
  a.left = std::max(left, 0);
  a.bottom = std::min(bottom, kRows - 1);
  a.right = std::min(right, kCols - 1);
  for (int r = a.top; r <= a.bottom; ++r) {
    for (int c = a.left; c <= a.right; ++c) a.cells.push_back(at(r, c));
  }
  return a;
}

void Screen::restore(const SavedArea& a) {
  size_t i = 0;
  for (int r = a.top; r <= a.bottom; ++r) {
    // The count guard stops at the end of the saved cells if the list is shorter than the
    // rectangle.
    for (int c = a.left; c <= a.right && i < a.cells.size(); ++c) at(r, c) = a.cells[i++];
  }
  ++version_;
}

void Screen::set_cursor(int row, int col) {
  cursor_row_ = std::clamp(row, 0, kRows - 1);
  cursor_col_ = std::clamp(col, 0, kCols - 1);
  ++version_;
}

std::string Screen::text(int row, int col, int len) const {
  std::string s;
  if (row < 0 || row >= kRows) return s;
  // For a negative col, reading starts at column 0 but still ends before col + len, so the result
  // is shorter than len.
  for (int c = std::max(col, 0); c < col + len && c < kCols; ++c) s += static_cast<char>(at(row, c).ch);
  return s;
}

}  // namespace console
