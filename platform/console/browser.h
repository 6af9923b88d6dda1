// The table browser of the console toolkit: one column of lines over a rectangle of the screen, with a
// cursor bar, over any data source given by callbacks (a table through its work area, an array through an
// index). Movement is applied to the data source at once (the source's current record is always the one
// under the cursor bar); drawing is lazy: a stabilize_step() draws the cursor line, the next one the
// other lines in one walk, so that a caller can stop drawing as soon as a key is pressed. Colours come
// from a colour list; an optional callback picks the (normal, cursor) pair per line. Draws only into the
// grid of con(). Not thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace console {

struct BrowserSource {
  std::function<void()> go_top;     // make the first record current
  std::function<void()> go_bottom;  // make the last record current
  std::function<int(int)> skip;     // move by up to n records; the number actually moved
  std::function<std::string()> line;  // the text of the current record
  // 1-based indexes into the colour list of the (normal, cursor) pair for the current record; absent = (1, 2).
  std::function<std::pair<int, int>()> colors;
};

// A source over an array of `size()` elements with a 1-based `index` that the caller may read and set
// (the source keeps it between 1 and size(), or 1 when empty); `line(i)` gives the text of element i.
BrowserSource array_source(std::function<int()> size, std::shared_ptr<int> index,
                           std::function<std::string(int)> line);

class Browser {
 public:
  // The rectangle is inclusive; `colors` is a colour list whose entries 1 and 2 are the ordinary pair.
  // Nothing is drawn or moved until the first call.
  Browser(int top, int left, int bottom, int right, BrowserSource source,
          std::string_view colors = "W/N,N/W");

  // Movements; each clears the hit flags first and sets one when it could not go the whole way.
  void up() { move(-1, false); }
  void down() { move(1, false); }
  void page_up() { move(-rows_, true); }
  void page_down() { move(rows_, true); }
  void go_top();
  void go_bottom();
  // Moves the cursor bar to a screen row that shows a record; false when the row shows none.
  bool click(int screen_row);

  // Marks every line for drawing and re-reads where the cursor bar stands (after records changed).
  void refresh_all();
  // Marks the cursor line for drawing.
  void refresh_current();

  bool stable() const;
  // Draws the cursor line, or else the other lines that need it; true when nothing is left to draw.
  bool stabilize_step();
  void stabilize();
  // Draws until stable or until a key waits in the console's buffer (it stays there); true when stable.
  bool stabilize_until_key();

  bool hit_top() const { return hit_top_; }
  bool hit_bottom() const { return hit_bottom_; }
  int row_pos() const { return row_pos_; }  // the cursor bar's row inside the browser, from 0
  int rows() const { return rows_; }
  void set_colors(std::string_view colors);

 private:
  void move(int n, bool page);
  void mark_all() { dirty_.assign(rows_, true); }
  void fix_window();
  void write_row(int i, bool shown);  // line i from the source's current record, or empty
  void draw_rows();

  int top_, left_, bottom_, right_, rows_, width_;
  BrowserSource src_;
  std::vector<uint8_t> colors_;
  std::vector<bool> dirty_;
  int row_pos_ = 0;
  bool started_ = false;
  bool hit_top_ = false, hit_bottom_ = false;
};

}  // namespace console
