// Entry fields of the console toolkit: one field at a screen position, edited with keys, drawn only into
// the grid of con(). A text field holds a fixed number of characters; a number field follows an edit mask
// of "9"s with at most one "." ("999999.99": six places before the point, two after; a minus sign takes
// one of the places before the point). In a form a text field may follow an edit mask too ("99999": five
// digits), and a date field edits a date "dd.mm.yy". Esc gives the initial value back. Typed-ahead keys (a
// scanner's burst) are taken in order. Not thread-safe: the user-interface thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xbase/date.h"

namespace console {

struct TextEntry {
  std::string text;  // the field's characters, padded with blanks to the width
  int key = 0;       // kEnter or kEsc
};

struct NumberEntry {
  double value = 0;  // rounded to the mask's decimals
  int key = 0;       // kEnter or kEsc
};

// A number edit mask.
struct NumberMask {
  int width = 0;     // characters on screen
  int integers = 0;  // places before the point (a minus sign included)
  int decimals = 0;  // places after the point
  // Reads "999999.99"; nullopt for anything but "9"s with at most one ".".
  static std::optional<NumberMask> parse(std::string_view mask);
  // The value written in the mask's width and decimals ("     3.00"); "*"s when it does not fit.
  std::string format(double value) const;
  // True when `value` fits the mask.
  bool fits(double value) const;
};

// Edits a text field of `width` characters at (row, col) holding `initial` (padded or cut to the width).
// A character typed as the first key replaces the whole field (a scanned code never keeps the tail of the
// old one); after a movement key, typing overwrites at the cursor, Ins switches to inserting; Left/Right/Home/End move; Backspace and Del delete; a
// character typed into a full field sounds a click and is dropped. Enter confirms; with `refuse_empty` an
// all-blank field is not taken (a click; only Esc leaves it empty). `attr` is the field's colour (the
// current colour when absent).
TextEntry get_text(int row, int col, std::string_view initial, int width, bool refuse_empty = false,
                   std::optional<uint8_t> attr = {});

// Edits a number under `mask` at (row, col) holding `initial`. The first character typed replaces the
// shown value; digits, one leading minus sign and one point (or comma) are taken while they fit the mask,
// any other key is dropped with a click; Backspace removes the last character typed. Enter confirms (an
// empty entry is 0). An invalid mask behaves as "9999999999".
NumberEntry get_number(int row, int col, double initial, std::string_view mask,
                       std::optional<uint8_t> attr = {});

// Several entry fields edited as one form. When the form opens every field shows its value. Inside a field
// the keys of get_text or get_number work as there (a character typed first replaces the field's value);
// Up and Shift-Tab go to the field before, Down and Tab to the field after (not past the first or the
// last), keeping what was typed; Enter goes on to the next field and, on the last one, ends the form. Esc
// ends it too, with every field as it stands; with `esc_undoes_field` the field being edited gets back the
// value it had when the cursor came into it.
// A masked text field takes at each "9" of its mask only a digit and at each "X" any character; any other
// character of the mask stands in its place and the cursor passes over it (typing it moves on past it).
// A character the mask refuses sounds a click and changes nothing; Del and Backspace close up the run of
// positions they stand in. A date field is the masked field "99.99.99" that must hold a date (read as
// "dd.mm.yy", a two-digit year in the 100 years from 1960): Enter and the keys that move between fields
// refuse a text that is no date with a click and keep the cursor in the field; Esc gives such a field its
// value from when the cursor came into it, so that the form never ends with a date other than the one
// shown. A date that was left shows as "dd.mm.yy".
class Form {
 public:
  explicit Form(std::optional<uint8_t> attr = {}, bool esc_undoes_field = false)
      : attr_(attr), esc_undoes_field_(esc_undoes_field) {}
  // Adds a text field of `width` characters holding `initial`; its number in the form.
  size_t add_text(int row, int col, std::string_view initial, int width);
  // Adds a number field under `mask` holding `initial`; its number in the form.
  size_t add_number(int row, int col, double initial, std::string_view mask);
  // Adds a text field under the edit `mask` (its width) holding `initial`; its number in the form.
  size_t add_masked(int row, int col, std::string_view initial, std::string_view mask);
  // Adds a date field holding `initial` (the empty date shows "  .  .  "); its number in the form.
  size_t add_date(int row, int col, xbase::Date initial);
  // Shows every field and edits them from the first; kEnter or kEsc, the key that ended the form.
  int edit();
  // A text field's characters, padded to its width.
  const std::string& text(size_t field) const { return fields_.at(field).text; }
  // A number field's value, rounded to its mask's decimals.
  double number(size_t field) const { return fields_.at(field).value; }
  // A date field's date.
  xbase::Date date(size_t field) const { return xbase::date_from_dmy(fields_.at(field).text); }

 private:
  struct Field {
    int row = 0, col = 0;
    bool is_number = false;
    bool is_date = false;
    std::string text;  // a text or date field's characters
    int width = 0;
    double value = 0;  // a number field's value
    std::string mask;  // a number field's mask; a text field's edit mask (empty: none)
  };
  void show(const Field& f, uint8_t attr) const;

  std::optional<uint8_t> attr_;
  bool esc_undoes_field_;
  std::vector<Field> fields_;
};

}  // namespace console
