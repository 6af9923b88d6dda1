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

// The positions of a text field under an edit mask. Without a mask every position takes any character and
// the whole field is one run, so that Del, Backspace and inserting shift the rest of the field.
class EditMask {
 public:
  EditMask(std::string_view mask, int width) : mask_(mask), width_(width) {}
  int width() const { return width_; }
  // A position that stands as the mask has it ("." of a date) and is passed over.
  bool literal(int i) const { return !mask_.empty() && mask_[i] != '9' && mask_[i] != 'X'; }
  bool takes(int i, int ch) const {
    if (literal(i)) return false;
    return mask_.empty() || mask_[i] == 'X' || (ch >= '0' && ch <= '9');
  }
  // The first position at or after `i` that is typed into; width() when there is none.
  int editable_from(int i) const {
    while (i < width_ && literal(i)) ++i;
    return std::min(i, width_);
  }
  // The last position before `i` that is typed into; -1 when there is none.
  int editable_before(int i) const {
    for (--i; i >= 0 && literal(i); --i) {
    }
    return i;
  }
  // The literal `ch` at or after `i`; -1 when the mask has none there.
  int literal_from(int i, int ch) const {
    for (; i < width_; ++i) {
      if (literal(i) && mask_[i] == ch) return i;
    }
    return -1;
  }
  // The field emptied: blanks, the literals in place.
  std::string blank() const {
    std::string b(width_, ' ');
    for (int i = 0; i < width_; ++i) {
      if (literal(i)) b[i] = mask_[i];
    }
    return b;
  }
  // Removes the character at `i`, closing up the run of like positions it stands in.
  void remove(std::string& buf, int i) const {
    if (i < 0 || i >= width_ || literal(i)) return;
    const int end = run_end(i);
    for (int j = i; j < end; ++j) buf[j] = buf[j + 1];
    buf[end] = ' ';
  }
  // Inserts `ch` at `i`, pushing its run on; false when the run is full.
  bool insert(std::string& buf, int i, char ch) const {
    const int end = run_end(i);
    if (buf[end] != ' ') return false;
    for (int j = end; j > i; --j) buf[j] = buf[j - 1];
    buf[i] = ch;
    return true;
  }

 private:
  int run_end(int i) const {
    int end = i;
    while (end + 1 < width_ && !literal(end + 1) && (mask_.empty() || mask_[end + 1] == mask_[i])) ++end;
    return end;
  }

  std::string_view mask_;
  int width_;
};

constexpr std::string_view kDateMask = "99.99.99";

bool is_date(const std::string& text) { return !xbase::date_from_dmy(text).empty(); }

// A text field; with `mask` (its width then the mask's) the typed characters follow the edit mask, and with
// `date` the field is left only holding a date.
TextEntry text_field(int row, int col, std::string_view initial, int width, bool refuse_empty, uint8_t a,
                     Ending ending, std::string_view mask = {}, bool date = false) {
  Console& c = con();
  Screen& s = c.screen();
  if (!mask.empty()) width = static_cast<int>(mask.size());
  if (width < 1) width = 1;
  const EditMask m(mask, width);
  std::string start(initial.substr(0, width));
  start.resize(width, ' ');
  std::string buf = start;
  int pos = m.editable_from(0);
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
    // code never keeps the tail of the old one. A character the field refuses does not count.
    const bool first = first_key;
    first_key = false;
    if (ending.in_form && moves_between_fields(key)) {
      if (date && !is_date(buf)) {
        click();
        continue;
      }
      s.set_cursor_shape(old_shape);
      return {buf, key};
    }
    switch (key) {
      case kEsc:
        s.set_cursor_shape(old_shape);
        if (ending.esc_keeps_typed && (!date || is_date(buf))) return {buf, kEsc};
        s.write(row, col, start, a);
        return {start, kEsc};
      case kEnter:
        if ((refuse_empty && buf.find_first_not_of(' ') == std::string::npos) || (date && !is_date(buf))) {
          click();
          break;
        }
        s.set_cursor_shape(old_shape);
        return {buf, kEnter};
      case kLeft:
        if (int p = m.editable_before(pos); p >= 0) pos = p;
        break;
      case kRight:
        if (int p = m.editable_from(pos + 1); p < width) pos = p;
        break;
      case kHome: pos = m.editable_from(0); break;
      case kEnd: {
        int last = -1;
        for (int i = 0; i < width; ++i) {
          if (!m.literal(i) && buf[i] != ' ') last = i;
        }
        if (last < 0) {
          pos = m.editable_from(0);
        } else {
          const int after = m.editable_from(last + 1);
          pos = after < width ? after : last;
        }
        break;
      }
      case kIns: insert = !insert; break;
      case kBackspace:
        if (int p = m.editable_before(pos); p >= 0) {
          pos = p;
          m.remove(buf, pos);
        }
        break;
      case kDel: m.remove(buf, pos); break;
      default: {
        if (!is_char(key)) break;
        std::string next = first ? m.blank() : buf;
        bool ok = true;
        if (pos < width && m.takes(pos, key)) {
          if (insert) {
            ok = m.insert(next, pos, static_cast<char>(key));
          } else {
            next[pos] = static_cast<char>(key);
          }
          // A full field keeps the cursor past its end, so that a further character is refused.
          if (ok) pos = m.editable_from(pos + 1);
        } else if (pos > 0 && m.literal(pos - 1) && key == mask[pos - 1]) {
          // The separator the cursor has just passed over, typed out of habit.
        } else if (int q = m.literal_from(pos, key); q >= 0) {
          pos = m.editable_from(q + 1);  // a separator typed ends the part
        } else {
          ok = false;
        }
        if (!ok) {
          click();
          first_key = first;
          break;
        }
        buf = next;
        break;
      }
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

size_t Form::add_masked(int row, int col, std::string_view initial, std::string_view mask) {
  const size_t n = add_text(row, col, initial, static_cast<int>(mask.size()));
  fields_[n].mask = std::string(mask);
  return n;
}

size_t Form::add_date(int row, int col, xbase::Date initial) {
  const size_t n = add_masked(row, col, xbase::date_to_dmy(initial), kDateMask);
  fields_[n].is_date = true;
  return n;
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
      const TextEntry e = text_field(f.row, f.col, f.text, f.width, false, a, ending, f.mask, f.is_date);
      f.text = e.text;
      key = e.key;
      if (f.is_date && is_date(f.text)) {  // "1 .2 .26" shows as the date it is
        f.text = xbase::date_to_dmy(xbase::date_from_dmy(f.text));
        show(f, a);
      }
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
