#include "platform/console/browser.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"

namespace console {
namespace {

constexpr int kTop = 5, kLeft = 1, kBottom = 9, kRight = 60;
constexpr const char* kColors = "W/B+,N/W,R+/B,R+/W";

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_headless();
    for (int i = 1; i <= 30; ++i) items.push_back("Zeile " + std::to_string(i));
  }

  Browser make() {
    BrowserSource src = array_source([this] { return static_cast<int>(items.size()); }, index,
                                     [this](int i) { return items[i - 1]; });
    // Every seventh line is marked and drawn in the second pair.
    src.colors = [this]() { return *index % 7 == 0 ? std::pair{3, 4} : std::pair{1, 2}; };
    return Browser(kTop, kLeft, kBottom, kRight, src, kColors);
  }

  // The numbers shown in the browser's rows, 0 for an empty row.
  std::vector<int> shown() {
    std::vector<int> out;
    for (int r = kTop; r <= kBottom; ++r) {
      std::string t = con().screen().text(r, kLeft, 10);
      out.push_back(t.rfind("Zeile ", 0) == 0 ? std::stoi(t.substr(6)) : 0);
    }
    return out;
  }
  uint8_t attr(int row) { return con().screen().at(row, kLeft).attr; }

  std::vector<std::string> items;
  std::shared_ptr<int> index = std::make_shared<int>(1);
};

TEST_F(BrowserTest, DrawsLinesWithTheCursorBar) {
  Browser b = make();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(attr(kTop), parse_color("N/W"));
  EXPECT_EQ(attr(kTop + 1), parse_color("W/B+"));
  EXPECT_EQ(con().screen().text(kTop, kLeft, 60), "Zeile 1" + std::string(53, ' '));
  EXPECT_EQ(*index, 1);
}

TEST_F(BrowserTest, LineMovesScrollAndHitTheEnds) {
  Browser b = make();
  b.stabilize();
  b.up();
  EXPECT_TRUE(b.hit_top());
  EXPECT_EQ(*index, 1);
  for (int i = 0; i < 5; ++i) b.down();
  EXPECT_FALSE(b.hit_bottom());
  b.stabilize();
  EXPECT_EQ(*index, 6);
  EXPECT_EQ(shown(), (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(attr(kBottom), parse_color("N/W"));
  EXPECT_EQ(attr(kBottom - 1), parse_color("W/B+"));
  // After one more line only the incoming line and the one that lost the bar are drawn.
  b.down();
  int steps = 1;
  while (!b.stabilize_step()) ++steps;
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(shown(), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(attr(kBottom), parse_color("R+/W"));  // the marked line under the bar
  EXPECT_EQ(attr(kBottom - 1), parse_color("W/B+"));
  b.down();
  b.stabilize();
  EXPECT_EQ(attr(kBottom - 1), parse_color("R+/B"));  // the marked line without the bar
  b.go_bottom();
  b.stabilize();
  EXPECT_EQ(*index, 30);
  EXPECT_EQ(shown(), (std::vector<int>{26, 27, 28, 29, 30}));
  EXPECT_EQ(b.row_pos(), 4);
  b.down();
  EXPECT_TRUE(b.hit_bottom());
  EXPECT_EQ(*index, 30);
  b.up();
  EXPECT_FALSE(b.hit_bottom());
  EXPECT_EQ(*index, 29);
}

TEST_F(BrowserTest, PageMovesKeepTheWindowFull) {
  Browser b = make();
  b.stabilize();
  b.page_down();
  b.stabilize();
  EXPECT_EQ(*index, 6);
  EXPECT_EQ(shown(), (std::vector<int>{6, 7, 8, 9, 10}));
  for (int i = 0; i < 4; ++i) b.page_down();
  EXPECT_EQ(*index, 26);
  b.page_down();  // only four lines left
  EXPECT_TRUE(b.hit_bottom());
  b.stabilize();
  EXPECT_EQ(*index, 30);
  EXPECT_EQ(shown(), (std::vector<int>{26, 27, 28, 29, 30}));
  EXPECT_EQ(b.row_pos(), 4);
  b.page_up();
  b.stabilize();
  EXPECT_EQ(*index, 25);
  b.go_top();
  b.page_up();
  EXPECT_TRUE(b.hit_top());
  EXPECT_EQ(*index, 1);
}

TEST_F(BrowserTest, FewerLinesThanRowsAndChangedData) {
  items.resize(3);
  Browser b = make();
  b.go_bottom();
  b.stabilize();
  EXPECT_EQ(b.row_pos(), 2);
  EXPECT_EQ(shown(), (std::vector<int>{1, 2, 3, 0, 0}));
  EXPECT_EQ(attr(kTop + 3), parse_color("W/B+"));
  EXPECT_TRUE(b.click(kTop + 1));
  EXPECT_EQ(*index, 2);
  EXPECT_FALSE(b.click(kTop + 4));  // an empty row
  EXPECT_FALSE(b.click(kTop - 1));  // outside
  // Lines removed below the bar: the caller sets the index, the refresh re-reads where the bar stands.
  items.resize(1);
  *index = 1;
  b.refresh_all();
  b.stabilize();
  EXPECT_EQ(b.row_pos(), 0);
  EXPECT_EQ(shown(), (std::vector<int>{1, 0, 0, 0, 0}));
  items.clear();
  b.refresh_all();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST_F(BrowserTest, AKeyInterruptsTheDrawingAndIsKept) {
  Browser b = make();
  b.stabilize();
  b.go_bottom();  // everything to draw again
  con().push_key(F(4));
  EXPECT_FALSE(b.stabilize_until_key());
  EXPECT_FALSE(b.stable());
  EXPECT_EQ(con().inkey(), F(4));
  b.stabilize_step();  // the bar's line comes first
  EXPECT_EQ(con().screen().text(kBottom, kLeft, 8), "Zeile 30");
  EXPECT_TRUE(b.stabilize_until_key());
  EXPECT_EQ(shown(), (std::vector<int>{26, 27, 28, 29, 30}));
}

// A whole window drawn again moves the source about twice per row (out from the bar and back), not out and
// back for every row: over a table every move is a read under the index's lock. The rows are the same
// wherever the bar stands, also where the records end inside the window.
TEST_F(BrowserTest, AWholeWindowIsDrawnInOneWalkFromTheBar) {
  constexpr int kRows = 15;
  struct Case {
    size_t records;
    int bar_down;  // Down presses from the top
    bool from_bottom;
    std::vector<int> first_last;  // the first and last rows shown
  } cases[] = {{40, 0, false, {1, 15}}, {40, 7, false, {1, 15}}, {40, 20, false, {7, 21}},
               {40, 0, true, {26, 40}}, {9, 4, false, {1, 0}},   {9, 0, true, {1, 0}}};
  for (const Case& c : cases) {
    items.clear();
    for (size_t i = 1; i <= c.records; ++i) items.push_back("Zeile " + std::to_string(i));
    long moved = 0;
    BrowserSource src = array_source([this] { return static_cast<int>(items.size()); }, index,
                                     [this](int i) { return items[i - 1]; });
    BrowserSource counted = src;
    counted.skip = [&moved, skip = src.skip](int n) {
      moved += n < 0 ? -n : n;
      return skip(n);
    };
    Browser b(kTop, kLeft, kTop + kRows - 1, kRight, counted, kColors);
    b.go_top();
    if (c.from_bottom) b.go_bottom();
    for (int i = 0; i < c.bar_down; ++i) b.down();
    b.stabilize();
    const int bar_record = *index;
    b.refresh_all();
    moved = 0;
    b.stabilize();
    EXPECT_LE(moved, 3 * kRows) << c.records << " records, bar " << c.bar_down;
    EXPECT_EQ(*index, bar_record);  // the source stands on the bar's record again
    std::vector<int> rows;
    for (int r = kTop; r < kTop + kRows; ++r) {
      std::string t = con().screen().text(r, kLeft, 10);
      rows.push_back(t.rfind("Zeile ", 0) == 0 ? std::stoi(t.substr(6)) : 0);
    }
    EXPECT_EQ(rows.front(), c.first_last[0]) << c.records << " records, bar " << c.bar_down;
    EXPECT_EQ(rows.back(), c.first_last[1]) << c.records << " records, bar " << c.bar_down;
    for (size_t i = 1; i < rows.size(); ++i) {
      if (rows[i] != 0) EXPECT_EQ(rows[i], rows[i - 1] + 1) << c.records << " records, row " << i;
    }
    EXPECT_EQ(rows[b.row_pos()], bar_record);
  }
}

}  // namespace
}  // namespace console
