/*
 * Tests for alert, list_pick and memo_edit run against a headless console: each test starts one,
 * queues keys and mouse events for the dialog to read, and checks the number or text the dialog
 * returns. Idle tasks added to con() run while a dialog waits for input, so they can read the
 * screen grid mid-dialog and then push the key that ends it. Several tasks guard with a flag, and
 * one is removed after use, so that they act only once.
 */
#include "platform/console/dialogs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"

namespace console {
namespace {

// Where the alert's text row of "Kasse beenden?" lies: the box is centred, 5 rows high.
std::string find_row_containing(const Screen& s, const std::string& needle, int* row = nullptr) {
  // Scans from the top row, so the first matching row wins; gives an empty string and leaves *row
  // untouched when no row holds the needle.
  for (int r = 0; r < kRows; ++r) {
    std::string t = s.row_text(r);
    if (t.find(needle) != std::string::npos) {
      if (row) *row = r;
      return t;
    }
  }
  return "";
}

TEST(AlertTest, ChoosesButtonsByKeyAndMouse) {
  struct Case {
    std::vector<int> keys;
    int expected;
  } cases[] = {
      {{kEnter}, 1},
      {{kEsc}, 0},
      {{kRight, kEnter}, 2},
      {{kRight, kRight, kEnter}, 1},  // wraps
      {{kLeft, kEnter}, 2},
      {{'j'}, 2},                     // first letter
      {{'N'}, 1},
      {{'x', kMouseRight}, 0},        // the right button is Esc
      {{kTab, kMouseLeftDouble}, 2},  // a double click is Enter
  };
  for (const auto& c : cases) {
    Headless& h = start_headless();
    for (int k : c.keys) h.push_key(k);
    // The buttons are "Nein" then "Ja": Right twice from the first wraps back to 1, Left from the
    // first wraps to 2, and 'j' picks "Ja" though it is lower case. 'x' matches no button, so the
    // right button decides. The failure message names the case by its count of keys.
    EXPECT_EQ(alert("Kasse beenden?", {"Nein", "Ja"}), c.expected) << c.keys.size();
  }
}

TEST(AlertTest, DrawsAFramedBoxAndRestoresTheScreen) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  s.set_color("W/B+");
  s.clear_all();
  s.write(12, 0, std::string(80, 'x'));
  // The whole screen is saved after the background is drawn, so the comparison at the end covers
  // every cell the alert could have touched.
  SavedArea before = s.save_all();
  h.push_key(kRight);
  int answer = -1;
  con().add_idle_task([&] {
    // Looks at the box while the alert waits for its second key.
    if (answer != -1) return;
    int row = -1;
    std::string text = find_row_containing(s, "Position l\x94schen?", &row);
    // The checks wait until Right has been read and the text row is drawn; `answer` then records
    // the row so they run only once.
    if (text.empty() || h.script_empty() == false) return;
    answer = row;
    // The first '\xB3' in the text row is taken as the box's left side; the cell above it must
    // hold 0xDA, and the side has the first colour of the default pair.
    int left = static_cast<int>(text.find('\xB3'));
    ASSERT_GE(left, 0);
    EXPECT_EQ(s.at(row - 1, left).ch, 0xDA);
    EXPECT_EQ(s.at(row, left).attr, parse_color("W+/R"));
    int jrow = -1;
    std::string buttons = find_row_containing(s, " JA ", &jrow);
    EXPECT_EQ(jrow, row + 2);
    EXPECT_NE(buttons.find(" NEIN "), std::string::npos);
    // The second button is highlighted after Right.
    int ncol = static_cast<int>(buttons.find(" NEIN "));
    EXPECT_EQ(s.at(jrow, ncol + 1).attr, parse_color("W+/B"));
    EXPECT_EQ(s.at(jrow, static_cast<int>(buttons.find(" JA ")) + 1).attr, parse_color("W+/R"));
    con().push_key(kEnter);
  });
  EXPECT_EQ(alert("Position l\x94schen?", {"JA", "NEIN"}), 2);
  EXPECT_GT(answer, 0);
  // A fresh Screen restored from the saved area is the reference that every cell must equal once
  // the alert returns.
  Screen copy;
  copy.restore(before);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) ASSERT_EQ(s.at(r, c), copy.at(r, c)) << r << "," << c;
  }
}

TEST(AlertTest, BreaksAndWrapsLongTexts) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  const std::string longer =
      "Achtung Kunden Mustermann Gro\xE1handel und S\x94hne Gesellschaft mit beschr\x84nkter Haftung gesperrt!";
  std::vector<std::string> rows;
  con().add_idle_task([&] {
    for (int r = 0; r < kRows; ++r) rows.push_back(s.row_text(r));
    con().push_key(kEsc);
  });
  // "\r\n" splits the text, and the part after it is longer than 60 characters and must be
  // wrapped; the checks want its first and last words shown and no CR left on screen.
  EXPECT_EQ(alert("Erste Zeile; keine Trennung\r\n" + longer, {"OK"}), 0);
  (void)h;
  auto has = [&](const std::string& needle) {
    for (auto& r : rows) {
      if (r.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Erste Zeile; keine Trennung"));
  EXPECT_TRUE(has("Achtung Kunden Mustermann"));
  EXPECT_TRUE(has("Haftung gesperrt!"));
  for (auto& r : rows) EXPECT_EQ(r.find('\r'), std::string::npos);
}

// "|" separates the lines of an alert as a line break does: each part stands on its own row, centred.
TEST(AlertTest, AVerticalBarSeparatesLines) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  std::vector<std::string> rows;
  con().add_idle_task([&] {
    for (int r = 0; r < kRows; ++r) rows.push_back(s.row_text(r));
    con().push_key(kEsc);
  });
  EXPECT_EQ(alert("Kassenabschluss nicht gespeichert!|KT7000 nicht gefunden|Alle Bons bleiben offen.", {"OK"}), 0);
  (void)h;
  std::vector<int> at;
  for (const char* part : {"Kassenabschluss nicht gespeichert!", "KT7000 nicht gefunden", "Alle Bons bleiben offen."}) {
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
      if (rows[r].find(part) != std::string::npos) at.push_back(r);
    }
  }
  // The three parts must stand on three consecutive rows, in the order given.
  EXPECT_EQ(at.size(), 3u);
  if (at.size() == 3) {
    EXPECT_EQ(at[1], at[0] + 1);
    EXPECT_EQ(at[2], at[0] + 2);
  }
  for (auto& r : rows) EXPECT_EQ(r.find('|'), std::string::npos) << r;
}

TEST(AlertTest, MouseClickOnAButtonChoosesIt) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  // First pass: find where the buttons stand.
  int jrow = -1;
  std::string row_text;
  // This first alert only serves to find where " Ja " is drawn; Esc ends it at once.
  int task = con().add_idle_task([&] {
    if (jrow < 0) row_text = find_row_containing(s, " Ja ", &jrow);
    con().push_key(kEsc);
  });
  alert("Bon neu erstellen?", {"Nein", "Ja"});
  // Removed so that the task pushes no Esc into the alerts below.
  con().remove_idle_task(task);
  ASSERT_GE(jrow, 0);
  // +2 skips the blank before the label, giving a column inside "Ja".
  int col = static_cast<int>(row_text.find(" Ja ")) + 2;
  h.push_mouse(kMouseLeft, jrow, col);
  EXPECT_EQ(alert("Bon neu erstellen?", {"Nein", "Ja"}), 2);
  h.push_mouse(kMouseLeft, 0, 0);  // outside every button: nothing
  h.push_key(kEsc);
  EXPECT_EQ(alert("Bon neu erstellen?", {"Nein", "Ja"}), 0);
}

TEST(ListPickTest, MovesChoosesAndLeaves) {
  const std::vector<std::string> items = {"SN-001", "SN-002", "XY-003", "SN-004", "AB-005", "SN-006", "SN-007"};
  struct Case {
    std::vector<int> keys;
    int expected;
  } cases[] = {
      {{kEnter}, 1},         {{kDown, kDown, kEnter}, 3}, {{kEnd, kEnter}, 7},
      {{kEnd, kUp, kEnter}, 6}, {{kPgDn, kEnter}, 6},      {{kEsc}, 0},
      {{'x', kEnter}, 3},    {{'a', kEnter}, 5},          {{kWheelBackward, kMouseLeftDouble}, 2},
      {{kMouseRight}, 0},
  };
  // Rows 10 to 14 show five items, so PgDn from the first moves to 6. 'x' jumps to "XY-003" (3)
  // and 'a' to "AB-005" (5). The wheel backward is Down, so the double click chooses 2.
  for (const auto& c : cases) {
    Headless& h = start_headless();
    for (int k : c.keys) h.push_key(k);
    EXPECT_EQ(list_pick(10, 30, 14, 50, items), c.expected) << c.keys[0];
  }
  Headless& h = start_headless();
  // An empty list returns 0 without reading a key.
  EXPECT_EQ(list_pick(10, 30, 14, 50, {}), 0);
  // Row 13 is the fourth row from 10, so the click highlights item 4 and Enter chooses it.
  h.push_mouse(kMouseLeft, 13, 35);  // fourth row
  h.push_key(kEnter);
  EXPECT_EQ(list_pick(10, 30, 14, 50, items), 4);
}

TEST(ListPickTest, DrawsItemsWithTheHighlight) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  s.set_color("W/R+");
  h.push_key(kDown);
  bool looked = false;
  con().add_idle_task([&] {
    if (looked || !h.script_empty()) return;
    looked = true;
    // Columns 30 to 50 inclusive make 21, so each item is padded with blanks to 21 characters.
    EXPECT_EQ(s.text(10, 30, 21), "Erster" + std::string(15, ' '));
    EXPECT_EQ(s.text(11, 30, 21), "Zweiter" + std::string(14, ' '));
    EXPECT_EQ(s.at(10, 30).attr, parse_color("W/R+"));
    // With no colours given, the highlight is the reverse of the current colour "W/R+".
    EXPECT_EQ(s.at(11, 30).attr, parse_color("R+/W"));
    con().push_key(kEsc);
  });
  EXPECT_EQ(list_pick(10, 30, 14, 50, {"Erster", "Zweiter"}), 0);
  EXPECT_TRUE(looked);
  EXPECT_EQ(s.text(10, 30, 6), "      ");  // restored
}

TEST(MemoEditTest, EscGivesTheTextBackAndCtrlWSaves) {
  Headless& h = start_headless();
  const std::string memo = "210mm x 297mm\r\n2 Orginale";
  h.push_text("abc");
  h.push_key(kEsc);
  // Starting at true shows that Esc writes false.
  bool saved = true;
  EXPECT_EQ(memo_edit(memo, 11, 20, 14, 60, &saved), memo);
  EXPECT_FALSE(saved);

  h.push_keys({kDown, kEnd});
  h.push_text(" mit 2 Kopien");
  h.push_keys({kHome, kUp, kDel});
  h.push_text("3");
  h.push_keys({kEnd, kEnter});
  h.push_text("Neu");
  h.push_key(kCtrlW);
  EXPECT_EQ(memo_edit(memo, 11, 20, 14, 60, &saved), "310mm x 297mm\r\nNeu\r\n2 Orginale mit 2 Kopien");
  EXPECT_TRUE(saved);

  // Backspace at the start of a line joins it to the line above; an empty memo grows from nothing.
  h.push_keys({kDown, kBackspace, kCtrlW});
  // The lone LF splits "a\nb" into two lines, so Down reaches "b".
  EXPECT_EQ(memo_edit("a\nb", 11, 20, 14, 60), "ab");
  h.push_text("x");
  h.push_key(kCtrlW);
  EXPECT_EQ(memo_edit("", 11, 20, 14, 60), "x");
}

TEST(MemoEditTest, ShowsTheLinesInTheArea) {
  Headless& h = start_headless();
  Screen& s = con().screen();
  bool looked = false;
  con().add_idle_task([&] {
    if (looked) return;
    looked = true;
    // The top row of the area shows the first line and the next row the second; the third stays
    // blank, as the memo has only two lines.
    EXPECT_EQ(s.text(11, 20, 8), "Zeile 1 ");
    EXPECT_EQ(s.text(12, 20, 8), "Zeile 2 ");
    EXPECT_EQ(s.text(13, 20, 8), "        ");
    con().push_key(kEsc);
  });
  memo_edit("Zeile 1\r\nZeile 2", 11, 20, 14, 60);
  EXPECT_TRUE(looked);
  (void)h;
}

}  // namespace
}  // namespace console
