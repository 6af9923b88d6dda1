#include "platform/console/entry.h"

#include <algorithm>
#include <cmath>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/xbase/number.h"

namespace console {
namespace {

constexpr int kClickHz = 125;

void click() { tone(kClickHz, 0); }

// How an editor ends. Alone, only Enter and Esc end it, and Esc gives the initial value back. In a form the
// keys that move between fields end it as well, and Esc may keep what was typed.
struct Ending {
  bool in_form = false;
  bool esc_keeps_typed = false;
};

bool moves_between_fields(int key) { return key == kUp || key == kDown || key == kTab || key == kShiftTab; }

NumberMask mask_or_default(std::string_view mask) {
  return NumberMask::parse(mask).value_or(*NumberMask::parse("9999999999"));
}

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

namespace {

TextEntry text_field(int row, int col, std::string_view initial, int width, bool refuse_empty, uint8_t a,
                     Ending ending) {
  Console& c = con();
  Screen& s = c.screen();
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
    if (ending.in_form && moves_between_fields(key)) {
      s.set_cursor_shape(old_shape);
      return {buf, key};
    }
    switch (key) {
      case kEsc:
        s.set_cursor_shape(old_shape);
        if (ending.esc_keeps_typed) return {buf, kEsc};
        s.write(row, col, start, a);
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

NumberEntry number_field(int row, int col, double initial, std::string_view mask_text, uint8_t a, Ending ending) {
  const NumberMask mask = mask_or_default(mask_text);
  Console& c = con();
  Screen& s = c.screen();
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
    if (key == kEnter || key == kEsc || (ending.in_form && moves_between_fields(key))) {
      const bool keep = key != kEsc || ending.esc_keeps_typed;
      const double v = keep && touched ? xbase::round_to(xbase::text_to_num(typed), mask.decimals) : start;
      s.write(row, col, mask.format(v), a);
      s.set_cursor_shape(old_shape);
      return {v, key};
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

}  // namespace

TextEntry get_text(int row, int col, std::string_view initial, int width, bool refuse_empty,
                   std::optional<uint8_t> attr) {
  return text_field(row, col, initial, width, refuse_empty, attr ? *attr : con().screen().color(), {});
}

NumberEntry get_number(int row, int col, double initial, std::string_view mask, std::optional<uint8_t> attr) {
  return number_field(row, col, initial, mask, attr ? *attr : con().screen().color(), {});
}

size_t Form::add_text(int row, int col, std::string_view initial, int width) {
  Field f;
  f.row = row;
  f.col = col;
  f.width = std::max(width, 1);
  f.text = std::string(initial.substr(0, f.width));
  f.text.resize(f.width, ' ');
  fields_.push_back(std::move(f));
  return fields_.size() - 1;
}

size_t Form::add_number(int row, int col, double initial, std::string_view mask) {
  Field f;
  f.row = row;
  f.col = col;
  f.is_number = true;
  f.mask = std::string(mask);
  f.value = xbase::round_to(initial, mask_or_default(mask).decimals);
  fields_.push_back(std::move(f));
  return fields_.size() - 1;
}

void Form::show(const Field& f, uint8_t attr) const {
  con().screen().write(f.row, f.col, f.is_number ? mask_or_default(f.mask).format(f.value) : f.text, attr);
}

int Form::edit() {
  const uint8_t a = attr_ ? *attr_ : con().screen().color();
  for (const Field& f : fields_) show(f, a);
  const Ending ending{true, !esc_undoes_field_};
  size_t at = 0;
  while (at < fields_.size()) {
    Field& f = fields_[at];
    int key = 0;
    if (f.is_number) {
      const NumberEntry e = number_field(f.row, f.col, f.value, f.mask, a, ending);
      f.value = e.value;
      key = e.key;
    } else {
      const TextEntry e = text_field(f.row, f.col, f.text, f.width, false, a, ending);
      f.text = e.text;
      key = e.key;
    }
    const bool last = at + 1 == fields_.size();
    if (key == kEsc || (key == kEnter && last)) return key;
    if (key == kEnter || key == kDown || key == kTab) {
      if (!last) ++at;
    } else if (at > 0) {  // Up or Shift-Tab
      --at;
    }
  }
  return kEnter;  // a form without fields
}

}  // namespace console
