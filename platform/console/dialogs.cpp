/*
 * Modal dialogs drawn on the console's screen: an alert box with buttons, a scrolling pick list
 * and a multi-line text editor. Each dialog saves the covered area and cursor state in a
 * ScreenGuard, then redraws and reads con().wait_key(0) in a loop, so idle tasks and the close
 * handler keep running while it is open. Once built, the guard puts the screen back on every
 * return and on an exception. alert() and list_pick() pass keys through map_mouse(); memo_edit()
 * only turns a right click into Esc.
 */
#include "platform/console/dialogs.h"

#include <algorithm>

#include "platform/console/console.h"
#include "platform/xbase/codepage.h"

namespace console {
namespace {

// The old background becomes the foreground, and the low three bits of the old foreground become
// the background.
uint8_t reverse(uint8_t attr) { return make_attr(attr_bg(attr), attr_fg(attr) & 7); }

// Splits at line breaks and '|' and drops a trailing CR. It wraps each part at the last space
// within width and cuts hard when there is none or it lies at position 0, which would otherwise
// make no progress. Example: width 10 turns "aaaa bbbbbb cc" into "aaaa" and "bbbbbb cc". Empty
// text gives one empty line.
std::vector<std::string> split_lines(std::string_view text, size_t width) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // The register's texts separate an alert's lines with "|" as well as with line breaks.
    size_t semi = text.find_first_of("\n|", start);
    std::string line(text.substr(start, semi == std::string_view::npos ? text.npos : semi - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    while (line.size() > width) {
      size_t cut = line.rfind(' ', width);
      if (cut == std::string::npos || cut == 0) cut = width;
      out.push_back(line.substr(0, cut));
      line.erase(0, cut);
      if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    }
    out.push_back(line);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

// Restores the cells and the cursor when a dialog ends, also when a close handler throws through it.
class ScreenGuard {
 public:
  // Captures the rectangle and the cursor row, column, shape and color, so it must be built before
  // anything is drawn over the area.
  ScreenGuard(int top, int left, int bottom, int right)
      : s_(con().screen()), saved_(s_.save(top, left, bottom, right)), row_(s_.cursor_row()),
        col_(s_.cursor_col()), shape_(s_.cursor_shape()), color_(s_.color()) {}
  ~ScreenGuard() {
    s_.restore(saved_);
    s_.set_cursor(row_, col_);
    s_.set_cursor_shape(shape_);
    s_.set_color(color_);
  }
  ScreenGuard(const ScreenGuard&) = delete;
  ScreenGuard& operator=(const ScreenGuard&) = delete;

 private:
  Screen& s_;
  SavedArea saved_;
  int row_, col_;
  CursorShape shape_;
  uint8_t color_;
};

}  // namespace

void tone(int hz, double seconds) { con().tone(hz, seconds); }

int map_mouse(int key) {
  switch (key) {
    case kMouseLeftDouble: return kEnter;
    case kMouseRight: return kEsc;
    case kWheelForward: return kUp;
    case kWheelBackward: return kDown;
    default: return key;
  }
}

// Returns the 1-based index of the chosen button, or 0 for Esc, a close key or a right click. The
// first parsed color paints the box; the second, or else the reversed box color, marks the
// selected button.
int alert(std::string_view text, const std::vector<std::string>& buttons_in, std::string_view color) {
  std::vector<std::string> buttons = buttons_in.empty() ? std::vector<std::string>{"Ok"} : buttons_in;
  auto colors = parse_colors(color);
  uint8_t box = colors[0];
  uint8_t sel = colors.size() > 1 ? colors[1] : reverse(box);
  std::vector<std::string> lines = split_lines(text, 60);
  size_t buttons_width = 0;
  // Each button takes its name plus a blank on each side plus a two-cell gap; the last gap is
  // removed. Example: "Ok" and "Cancel" give 6 + 10 - 2 = 14 cells.
  for (auto& b : buttons) buttons_width += b.size() + 2 + 2;
  buttons_width -= 2;
  size_t inner = buttons_width;
  for (auto& l : lines) inner = std::max(inner, l.size());
  inner = std::min<size_t>(inner, kCols - 6);
  int width = static_cast<int>(inner) + 4;  // frame and one blank each side
  // Two frame rows, a blank row and the button row come on top of the text. Example: two text
  // lines give a height of 6, with the buttons on the fifth row.
  int height = static_cast<int>(lines.size()) + 4;
  if (height > kRows) height = kRows;
  int top = (kRows - height) / 2;
  int left = (kCols - width) / 2;
  int bottom = top + height - 1;
  int right = left + width - 1;

  ScreenGuard guard(top, left, bottom, right);
  Screen& s = con().screen();
  s.fill(top, left, bottom, right, ' ', box);
  s.frame(top, left, bottom, right, kFrameSingle, box);
  // Text stops at the row above the buttons, so when the height was clipped to the screen the
  // surplus lines are dropped instead of covering the buttons.
  for (size_t i = 0; i < lines.size() && top + 1 + static_cast<int>(i) < bottom - 2 + 1; ++i) {
    std::string l = lines[i].substr(0, inner);
    s.write(top + 1 + static_cast<int>(i), left + 2 + static_cast<int>((inner - l.size()) / 2), l, box);
  }
  const int button_row = bottom - 1;
  std::vector<int> button_col(buttons.size());
  // Buttons are centred in the inner width; when they are wider than it, they start at its left
  // edge.
  int col = left + 2 + static_cast<int>((inner - std::min(inner, buttons_width)) / 2);
  for (size_t i = 0; i < buttons.size(); ++i) {
    button_col[i] = col;
    col += static_cast<int>(buttons[i].size()) + 4;
  }
  s.set_cursor_shape(CursorShape::None);
  size_t current = 0;
  while (true) {
    for (size_t i = 0; i < buttons.size(); ++i) {
      s.write(button_row, button_col[i], " " + buttons[i] + " ", i == current ? sel : box);
    }
    int key = map_mouse(con().wait_key(0));
    switch (key) {
      case kEsc:
      case kClose:
        return 0;
      case kEnter:
        return static_cast<int>(current) + 1;
      case kLeft:
      case kShiftTab:
      case kUp:
        // Adding size - 1 steps back one place with wrap-around and keeps the unsigned index from
        // going below zero.
        current = (current + buttons.size() - 1) % buttons.size();
        break;
      case kRight:
      case kTab:
      case kDown:
        current = (current + 1) % buttons.size();
        break;
      // Only the drawn label counts as a hit, not the gap after it; a click elsewhere leaves the
      // dialog open.
      case kMouseLeft:
        for (size_t i = 0; i < buttons.size(); ++i) {
          int c = con().mouse_col();
          if (con().mouse_row() == button_row && c >= button_col[i] &&
              c < button_col[i] + static_cast<int>(buttons[i].size()) + 2) {
            return static_cast<int>(i) + 1;
          }
        }
        break;
      default:
        // A letter at once picks the first button whose first character matches it in code page
        // 850 upper case.
        if (is_char(key)) {
          unsigned char up = xbase::cp850_upper(static_cast<unsigned char>(key));
          for (size_t i = 0; i < buttons.size(); ++i) {
            if (!buttons[i].empty() && xbase::cp850_upper(static_cast<unsigned char>(buttons[i][0])) == up) {
              return static_cast<int>(i) + 1;
            }
          }
        }
        break;
    }
  }
}

// Returns the 1-based index picked with Enter or a double click, or 0 for Esc, a close key, an
// empty list or an inverted rectangle. Without colors, the screen's current color and its reverse
// are used.
int list_pick(int top, int left, int bottom, int right, const std::vector<std::string>& items, int initial,
              std::string_view colors) {
  if (items.empty() || bottom < top || right < left) return 0;
  Screen& s = con().screen();
  uint8_t normal = s.color();
  uint8_t high = reverse(normal);
  if (!colors.empty()) {
    auto c = parse_colors(colors);
    normal = c[0];
    high = c.size() > 1 ? c[1] : reverse(normal);
  }
  ScreenGuard guard(top, left, bottom, right);
  const int rows = bottom - top + 1;
  const int width = right - left + 1;
  const int n = static_cast<int>(items.size());
  // initial is clamped to 1..n, and the window starts so that this item is visible, on the bottom
  // row when it lies past the first page.
  int cur = std::clamp(initial, 1, n) - 1;
  int first = std::max(0, cur - rows + 1);
  s.set_cursor_shape(CursorShape::None);
  while (true) {
    // Scrolls just enough to keep cur visible. Example: with 5 rows and first at 2, moving to item
    // 7 sets first to 3.
    if (cur < first) first = cur;
    if (cur >= first + rows) first = cur - rows + 1;
    for (int r = 0; r < rows; ++r) {
      int i = first + r;
      std::string line = i < n ? items[i] : std::string();
      line.resize(width, ' ');
      s.write(top + r, left, line, i == cur ? high : normal);
    }
    int key = map_mouse(con().wait_key(0));
    switch (key) {
      case kEsc:
      case kClose: return 0;
      case kEnter: return cur + 1;
      case kUp: cur = std::max(0, cur - 1); break;
      case kDown: cur = std::min(n - 1, cur + 1); break;
      case kPgUp: cur = std::max(0, cur - rows); break;
      case kPgDn: cur = std::min(n - 1, cur + rows); break;
      case kHome: cur = 0; break;
      case kEnd: cur = n - 1; break;
      // A click only moves the highlight, and only onto a shown item; choosing needs Enter or a
      // double click.
      case kMouseLeft: {
        int r = con().mouse_row() - top;
        int c = con().mouse_col();
        if (r >= 0 && r < rows && c >= left && c <= right && first + r < n) cur = first + r;
        break;
      }
      default:
        // The search starts after the current item and wraps, so repeated presses of one letter
        // cycle through the items that start with it. Example: with 4 items and cur 2, it checks
        // 3, 0, 1, then 2.
        if (is_char(key)) {
          unsigned char up = xbase::cp850_upper(static_cast<unsigned char>(key));
          for (int k = 1; k <= n; ++k) {
            int i = (cur + k) % n;
            if (!items[i].empty() && xbase::cp850_upper(static_cast<unsigned char>(items[i][0])) == up) {
              cur = i;
              break;
            }
          }
        }
        break;
    }
  }
}

// Esc, a close key, a right click or an inverted rectangle return the original text; Ctrl-W sets
// *saved and returns the lines joined with CR LF. A CR is stripped only before an LF. Even empty
// text gives one line, and no key removes the last line, so lines[row] always exists.
std::string memo_edit(const std::string& text, int top, int left, int bottom, int right, bool* saved) {
  if (saved) *saved = false;
  if (bottom < top || right < left) return text;
  std::vector<std::string> lines;
  {
    size_t start = 0;
    while (true) {
      size_t lf = text.find('\n', start);
      std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
  Screen& s = con().screen();
  const uint8_t attr = s.color();
  ScreenGuard guard(top, left, bottom, right);
  const int rows = bottom - top + 1;
  const int width = right - left + 1;
  // row and col are positions in the text; first_row and first_col are scroll offsets, pulled
  // along at the top of each round to keep the cursor in view.
  int row = 0, col = 0, first_row = 0, first_col = 0;
  bool insert = true;
  while (true) {
    if (row < first_row) first_row = row;
    if (row >= first_row + rows) first_row = row - rows + 1;
    if (col < first_col) first_col = col;
    if (col >= first_col + width) first_col = col - width + 1;
    for (int r = 0; r < rows; ++r) {
      int i = first_row + r;
      std::string shown;
      if (i < static_cast<int>(lines.size()) && first_col < static_cast<int>(lines[i].size())) {
        shown = lines[i].substr(first_col, width);
      }
      shown.resize(width, ' ');
      s.write(top + r, left, shown, attr);
    }
    s.set_cursor(top + row - first_row, left + col - first_col);
    s.set_cursor_shape(insert ? CursorShape::Insert : CursorShape::Normal);
    int key = con().wait_key(0);
    if (key == kMouseRight) key = kEsc;
    std::string& line = lines[row];
    const int len = static_cast<int>(line.size());
    switch (key) {
      case kEsc:
      case kClose:
        return text;
      case kCtrlW: {
        if (saved) *saved = true;
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
          if (i) out += "\r\n";
          out += lines[i];
        }
        return out;
      }
      case kUp: if (row > 0) --row; col = std::min(col, static_cast<int>(lines[row].size())); break;
      case kDown:
        if (row + 1 < static_cast<int>(lines.size())) ++row;
        col = std::min(col, static_cast<int>(lines[row].size()));
        break;
      case kPgUp: row = std::max(0, row - rows); col = std::min(col, static_cast<int>(lines[row].size())); break;
      case kPgDn:
        row = std::min(static_cast<int>(lines.size()) - 1, row + rows);
        col = std::min(col, static_cast<int>(lines[row].size()));
        break;
      // Moving left past column 0 goes to the end of the previous line; moving right past the end
      // goes to the start of the next line.
      case kLeft:
        if (col > 0) --col;
        else if (row > 0) col = static_cast<int>(lines[--row].size());
        break;
      case kRight:
        if (col < len) ++col;
        else if (row + 1 < static_cast<int>(lines.size())) { ++row; col = 0; }
        break;
      case kHome: col = 0; break;
      case kEnd: col = len; break;
      case kIns: insert = !insert; break;
      case kEnter: {
        std::string rest = line.substr(col);
        line.erase(col);
        lines.insert(lines.begin() + row + 1, rest);
        ++row;
        col = 0;
        break;
      }
      // At column 0 the line joins the previous one, with the cursor at the join. Example: "ab"
      // and "cd" with the cursor at the start of "cd" give "abcd" with the cursor at column 2.
      case kBackspace:
        if (col > 0) {
          line.erase(--col, 1);
        } else if (row > 0) {
          col = static_cast<int>(lines[row - 1].size());
          lines[row - 1] += line;
          lines.erase(lines.begin() + row);
          --row;
        }
        break;
      // At the end of a line, the next line is pulled up onto it.
      case kDel:
        if (col < len) line.erase(col, 1);
        else if (row + 1 < static_cast<int>(lines.size())) {
          line += lines[row + 1];
          lines.erase(lines.begin() + row + 1);
        }
        break;
      default:
        // Overwrite mode replaces the character under the cursor, but at the end of the line it
        // appends.
        if (is_char(key)) {
          char ch = static_cast<char>(key);
          if (insert || col >= len) line.insert(line.begin() + col, ch);
          else line[col] = ch;
          ++col;
        }
        break;
    }
  }
}

}  // namespace console
