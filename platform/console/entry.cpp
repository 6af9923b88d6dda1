#include "platform/console/entry.h"

#include <cmath>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/xbase/number.h"

namespace console {
namespace {

constexpr int kClickHz = 125;

void click() { tone(kClickHz, 0); }

}  // namespace

std::optional<NumberMask> NumberMask::parse(std::string_view mask) {
  NumberMask m;
  bool point = false;
  for (char c : mask) {
    if (c == '9') {
      (point ? m.decimals : m.integers)++;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (m.integers + m.decimals == 0) return std::nullopt;
  m.width = static_cast<int>(mask.size());
  return m;
}

std::string NumberMask::format(double value) const { return xbase::num_to_text(value, width, decimals); }

bool NumberMask::fits(double value) const { return format(value).find('*') == std::string::npos; }

TextEntry get_text(int row, int col, std::string_view initial, int width, bool refuse_empty,
                   std::optional<uint8_t> attr) {
  Console& c = con();
  Screen& s = c.screen();
  const uint8_t a = attr ? *attr : s.color();
  if (width < 1) width = 1;
  std::string start(initial.substr(0, width));
  start.resize(width, ' ');
  std::string buf = start;
  int pos = 0;
  bool insert = false;
  bool first_key = true;
  const CursorShape old_shape = s.cursor_shape();
  while (true) {
    s.write(row, col, buf, a);
    s.set_cursor(row, col + std::min(pos, width - 1));
    s.set_cursor_shape(insert ? CursorShape::Insert : CursorShape::Normal);
    int key = c.wait_key(0);
    if (key == kMouseRight || key == kClose) key = kEsc;
    // A character typed before any other key replaces the whole field, so that a scanned or retyped
    // code never keeps the tail of the old one.
    if (first_key && is_char(key)) buf.assign(width, ' ');
    first_key = false;
    switch (key) {
      case kEsc:
        s.write(row, col, start, a);
        s.set_cursor_shape(old_shape);
        return {start, kEsc};
      case kEnter:
        if (refuse_empty && buf.find_first_not_of(' ') == std::string::npos) {
          click();
          break;
        }
        s.set_cursor_shape(old_shape);
        return {buf, kEnter};
      case kLeft: if (pos > 0) --pos; break;
      case kRight: if (pos < width - 1) ++pos; break;
      case kHome: pos = 0; break;
      case kEnd: {
        size_t last = buf.find_last_not_of(' ');
        pos = last == std::string::npos ? 0 : std::min(width - 1, static_cast<int>(last) + 1);
        break;
      }
      case kIns: insert = !insert; break;
      case kBackspace:
        if (pos > 0) {
          buf.erase(--pos, 1);
          buf.push_back(' ');
        }
        break;
      case kDel:
        buf.erase(pos, 1);
        buf.push_back(' ');
        break;
      default:
        if (!is_char(key)) break;
        if (pos >= width || (insert && buf.back() != ' ')) {
          click();
          break;
        }
        if (insert) {
          buf.insert(buf.begin() + pos, static_cast<char>(key));
          buf.pop_back();
        } else {
          buf[pos] = static_cast<char>(key);
        }
        ++pos;
        // A full field keeps the cursor past its end, so that a further character is refused.
        break;
    }
  }
}

NumberEntry get_number(int row, int col, double initial, std::string_view mask_text,
                       std::optional<uint8_t> attr) {
  NumberMask mask = NumberMask::parse(mask_text).value_or(*NumberMask::parse("9999999999"));
  Console& c = con();
  Screen& s = c.screen();
  const uint8_t a = attr ? *attr : s.color();
  const double start = xbase::round_to(initial, mask.decimals);
  std::string typed;  // what the operator typed; empty and untouched = the initial value
  bool touched = false;
  const CursorShape old_shape = s.cursor_shape();
  auto show = [&]() {
    if (!touched) {
      s.write(row, col, mask.format(start), a);
      s.set_cursor(row, col);
    } else {
      std::string shown = typed;
      shown.resize(mask.width, ' ');
      s.write(row, col, shown, a);
      s.set_cursor(row, col + std::min(static_cast<int>(typed.size()), mask.width - 1));
    }
  };
  s.set_cursor_shape(CursorShape::Normal);
  while (true) {
    show();
    int key = c.wait_key(0);
    if (key == kMouseRight || key == kClose) key = kEsc;
    if (key == kEsc) {
      s.write(row, col, mask.format(start), a);
      s.set_cursor_shape(old_shape);
      return {start, kEsc};
    }
    if (key == kEnter) {
      double v = touched ? xbase::round_to(xbase::text_to_num(typed), mask.decimals) : start;
      s.write(row, col, mask.format(v), a);
      s.set_cursor_shape(old_shape);
      return {v, kEnter};
    }
    if (key == kBackspace) {
      if (!touched) {
        touched = true;
      } else if (!typed.empty()) {
        typed.pop_back();
      }
      continue;
    }
    if (key == ',') key = '.';
    if (key != '-' && key != '.' && !(key >= '0' && key <= '9')) {
      if (is_char(key)) click();
      continue;
    }
    std::string next = touched ? typed : std::string();
    next.push_back(static_cast<char>(key));
    // The typed text must stay a number that fits the mask: sign first, one point, places within bounds.
    size_t point = next.find('.');
    bool ok = next.find('-', 1) == std::string::npos;
    ok = ok && (point == std::string::npos || next.find('.', point + 1) == std::string::npos);
    ok = ok && (point == std::string::npos || mask.decimals > 0);
    int before = static_cast<int>(point == std::string::npos ? next.size() : point);
    int after = point == std::string::npos ? 0 : static_cast<int>(next.size() - point - 1);
    ok = ok && before <= mask.integers && after <= mask.decimals;
    if (!ok) {
      click();
      continue;
    }
    typed = next;
    touched = true;
  }
}

}  // namespace console
