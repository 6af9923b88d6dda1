#include "platform/console/table_source.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"

namespace console {
namespace {

using xbase::Value;

constexpr int kTop = 3, kLeft = 2, kBottom = 7, kRight = 40;

class TableSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_headless();
    char tmpl[] = "/tmp/tablesourceXXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/NAMES.DBF";
    ASSERT_TRUE(dbf::Table::create(path, {{"NR", 'N', 4, 0}, {"NAME", 'C', 20, 0}}).ok());
    ASSERT_TRUE(dbf::Table::open(path, false, t).ok());
    // Written in the reverse of the name order, so that the order and the record numbers differ.
    for (int i = 12; i >= 1; --i) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("NR", Value(i)).ok());
      ASSERT_TRUE(t->put("NAME", Value(std::string("Name ") + (i < 10 ? "0" : "") + std::to_string(i))).ok());
      ASSERT_TRUE(t->commit().ok());
    }
    ASSERT_TRUE(t->unlock_all().ok());
    ASSERT_TRUE(t->create_index(dir + "/NAMES1.NTX", "NAME").ok());
    ASSERT_TRUE(t->set_order(1).ok());
    ASSERT_TRUE(t->go_top().ok());
  }
  void TearDown() override {
    t.reset();
    std::filesystem::remove_all(dir);
  }

  Browser make() {
    return Browser(kTop, kLeft, kBottom, kRight,
                   table_source(t.get(), [](const dbf::Table& r) { return r.get("NAME").as_text(); }));
  }
  // The numbers shown in the browser's rows, 0 for an empty row.
  std::vector<int> shown() {
    std::vector<int> out;
    for (int r = kTop; r <= kBottom; ++r) {
      std::string s = con().screen().text(r, kLeft, 7);
      out.push_back(s.rfind("Name ", 0) == 0 ? std::stoi(s.substr(5)) : 0);
    }
    return out;
  }
  int current() { return static_cast<int>(t->get("NR").as_integer()); }

  std::string dir;
  std::unique_ptr<dbf::Table> t;
};

TEST_F(TableSourceTest, WalksTheControllingOrderAndStopsAtBothEnds) {
  Browser b = make();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(current(), 1);
  b.up();
  EXPECT_TRUE(b.hit_top());
  b.page_down();
  b.stabilize();
  EXPECT_EQ(current(), 6);
  b.go_bottom();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{8, 9, 10, 11, 12}));
  EXPECT_EQ(current(), 12);
  b.down();
  EXPECT_TRUE(b.hit_bottom());
  EXPECT_EQ(current(), 12);
  EXPECT_FALSE(t->eof());
  b.go_top();
  b.stabilize();
  EXPECT_EQ(current(), 1);
}

TEST_F(TableSourceTest, AFilteredTableShowsOnlyItsRecords) {
  // Records 10, 6 and 2 hold the names 03, 07 and 11.
  ASSERT_TRUE(t->set_record_filter({10, 6, 2}).ok());
  ASSERT_TRUE(t->go_top().ok());
  Browser b = make();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{3, 7, 11, 0, 0}));
  b.down();
  b.down();
  EXPECT_EQ(current(), 11);
  b.down();
  EXPECT_TRUE(b.hit_bottom());
  EXPECT_EQ(current(), 11);
  // Without the filter every record is back.
  t->clear_record_filter();
  ASSERT_TRUE(t->go_top().ok());
  b.refresh_all();
  b.go_top();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(TableSourceTest, AnEmptyFilterShowsNothing) {
  ASSERT_TRUE(t->set_record_filter({}).ok());
  ASSERT_TRUE(t->go_top().ok());
  Browser b = make();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(t->eof());
  b.down();
  b.page_up();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{0, 0, 0, 0, 0}));
}

// A filter shown through the list of its records in key order (as the full-text search collects them)
// looks and moves exactly as the filter walked in the order, for filters of every shape.
TEST_F(TableSourceTest, AListOfTheFilteredRecordsShowsAndMovesAsTheWalk) {
  // Record r holds the name 13 - r; the lists are in name order.
  const std::vector<std::vector<uint32_t>> lists = {
      {10, 6, 2}, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {7}, {12, 10, 8, 6, 4, 2}, {5, 4, 3, 2, 1}, {11, 10, 9, 1}};
  for (const std::vector<uint32_t>& recnos : lists) {
    auto list = std::make_shared<RecordList>(RecordList{1, recnos});
    // The same list found as it is shown: one record more per request than asked for.
    auto found = std::make_shared<RecordList>(RecordList{1, {}});
    found->complete = false;
    found->more = [recnos](RecordList& l, size_t n) {
      while (l.recnos.size() < std::min(n + 1, recnos.size())) l.recnos.push_back(recnos[l.recnos.size()]);
      l.complete = l.recnos.size() == recnos.size();
    };
    auto line = [](const dbf::Table& r) { return r.get("NAME").as_text(); };
    std::vector<std::vector<int>> seen[3];
    for (int listed = 0; listed < 3; ++listed) {
      // 0: the filter walked; 1: the whole list; 2: the list found as it is shown (the filter is set for
      // the walk only: a list not yet complete must not need it)
      if (listed != 2) ASSERT_TRUE(t->set_record_filter(recnos).ok());
      ASSERT_TRUE(t->go_top().ok());
      if (listed == 2) ASSERT_TRUE(t->go_to(recnos[0]).ok());
      Browser b(kTop, kLeft, kBottom, kRight,
                listed == 0 ? table_source(t.get(), line)
                            : table_source(t.get(), line, listed == 1 ? list : found));
      auto look = [&] {
        b.stabilize();
        std::vector<int> v = shown();
        v.push_back(current());
        v.push_back(b.hit_top() * 10 + b.hit_bottom());
        seen[listed].push_back(v);
      };
      look();
      // The first screen reads no further into the list than its rows (and the one asked beyond them).
      if (listed == 2) EXPECT_LE(found->recnos.size(), static_cast<size_t>(kBottom - kTop + 1) + 2);
      for (int i = 0; i < 3; ++i) {
        b.down();
        look();
      }
      b.page_down();
      look();
      b.page_down();
      look();
      b.up();
      look();
      b.go_bottom();
      look();
      b.down();
      look();
      b.page_up();
      look();
      b.go_top();
      look();
      b.up();
      look();
      t->clear_record_filter();
    }
    EXPECT_EQ(seen[1], seen[0]) << recnos.size() << " records";
    EXPECT_EQ(seen[2], seen[0]) << recnos.size() << " records, found as shown";
    EXPECT_TRUE(found->complete);
  }
}

TEST_F(TableSourceTest, AListPassesOverDeletedRecordsAndIsLeftWhenTheOrderChanges) {
  auto line = [](const dbf::Table& r) { return r.get("NAME").as_text(); };
  // Records 10, 6 and 2 hold the names 03, 07 and 11; 6 is deleted after the search.
  auto list = std::make_shared<RecordList>(RecordList{1, {10, 6, 2}});
  ASSERT_TRUE(t->set_record_filter(list->recnos).ok());
  ASSERT_TRUE(t->go_to(6).ok());
  ASSERT_TRUE(t->lock_record());
  ASSERT_TRUE(t->delete_record().ok());
  ASSERT_TRUE(t->unlock_all().ok());
  ASSERT_TRUE(t->go_top().ok());
  Browser b(kTop, kLeft, kBottom, kRight, table_source(t.get(), line, list));
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{3, 11, 0, 0, 0}));
  b.down();
  EXPECT_EQ(current(), 11);
  b.up();
  EXPECT_EQ(current(), 3);
  // A list that no longer follows the controlling order is not used: the filter is walked.
  list->recnos = {2, 10};
  ASSERT_TRUE(t->go_to(2).ok());
  b.refresh_all();
  b.go_top();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{11, 3, 0, 0, 0}));
  list->order = 2;
  b.refresh_all();
  b.go_top();
  b.stabilize();
  EXPECT_EQ(shown(), (std::vector<int>{3, 11, 0, 0, 0}));
  t->clear_record_filter();
}

}  // namespace
}  // namespace console
