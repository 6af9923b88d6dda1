#include "platform/console/browser.h"

#include <algorithm>

#include "platform/console/console.h"

namespace console {

BrowserSource array_source(std::function<int()> size, std::shared_ptr<int> index,
                           std::function<std::string(int)> line) {
  BrowserSource s;
  s.go_top = [index]() { *index = 1; };
  s.go_bottom = [size, index]() { *index = std::max(1, size()); };
  s.skip = [size, index](int n) {
    int count = size();
    if (count == 0) {
      *index = 1;
      return 0;
    }
    int target = std::clamp(*index + n, 1, count);
    int moved = target - *index;
    *index = target;
    return moved;
  };
  s.line = [size, index, line]() { return size() > 0 ? line(*index) : std::string(); };
  return s;
}

Browser::Browser(int top, int left, int bottom, int right, BrowserSource source, std::string_view colors)
    : top_(top), left_(left), bottom_(bottom), right_(right), rows_(std::max(1, bottom - top + 1)),
      width_(std::max(1, right - left + 1)), src_(std::move(source)), dirty_(rows_, true) {
  set_colors(colors);
}

void Browser::set_colors(std::string_view colors) {
  colors_ = parse_colors(colors);
  if (colors_.size() < 2) colors_.push_back(make_attr(attr_bg(colors_[0]), attr_fg(colors_[0])));
  mark_all();
}

void Browser::go_top() {
  hit_top_ = hit_bottom_ = false;
  src_.go_top();
  row_pos_ = 0;
  started_ = true;
  mark_all();
}

void Browser::go_bottom() {
  hit_top_ = hit_bottom_ = false;
  src_.go_bottom();
  row_pos_ = rows_ - 1;
  started_ = true;
  fix_window();
  mark_all();
}

// Keeps the cursor bar's row within the records: no empty rows above it, and no empty rows at the bottom
// while records above the window could fill them.
void Browser::fix_window() {
  int back = src_.skip(-row_pos_);
  row_pos_ = -back;
  src_.skip(-back);
  int below = src_.skip(rows_ - 1 - row_pos_);
  src_.skip(-below);
  int gap = rows_ - 1 - row_pos_ - below;
  if (gap > 0) {
    int up = src_.skip(-(row_pos_ + gap));
    row_pos_ = -up;
    src_.skip(-up);
  }
}

void Browser::move(int n, bool page) {
  hit_top_ = hit_bottom_ = false;
  if (!started_) go_top();
  int moved = src_.skip(n);
  if (moved != n) (n > 0 ? hit_bottom_ : hit_top_) = true;
  if (moved == 0) return;
  if (page) {
    fix_window();
    mark_all();
    return;
  }
  int old = row_pos_;
  int pos = row_pos_ + moved;
  if (pos >= 0 && pos < rows_) {
    row_pos_ = pos;
    dirty_[old] = true;
    dirty_[pos] = true;
    return;
  }
  if ((moved == 1 || moved == -1) && rows_ > 1) {
    // One line past the edge: shift the shown lines by one and draw only the line that comes in and the
    // line that lost the cursor bar.
    Screen& s = con().screen();
    std::vector<bool> d = dirty_;
    if (moved == 1) {
      for (int r = top_; r < bottom_; ++r) {
        for (int c = left_; c <= right_; ++c) s.at(r, c) = s.at(r + 1, c);
      }
      for (int i = 0; i + 1 < rows_; ++i) dirty_[i] = d[i + 1];
      row_pos_ = rows_ - 1;
      dirty_[rows_ - 2] = true;
    } else {
      for (int r = bottom_; r > top_; --r) {
        for (int c = left_; c <= right_; ++c) s.at(r, c) = s.at(r - 1, c);
      }
      for (int i = rows_ - 1; i > 0; --i) dirty_[i] = d[i - 1];
      row_pos_ = 0;
      dirty_[1] = true;
    }
    dirty_[row_pos_] = true;
    return;
  }
  row_pos_ = std::clamp(pos, 0, rows_ - 1);
  fix_window();
  mark_all();
}

bool Browser::click(int screen_row) {
  if (screen_row < top_ || screen_row > bottom_) return false;
  if (!started_) go_top();
  hit_top_ = hit_bottom_ = false;
  int delta = screen_row - top_ - row_pos_;
  int moved = src_.skip(delta);
  if (moved == 0) return delta == 0;
  dirty_[row_pos_] = true;
  row_pos_ = std::clamp(row_pos_ + moved, 0, rows_ - 1);
  dirty_[row_pos_] = true;
  return moved == delta;
}

void Browser::refresh_all() {
  if (!started_) {
    go_top();
    return;
  }
  fix_window();
  mark_all();
}

void Browser::refresh_current() { dirty_[row_pos_] = true; }

bool Browser::stable() const {
  return started_ && std::find(dirty_.begin(), dirty_.end(), true) == dirty_.end();
}

void Browser::write_row(int i, bool shown) {
  Screen& s = con().screen();
  std::string text;
  uint8_t attr = colors_[0];
  if (shown) {
    text = src_.line();
    std::pair<int, int> pair{1, 2};
    if (src_.colors) pair = src_.colors();
    int idx = (i == row_pos_ ? pair.second : pair.first) - 1;
    attr = idx >= 0 && idx < static_cast<int>(colors_.size()) ? colors_[idx] : colors_[0];
  }
  text.resize(width_, ' ');
  s.write(top_ + i, left_, text, attr);
  dirty_[i] = false;
}

void Browser::draw_rows() {
  // One walk from the first line to draw down to the last, then back to the bar: over a table every move
  // is a read, and a walk out and back for each line would cost the square of the window's height.
  const int first = static_cast<int>(std::find(dirty_.begin(), dirty_.end(), true) - dirty_.begin());
  const int last = static_cast<int>(dirty_.rend() - std::find(dirty_.rbegin(), dirty_.rend(), true)) - 1;
  int at = row_pos_;  // the row whose record the source stands on
  int from = first;
  if (first != row_pos_) {
    at += src_.skip(first - row_pos_);
    // Above the records (the walk up stopped short): those lines stay empty.
    for (; from < at && from <= last; ++from) {
      if (dirty_[from]) write_row(from, false);
    }
  }
  bool more = true;
  for (int i = from; i <= last; ++i) {
    if (i > at) more = more && src_.skip(1) == 1;
    if (more && i > at) at = i;
    if (dirty_[i]) write_row(i, more && at == i);
  }
  if (at != row_pos_) src_.skip(row_pos_ - at);
}

bool Browser::stabilize_step() {
  if (!started_) go_top();
  // The cursor line first, so that a key that interrupts finds the bar in place; then the others.
  if (dirty_[row_pos_]) {
    write_row(row_pos_, true);
  } else if (!stable()) {
    draw_rows();
  }
  if (!stable()) return false;
  Screen& s = con().screen();
  s.set_cursor(top_ + row_pos_, left_);
  return true;
}

void Browser::stabilize() {
  while (!stabilize_step()) {
  }
}

bool Browser::stabilize_until_key() {
  while (!stable()) {
    if (con().key_ready()) return false;
    stabilize_step();
  }
  return true;
}

}  // namespace console
