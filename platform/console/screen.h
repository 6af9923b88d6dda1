// The screen grid: 80 x 25 cells, each a code page 850 byte and a colour attribute, plus the current
// colour and the text cursor. Dialogs draw only into this grid; a back end (terminal or headless) shows it.
// Colour texts are foreground/background codes: N black, B blue, G green, BG cyan, R red, RB magenta,
// GR brown, W white, "+" bright foreground, "*" bright background; a "+" after the background ("W/B+")
// brightens the background. An attribute is foreground (low 4 bits) + 16 * background. Several colour texts
// may be joined by "," (a colour list, as browsers and pickers take it). Not thread-safe: the register has
// one user-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

inline constexpr int kRows = 25;
inline constexpr int kCols = 80;

// The single-line frame: top-left, top, top-right, right, bottom-right, bottom, bottom-left, left.
inline constexpr const char* kFrameSingle = "\xDA\xC4\xBF\xB3\xD9\xC4\xC0\xB3";
// Box-drawing bytes of code page 850 that layouts use besides the frame.
inline constexpr char kLineH = '\xC4';    // ─
inline constexpr char kLineV = '\xB3';    // │
inline constexpr char kTeeDown = '\xC2';  // ┬
inline constexpr char kTeeUp = '\xC1';    // ┴
inline constexpr char kTeeRight = '\xC3'; // ├
inline constexpr char kTeeLeft = '\xB4';  // ┤
inline constexpr char kCross = '\xC5';    // ┼

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

// Colour index 0..15 in the usual order: 0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown,
// 7 white, 8..15 the bright ones.
constexpr uint8_t make_attr(int fg, int bg) { return static_cast<uint8_t>((fg & 15) | ((bg & 15) << 4)); }
constexpr int attr_fg(uint8_t a) { return a & 15; }
constexpr int attr_bg(uint8_t a) { return (a >> 4) & 15; }

// Parses one colour text ("W/B+", "N/W", "R+/B", "W+/R", "GR+/N"); an unknown or empty text gives
// `fallback`.
uint8_t parse_color(std::string_view text, uint8_t fallback = 0x07);
// Parses a colour list ("W/B+,N/W,R+/B"); empty entries give "W/N".
std::vector<uint8_t> parse_colors(std::string_view text);
// The colour text of an attribute ("W/B+").
std::string color_text(uint8_t attr);

enum class CursorShape : uint8_t { None, Normal, Insert };

// A saved rectangle of cells.
struct SavedArea {
  int top = 0, left = 0, bottom = -1, right = -1;
  std::vector<Cell> cells;
};

class Screen {
 public:
  Screen();

  // Requires 0 <= row < kRows, 0 <= col < kCols.
  Cell& at(int row, int col) {
    ++version_;
    return cells_[row * kCols + col];
  }
  const Cell& at(int row, int col) const { return cells_[row * kCols + col]; }

  uint8_t color() const { return color_; }
  void set_color(uint8_t attr) { color_ = attr; }
  // Sets the current colour from the first entry of a colour text; returns the previous attribute.
  uint8_t set_color(std::string_view text);

  // Writes code page 850 text from (row, col) in `attr` (the current colour without one), clipped at the
  // right edge, no wrapping; cells outside the screen are skipped. Leaves the cursor after the text.
  void write(int row, int col, std::string_view text);
  void write(int row, int col, std::string_view text, uint8_t attr);
  // Fills the rectangle (inclusive, clipped to the screen) with `ch` in `attr`.
  void fill(int top, int left, int bottom, int right, char ch, uint8_t attr);
  // Blanks the rectangle in the current colour.
  void clear(int top, int left, int bottom, int right) { fill(top, left, bottom, right, ' ', color_); }
  void clear_all() { clear(0, 0, kRows - 1, kCols - 1); set_cursor(0, 0); }
  // Gives the cells of the rectangle `attr` and keeps their characters.
  void recolor(int top, int left, int bottom, int right, uint8_t attr);
  // Draws a frame on the rectangle's border with the 8 frame bytes (order of kFrameSingle).
  void frame(int top, int left, int bottom, int right, std::string_view chars, uint8_t attr);

  SavedArea save(int top, int left, int bottom, int right) const;
  SavedArea save_all() const { return save(0, 0, kRows - 1, kCols - 1); }
  void restore(const SavedArea& area);

  int cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }
  void set_cursor(int row, int col);
  CursorShape cursor_shape() const { return cursor_shape_; }
  void set_cursor_shape(CursorShape s) { cursor_shape_ = s; }

  // The characters of `len` cells from (row, col), clipped to the row; for tests and the demo.
  std::string text(int row, int col, int len) const;
  std::string row_text(int row) const { return text(row, 0, kCols); }

  // Counts every change; a back end redraws when it differs from what it showed last.
  uint64_t version() const { return version_; }

 private:
  std::vector<Cell> cells_;
  uint8_t color_ = 0x07;
  int cursor_row_ = 0, cursor_col_ = 0;
  CursorShape cursor_shape_ = CursorShape::Normal;
  uint64_t version_ = 0;
};

}  // namespace console
