/*
 * Drives the console entry routines (get_number, get_text and Form) through the Headless back end.
 * Each case calls start_headless, queues keys or text on it, and then calls the routine, which
 * reads the queued keys until one ends the edit. Each case checks the value returned, the ending
 * key, how many click tones h.tones() recorded, and what the screen grid shows at the field. Tests
 * that must look at the screen in mid-edit register an idle task through con().add_idle_task. The
 * task looks once the key script is empty and then queues the key that ends the edit.
 */
#include "platform/console/entry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/xbase/date.h"

namespace console {
namespace {

// A mask is nines with an optional point: "999999.99" gives width 9, made of 6 integer places, the
// point and 2 decimals. format right-aligns to the width with the mask's decimals, so 12.345 under
// "999.99" rounds to " 12.35". fits refuses 1000000 because it needs 7 integer places. A letter, a
// second point or an empty text gives no mask.
TEST(NumberMaskTest, ParsesAndFormats) {
  auto m = NumberMask::parse("999999.99");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 9);
  EXPECT_EQ(m->integers, 6);
  EXPECT_EQ(m->decimals, 2);
  EXPECT_EQ(m->format(3), "     3.00");
  EXPECT_EQ(m->format(-2.5), "    -2.50");
  EXPECT_TRUE(m->fits(999999.99));
  EXPECT_FALSE(m->fits(1000000));
  EXPECT_FALSE(NumberMask::parse("99a"));
  EXPECT_FALSE(NumberMask::parse("9.9.9"));
  EXPECT_FALSE(NumberMask::parse(""));
  EXPECT_EQ(NumberMask::parse("999.99")->format(12.345), " 12.35");
}

// The first key typed replaces the initial value rather than adding to it. A comma is taken as the
// decimal point, an emptied field gives 0, and Esc returns the initial value. Keys that would
// break the mask are refused with one click each and change nothing: in "5-a..1" the '-', the 'a'
// and the second '.' click, which leaves 5.1.
TEST(GetNumberTest, TypingReplacesTheValueWithinTheMask) {
  struct Case {
    const char* mask;
    double initial;
    std::vector<int> keys;
    double expected;
    // The key that ended the entry, and the count of click tones heard while editing.
    int key;
    size_t clicks;
  } cases[] = {
      {"999999.99", 3, {kEnter}, 3, kEnter, 0},
      {"999999.99", 3, {'2', '.', '5', kEnter}, 2.5, kEnter, 0},
      {"999999.99", 3, {'-', '2', kEnter}, -2, kEnter, 0},
      {"999999.99", 3, {'0', kEnter}, 0, kEnter, 0},
      {"999999.99", 3, {'0', ',', '5', kEnter}, 0.5, kEnter, 0},
      {"999999.99", 3, {'7', kEsc}, 3, kEsc, 0},
      {"999999.99", 3, {'1', '.', '2', '3', '4', kEnter}, 1.23, kEnter, 1},        // third decimal refused
      {"999999.99", 3, {'1', '2', '3', '4', '5', '6', '7', kEnter}, 123456, kEnter, 1},
      {"999999.99", 3, {'5', '-', 'a', '.', '.', '1', kEnter}, 5.1, kEnter, 3},
      {"999999.99", 3, {kBackspace, kEnter}, 0, kEnter, 0},                        // emptied: 0
      {"999999.99", 3, {'4', '5', kBackspace, kEnter}, 4, kEnter, 0},
      {"999.99", 12.5, {'9', '9', '9', '.', '9', '9', kEnter}, 999.99, kEnter, 0},
      {"9999999.99", 0, {'1', '9', '.', '9', '9', kEnter}, 19.99, kEnter, 0},
      {"999", 5, {'.', '7', kEnter}, 7, kEnter, 1},                               // no point without decimals
  };
  for (const auto& c : cases) {
    Headless& h = start_headless();
    for (int k : c.keys) h.push_key(k);
    // Row 21, column 41 is the field's top-left cell; the mask fixes its width.
    NumberEntry e = get_number(21, 41, c.initial, c.mask);
    EXPECT_DOUBLE_EQ(e.value, c.expected) << c.mask << " " << c.keys.size();
    EXPECT_EQ(e.key, c.key);
    EXPECT_EQ(h.tones().size(), c.clicks) << c.mask << " " << c.keys.size();
  }
}

// While typing, the field shows the typed text left-aligned in the colour passed to get_number,
// not in the screen's current colour W/B+. After Enter the same cells show the value formatted by
// the mask, right-aligned.
TEST(GetNumberTest, ShowsTheValueInTheFieldColour) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  s.set_color("W/B+");
  h.push_keys({'2', '.', '5'});
  bool looked = false;
  con().add_idle_task([&] {
    // The idle task can run many times. It looks only once, and only after all three queued keys
    // are taken, so the field holds "2.5".
    if (looked || !h.script_empty()) return;
    looked = true;
    EXPECT_EQ(s.text(21, 41, 9), "2.5      ");
    EXPECT_EQ(s.at(21, 41).attr, parse_color("N/W"));
    // Queues the Enter that ends the entry once the look is done.
    con().push_key(kEnter);
  });
  get_number(21, 41, 3, "999999.99", parse_color("N/W"));
  EXPECT_TRUE(looked);
  EXPECT_EQ(s.text(21, 41, 9), "     2.50");
}

// Each case gives the initial text, the field width and whether an empty field is refused, and
// each expected result is padded with spaces to the width. The first character typed replaces the
// whole text. After a movement key, characters overwrite at the cursor; after Ins they are
// inserted. With refuse_empty, Enter on an all-blank field clicks and stays, so "x" is reached
// only after two clicks. A right mouse button ends the edit like Esc and keeps the text.
TEST(GetTextTest, EditsAFixedWidthField) {
  struct Case {
    const char* initial;
    int width;
    bool refuse_empty;
    std::vector<int> keys;
    const char* expected;
    int key;
    size_t clicks;
  } cases[] = {
      {"", 13, false, {'4', '0', '0', kEnter}, "400          ", kEnter, 0},
      {"Apfel", 8, false, {'B', kEnter}, "B       ", kEnter, 0},  // the first character replaces
      {"Apfel", 8, false, {kHome, 'B', kEnter}, "Bpfel   ", kEnter, 0},  // after a movement it overwrites
      {"4001234567890", 13, false, {'1', '2', '3', '4', '5', '6', '7', '8', kEnter}, "12345678     ", kEnter, 0},
      {"Apfel", 8, false, {kIns, 'B', kEnter}, "BApfel  ", kEnter, 0},
      {"Apfel", 8, false, {kEnd, 's', kEnter}, "Apfels  ", kEnter, 0},
      {"Apfel", 8, false, {kEnd, kBackspace, kBackspace, kEnter}, "Apf     ", kEnter, 0},
      {"Apfel", 8, false, {kRight, kDel, kEnter}, "Afel    ", kEnter, 0},
      {"Apfel", 8, false, {'X', kEsc}, "Apfel   ", kEsc, 0},
      {"", 3, false, {'a', 'b', 'c', 'd', kEnter}, "abc", kEnter, 1},  // a full field refuses more
      {"", 5, true, {kEnter, ' ', kEnter, kHome, 'x', kEnter}, "x    ", kEnter, 2},
      {"", 5, true, {kEsc}, "     ", kEsc, 0},  // only Esc leaves it empty
      {"SN", 20, true, {kEnd, '1', kEnter}, "SN1                 ", kEnter, 0},
      {"abc", 5, false, {kMouseRight}, "abc  ", kEsc, 0},
  };
  for (const auto& c : cases) {
    Headless& h = start_headless();
    for (int k : c.keys) h.push_key(k);
    TextEntry e = get_text(21, 41, c.initial, c.width, c.refuse_empty);
    EXPECT_EQ(e.text, c.expected) << c.initial << " " << c.keys.size();
    EXPECT_EQ(e.key, c.key) << c.initial << " " << c.keys.size();
    EXPECT_EQ(h.tones().size(), c.clicks) << c.initial << " " << c.keys.size();
    // What get_text returns is also what stands on the screen at the field.
    EXPECT_EQ(con().screen().text(21, 41, c.width), c.expected);
  }
}

// Bytes above 127 are code page 850 characters and are taken like ASCII; the 5 bytes typed into a
// width 6 field leave one trailing blank.
TEST(GetTextTest, TakesCodePage850Characters) {
  Headless& h = start_headless();
  h.push_text("Gr\x81\xE1""e");  // Grüße
  h.push_key(kEnter);
  EXPECT_EQ(get_text(5, 5, "", 6).text, "Gr\x81\xE1""e ");
}

// A form of an amount, a text and a count, as the cash forms lay them out.
struct ThreeFields {
  // The form's colour. Each add_ call returns the index by which the test later reads that field's
  // value.
  Form form{parse_color("B/W")};
  size_t amount = form.add_number(12, 16, 0, "99999.99");
  size_t info = form.add_text(13, 16, "Kasse", 10);
  size_t count = form.add_number(14, 16, 7, "9999");
};

// Enter, Tab and Down go to the next field; Up and Shift-Tab go to the one before. At the first or
// last field such a move stays put without a click. Enter on the last field ends the form with
// Enter. Esc ends at once and keeps every value typed so far, even a number still being typed (42
// in the count field).
TEST(FormTest, MovesBetweenFieldsKeepingWhatWasTyped) {
  struct Case {
    const char* what;
    std::vector<int> keys;
    double amount;
    const char* info;
    double count;
    int key;
  } cases[] = {
      {"Enter to the end", {'5', kEnter, kEnter, kEnter}, 5, "Kasse     ", 7, kEnter},
      {"typed, Up, corrected", {'1', '0', kEnter, 'B', 'a', 'n', 'k', kUp, '1', '2', kEnter, kEnter, '3', kEnter},
       12, "Bank      ", 3, kEnter},
      {"Shift-Tab and Tab", {'1', kTab, 'X', kShiftTab, '2', kTab, kTab, '4', kEnter}, 2, "X         ", 4, kEnter},
      {"not past the first or the last", {kUp, kShiftTab, '1', kDown, kDown, kDown, kTab, '9', kEnter},
       1, "Kasse     ", 9, kEnter},
      {"Esc keeps what was typed", {'1', kEnter, 'B', kEsc}, 1, "B         ", 7, kEsc},
      {"Esc on a number being typed", {kDown, kDown, '4', '2', kEsc}, 0, "Kasse     ", 42, kEsc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headless& h = start_headless();
    for (int k : c.keys) h.push_key(k);
    ThreeFields f;
    EXPECT_EQ(f.form.edit(), c.key);
    EXPECT_DOUBLE_EQ(f.form.number(f.amount), c.amount);
    EXPECT_EQ(f.form.text(f.info), c.info);
    EXPECT_DOUBLE_EQ(f.form.number(f.count), c.count);
    // Every queued key was consumed, and no move in these cases clicked.
    EXPECT_TRUE(h.script_empty());
    EXPECT_TRUE(h.tones().empty());
    // What the form ends with stands on the screen.
    Screen& s = con().screen();
    // Numbers stand on the screen formatted by their masks; for example, 12 under "99999.99" shows
    // as "   12.00".
    EXPECT_EQ(s.text(12, 16, 8), NumberMask::parse("99999.99")->format(c.amount));
    EXPECT_EQ(s.text(13, 16, 10), c.info);
    EXPECT_EQ(s.text(14, 16, 4), NumberMask::parse("9999")->format(c.count));
  }
}

// Before the first key, each field already shows its value: the amount formatted by its mask, the
// text padded, and the count right-aligned in its four places, in the form colour B/W. Ten cells
// are read per row, so the cells past the shorter fields read as blanks.
TEST(FormTest, EveryFieldShowsItsValueWhenTheFormOpens) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  std::vector<std::string> shown;
  con().add_idle_task([&] {
    // Takes its look once, then queues Esc to end the form.
    if (!shown.empty()) return;
    for (int row = 12; row <= 14; ++row) shown.push_back(s.text(row, 16, 10));
    EXPECT_EQ(s.at(14, 16).attr, parse_color("B/W"));
    h.push_key(kEsc);
  });
  ThreeFields f;
  EXPECT_EQ(f.form.edit(), kEsc);
  EXPECT_EQ(shown, (std::vector<std::string>{"    0.00  ", "Kasse     ", "   7      "}));
}

TEST(FormTest, EscCanGiveTheFieldBeingEditedItsValueFromBefore) {
  Headless& h = start_headless();
  // The second argument true makes Esc put back the value the current field held when the cursor
  // last entered it. Trace: "Otto" goes into the name, two Enters reach the postcode, and '5'
  // replaces 12345. Up returns to the street, still "Weg 1", and 'X' replaces it. Esc then
  // restores "Weg 1", while the name and postcode keep what was typed.
  Form form({}, true);
  const size_t name = form.add_text(11, 31, "Meier", 8);
  const size_t street = form.add_text(12, 31, "Weg 1", 8);
  const size_t postcode = form.add_number(13, 31, 12345, "99999");
  h.push_text("Otto");
  h.push_keys({kEnter, kEnter, '5', kUp, 'X', kEsc});
  EXPECT_EQ(form.edit(), kEsc);
  EXPECT_EQ(form.text(name), "Otto    ");
  EXPECT_EQ(form.text(street), "Weg 1   ");  // as it stood when the cursor came back into it
  EXPECT_DOUBLE_EQ(form.number(postcode), 5);
  EXPECT_EQ(con().screen().text(12, 31, 8), "Weg 1   ");
}

// A field under an edit mask takes at each position only what the mask allows; what it refuses sounds the
// click and changes nothing, so that what the field shows is what it gives.
TEST(FormTest, AMaskedFieldTakesOnlyWhatItsMaskAllows) {
  // Trace of "a refused first key keeps the value": 'x' and ' ' are refused with a click each and
  // leave "12345" unchanged. '5' is then the first key taken and replaces the whole value, giving
  // "5    ". An initial value the mask would not accept, such as "4 0 1", still stands if nothing
  // is typed.
  struct Case {
    const char* what;
    const char* initial;
    std::vector<int> keys;
    const char* expected;
    size_t clicks;
  } cases[] = {
      {"letters among digits", "     ", {'4', 'a', '0', 'b', '1', kEnter}, "401  ", 2},
      {"a refused first key keeps the value", "12345", {'x', ' ', '5', kEnter}, "5    ", 2},
      {"full", "", {'1', '2', '3', '4', '5', '6', kEnter}, "12345", 1},
      {"emptied with Del", "12345", {kDel, kDel, kDel, kDel, kDel, kEnter}, "     ", 0},
      {"Backspace", "", {'1', '2', '3', kBackspace, '9', kEnter}, "129  ", 0},
      {"inserted", "1245", {kRight, kRight, kIns, '3', kEnter}, "12345", 0},
      {"an old value stands as it was", "4 0 1", {kEnter}, "4 0 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headless& h = start_headless();
    for (int k : c.keys) h.push_key(k);
    Form form;
    // The mask "99999" allows a digit at each of five places, and the field is five cells wide.
    const size_t postcode = form.add_masked(14, 31, c.initial, "99999");
    EXPECT_EQ(form.edit(), kEnter);
    EXPECT_EQ(form.text(postcode), c.expected);
    EXPECT_EQ(con().screen().text(14, 31, 5), c.expected);
    EXPECT_EQ(h.tones().size(), c.clicks);
    EXPECT_TRUE(h.script_empty());
  }
}

// A date field takes digits at the digit places of "dd.mm.yy" with the points in place; a text that is no
// date keeps the cursor in the field with a click, and Esc gives such a field its date from before, so that
// the form never ends with a date other than the one shown.
TEST(FormTest, ADateFieldEndsOnlyWithTheDateItShows) {
  // The dates each field starts with, and falls back to on Esc when it holds no date. As the cases
  // show, two-digit years 26 and 59 read in the 2000s and 60 in the 1900s. In "a four-digit year
  // is cut", only "20" fits after "31.12.", the last two digits click, and the year reads as 2020.
  // In "no such day", Enter, Down and Tab each click while the cursor stays, and Esc then restores
  // the start date.
  const xbase::Date from = xbase::Date::from_ymd(2026, 1, 1);
  const xbase::Date to = xbase::Date::from_ymd(2026, 12, 31);
  struct Case {
    const char* what;
    const char* typed;  // typed into the first field, then the keys
    std::vector<int> keys;
    int key;
    xbase::Date first;
    xbase::Date second;
    size_t clicks;
  } cases[] = {
      {"points typed", "15.12.26", {kEnter, kEnter}, kEnter, xbase::Date::from_ymd(2026, 12, 15), to, 0},
      {"digits alone", "150360", {kEnter, kEnter}, kEnter, xbase::Date::from_ymd(1960, 3, 15), to, 0},
      {"a short part", "1.2.59", {kEnter, kEnter}, kEnter, xbase::Date::from_ymd(2059, 2, 1), to, 0},
      {"the day alone, then corrected", "15", {kEnter, '1', '2', '2', '6', kEnter, kEnter}, kEnter,
       xbase::Date::from_ymd(2026, 12, 15), to, 1},
      {"no such day", "31.02.26", {kEnter, kDown, kTab, kEsc}, kEsc, from, to, 3},
      {"a four-digit year is cut", "31.12.2026", {kEnter, kEnter}, kEnter, xbase::Date::from_ymd(2020, 12, 31),
       to, 2},
      {"letters", "ax", {kEnter, kEnter}, kEnter, from, to, 2},
      {"emptied", "", {kDel, kDel, kRight, kDel, kEnter, kEsc}, kEsc, from, to, 1},
      {"a date typed stands at Esc", "010226", {kEsc}, kEsc, xbase::Date::from_ymd(2026, 2, 1), to, 0},
      {"Up from a second field that is no date", "", {kEnter, '3', '0', '0', '2', kUp, kEsc}, kEsc, from, to, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headless& h = start_headless();
    // The text is typed into the first field before the case's keys.
    h.push_text(c.typed);
    for (int k : c.keys) h.push_key(k);
    Form form(parse_color("B/W"));
    const size_t first = form.add_date(12, 21, from);
    const size_t second = form.add_date(13, 21, to);
    EXPECT_EQ(form.edit(), c.key);
    EXPECT_EQ(form.date(first), c.first);
    EXPECT_EQ(form.date(second), c.second);
    EXPECT_EQ(h.tones().size(), c.clicks);
    EXPECT_TRUE(h.script_empty());
    // Each field shows its date in "dd.mm.yy" form, so a field that ended on Esc shows its
    // restored date.
    EXPECT_EQ(con().screen().text(12, 21, 8), xbase::date_to_dmy(c.first));
    EXPECT_EQ(con().screen().text(13, 21, 8), xbase::date_to_dmy(c.second));
  }
}

// A day typed alone is no date: the cursor stays in the field at its month and nothing goes on.
TEST(FormTest, ADateThatIsNoDateKeepsTheCursorInItsField) {
  // After "15" and Enter, the field reads "15.  .  " and the refused Enter clicks once. The cursor
  // stands at column 24, the first month place (21 + 3). "0327" then fills month 03 and year 27,
  // giving 15.03.2027, and two Enters pass both fields to end the form.
  Headless& h = start_headless();
  Screen& s = con().screen();
  h.push_text("15");
  h.push_key(kEnter);
  bool looked = false;
  con().add_idle_task([&] {
    if (looked || !h.script_empty()) return;
    looked = true;
    EXPECT_EQ(h.tones().size(), 1u);
    EXPECT_EQ(s.text(12, 21, 8), "15.  .  ");
    EXPECT_EQ(s.cursor_row(), 12);
    EXPECT_EQ(s.cursor_col(), 24);
    h.push_text("0327");
    h.push_keys({kEnter, kEnter});
  });
  Form form;
  const size_t first = form.add_date(12, 21, xbase::Date::from_ymd(2026, 6, 1));
  form.add_date(13, 21, xbase::Date::from_ymd(2026, 6, 30));
  EXPECT_EQ(form.edit(), kEnter);
  EXPECT_TRUE(looked);
  EXPECT_EQ(form.date(first), xbase::Date::from_ymd(2027, 3, 15));
}

}  // namespace
}  // namespace console
