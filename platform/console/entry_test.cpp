#include "platform/console/entry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"

namespace console {
namespace {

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

TEST(GetNumberTest, TypingReplacesTheValueWithinTheMask) {
  struct Case {
    const char* mask;
    double initial;
    std::vector<int> keys;
    double expected;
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
    NumberEntry e = get_number(21, 41, c.initial, c.mask);
    EXPECT_DOUBLE_EQ(e.value, c.expected) << c.mask << " " << c.keys.size();
    EXPECT_EQ(e.key, c.key);
    EXPECT_EQ(h.tones().size(), c.clicks) << c.mask << " " << c.keys.size();
  }
}

TEST(GetNumberTest, ShowsTheValueInTheFieldColour) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  s.set_color("W/B+");
  h.push_keys({'2', '.', '5'});
  bool looked = false;
  con().add_idle_task([&] {
    if (looked || !h.script_empty()) return;
    looked = true;
    EXPECT_EQ(s.text(21, 41, 9), "2.5      ");
    EXPECT_EQ(s.at(21, 41).attr, parse_color("N/W"));
    con().push_key(kEnter);
  });
  get_number(21, 41, 3, "999999.99", parse_color("N/W"));
  EXPECT_TRUE(looked);
  EXPECT_EQ(s.text(21, 41, 9), "     2.50");
}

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
    EXPECT_EQ(con().screen().text(21, 41, c.width), c.expected);
  }
}

TEST(GetTextTest, TakesCodePage850Characters) {
  Headless& h = start_headless();
  h.push_text("Gr\x81\xE1""e");  // Grüße
  h.push_key(kEnter);
  EXPECT_EQ(get_text(5, 5, "", 6).text, "Gr\x81\xE1""e ");
}

// A form of an amount, a text and a count, as the cash forms lay them out.
struct ThreeFields {
  Form form{parse_color("B/W")};
  size_t amount = form.add_number(12, 16, 0, "99999.99");
  size_t info = form.add_text(13, 16, "Kasse", 10);
  size_t count = form.add_number(14, 16, 7, "9999");
};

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
    EXPECT_TRUE(h.script_empty());
    EXPECT_TRUE(h.tones().empty());
    // What the form ends with stands on the screen.
    Screen& s = con().screen();
    EXPECT_EQ(s.text(12, 16, 8), NumberMask::parse("99999.99")->format(c.amount));
    EXPECT_EQ(s.text(13, 16, 10), c.info);
    EXPECT_EQ(s.text(14, 16, 4), NumberMask::parse("9999")->format(c.count));
  }
}

TEST(FormTest, EveryFieldShowsItsValueWhenTheFormOpens) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  std::vector<std::string> shown;
  con().add_idle_task([&] {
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

}  // namespace
}  // namespace console
