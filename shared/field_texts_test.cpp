/*
 * Tests field_text on bare values of each type, then FTOS, STOF and REC2DAT against one record of
 * a seven-field table opened in the first free work area. The fixture fills every field except the
 * second date and the logical, so those two read back as the empty date and false.
 */
#include "shared/field_texts.h"

#include <gtest/gtest.h>

#include "platform/dbf/workspace.h"
#include "shared/testing/temp_dir.h"

namespace shared {
namespace {

using xbase::Date;
using xbase::Value;

TEST(FieldTextTest, FollowsTheFieldType) {
  struct Case {
    char type;
    int width, decimals;
    Value v;
    const char* expected;
  } cases[] = {
      {'N', 10, 2, 5, "5.00"},
      {'N', 7, 0, 12, "12"},
      {'N', 10, 2, -3.5, "-3.50"},
      {'N', 10, 2, 0.005, "0.01"},
      {'D', 8, 0, Value(Date::from_ymd(2024, 2, 29)), "20240229"},
      {'D', 8, 0, Value(Date{}), ""},
      {'C', 30, 0, "Barkunde    ", "Barkunde"},
      {'C', 5, 0, "     ", ""},
      {'M', 10, 0, "Zeile 1\r\nZeile 2  ", "Zeile 1\r\nZeile 2"},
      {'L', 1, 0, true, "T"},
  };
  // The 0.005 case shows that numbers are rounded to the field's decimals, here up to "0.01".
  for (const auto& c : cases) EXPECT_EQ(field_text(c.type, c.width, c.decimals, c.v), c.expected);
}

// One record of a small table in the selected work area.
class FieldTextsTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("GT1000.DBF");
    ASSERT_TRUE(dbf::Table::create(path, {{"GT04", 'N', 7, 0},
                                          {"GT05", 'C', 20, 0},
                                          {"GT06", 'N', 10, 2},
                                          {"GT07", 'D', 8, 0},
                                          {"GT08", 'D', 8, 0},
                                          {"GT09", 'M', 10, 0},
                                          {"GT10", 'L', 1, 0}})
                    .ok());
    dbf::Workspace& ws = dbf::workspace();
    // A free area keeps the test clear of tables opened elsewhere; TearDown closes this same area.
    area = ws.first_free();
    ws.select(area);
    ASSERT_TRUE(ws.open(path, "GT1000", false).ok());
    dbf::Table* t = ws.current();
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put(0, Value(int64_t{4711})).ok());
    ASSERT_TRUE(t->put(1, Value("Gutschein")).ok());
    ASSERT_TRUE(t->put(2, Value::number(-12.5, 10, 2)).ok());
    ASSERT_TRUE(t->put(3, Value(Date::from_ymd(2024, 12, 24))).ok());
    ASSERT_TRUE(t->put(5, Value("Zeile 1\r\nZeile 2")).ok());
    ASSERT_TRUE(t->commit().ok());
  }
  void TearDown() override { dbf::workspace().close(area); }

  testing_support::TempDir dir;
  std::string path;
  int area = 0;
};

TEST_F(FieldTextsTableTest, FtosGivesTheFieldTexts) {
  EXPECT_EQ(FTOS(1), "4711");
  EXPECT_EQ(FTOS(2), "Gutschein");
  EXPECT_EQ(FTOS(3), "-12.50");
  EXPECT_EQ(FTOS(4), "20241224");
  EXPECT_EQ(FTOS(5), "");  // the empty date
  EXPECT_EQ(FTOS(6), "Zeile 1\r\nZeile 2");
  EXPECT_EQ(FTOS(7), "F");
  // Field numbers 0 and 8 lie outside 1..7 and give "".
  EXPECT_EQ(FTOS(0), "");
  EXPECT_EQ(FTOS(8), "");
}

TEST_F(FieldTextsTableTest, StofStoresByTypeAndRec2datListsTheValues) {
  EXPECT_EQ(STOF(1, "815"), Value(int64_t{815}));
  // A character field pads the stored text to its width: "Neu" in 20 places gets 17 blanks.
  EXPECT_EQ(STOF(2, "Neu"), Value("Neu" + std::string(17, ' ')));
  // With two decimals the text stays a floating number rather than an integer.
  EXPECT_EQ(STOF(3, "19.99"), Value(19.99));
  EXPECT_EQ(STOF(4, "20250101"), Value(Date::from_ymd(2025, 1, 1)));
  // Text that is not YYYYMMDD stores the empty date.
  EXPECT_EQ(STOF(5, "kein Datum"), Value(Date{}));
  EXPECT_EQ(STOF(7, "T"), Value(true));
  // Field 9 does not exist, so STOF changes nothing and returns nil.
  EXPECT_TRUE(STOF(9, "x").is_nil());
  // The field texts read back what STOF stored.
  for (int i = 1; i <= 4; ++i) {
    std::string text = FTOS(i);
    EXPECT_EQ(STOF(i, text), dbf::workspace().current()->get(i - 1)) << i;
  }
  Value rec = REC2DAT();
  ASSERT_TRUE(rec.is_list());
  ASSERT_EQ(rec.as_list()->size(), 7u);
  EXPECT_EQ((*rec.as_list())[0], Value(int64_t{815}));
  EXPECT_EQ((*rec.as_list())[3], Value(Date::from_ymd(2025, 1, 1)));
  EXPECT_EQ((*rec.as_list())[5], Value("Zeile 1\r\nZeile 2"));
  // Without the record lock nothing changes.
  dbf::workspace().current()->unlock_all();
  // After unlock_all the put is refused, so STOF returns the 815 that is still stored.
  EXPECT_EQ(STOF(1, "99"), Value(int64_t{815}));
}

TEST_F(FieldTextsTableTest, StofOfANumberBeyondA64BitIntegerLeavesTheFieldAlone) {
  for (const std::string& text : {std::string("99999999999999999999"), std::string("-99999999999999999999"),
                                  std::string(400, '9')}) {  // the last one reads as infinity
    EXPECT_EQ(STOF(1, text), Value(int64_t{4711})) << text;
  }
}

TEST(FieldTextsNoTableTest, AFreeWorkAreaGivesEmptyResults) {
  dbf::Workspace& ws = dbf::workspace();
  // The selection is saved and restored at the end so that later tests find the same work area
  // selected.
  int before = ws.selected();
  ws.select(ws.first_free());
  EXPECT_EQ(FTOS(1), "");
  EXPECT_TRUE(STOF(1, "x").is_nil());
  EXPECT_TRUE(REC2DAT().as_list()->empty());
  ws.select(before);
}

}  // namespace
}  // namespace shared
