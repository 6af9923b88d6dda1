// Files damaged or written by other programs, read by the table store: field widths the format does not
// allow, numbers wider than a 64-bit integer or without digits, memo references and memo headers out of
// range, and relations that would lead back to their own table.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/dbf/endian.h"
#include "platform/dbf/table.h"
#include "platform/dbf/test_files.h"
#include "platform/dbf/workspace.h"

namespace dbf {
namespace {

using xbase::Value;
namespace fs = std::filesystem;

using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;

// Byte offset of field `field` (0-based) of record `r` in a table file.
size_t field_pos(const std::string& bytes, int field, uint32_t r) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t pos = get16(u + 8) + size_t(r - 1) * get16(u + 10) + 1;
  for (int i = 0; i < field; ++i) pos += u[32 * (i + 1) + 16];
  return pos;
}

// A table of every type with one blank record, written and closed.
std::string make_table(const TempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  EXPECT_TRUE(Table::create(path, {{"NAME", 'C', 10, 0},
                                   {"PRICE", 'N', 8, 2},
                                   {"DAY", 'D', 8, 0},
                                   {"OK", 'L', 1, 0},
                                   {"NOTE", 'M', 10, 0},
                                   {"BIG", 'N', 20, 0}})
                  .ok());
  std::unique_ptr<Table> t;
  EXPECT_TRUE(Table::open(path, true, t).ok());
  EXPECT_TRUE(t->append().ok());
  EXPECT_TRUE(t->commit().ok());
  EXPECT_TRUE(t->close().ok());
  return path;
}

TEST(TableChecksTest, FieldWidthsTheFormatDoesNotAllowMakeTheOpenFail) {
  struct Case {
    int field;
    int length;
    int decimals;
    bool opens;
  } cases[] = {
      {0, 11, 0, true},   // a text may have any width
      {1, 9, 2, true},    // so may a number
      {1, 8, 7, true},    // a point and seven decimals
      {1, 8, 8, false},   // no room for the point
      {1, 8, 9, false},
      {2, 9, 0, false},   // a date is 8 bytes
      {2, 7, 0, false},
      {2, 255, 0, false},
      {3, 2, 0, false},   // a logical value 1
      {4, 11, 0, false},  // a memo reference 10
      {4, 9, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << c.field << " length " << c.length << " decimals " << c.decimals);
    TempDir dir;
    std::string path = make_table(dir, "T" + std::to_string(n++).append(".DBF"));
    std::string bytes = read_bytes(path);
    auto* u = reinterpret_cast<unsigned char*>(bytes.data());
    unsigned char* d = u + 32 * (c.field + 1);
    const int grow = c.length - d[16];
    d[16] = static_cast<unsigned char>(c.length);
    d[17] = static_cast<unsigned char>(c.decimals);
    // The record length and the file follow the changed width, so that only the width is wrong.
    put16(u + 10, static_cast<uint16_t>(get16(u + 10) + grow));
    size_t end = get16(u + 8) + get16(u + 10);
    bytes.resize(get16(u + 8));
    bytes.append(end - bytes.size(), ' ');
    write_bytes(path, bytes);

    std::unique_ptr<Table> t;
    Status s = Table::open(path, false, t);
    if (c.opens) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    EXPECT_EQ(s.code(), Status::Code::kCorrupt) << s.message();
    EXPECT_NE(s.message().find(path), std::string::npos) << s.message();
    EXPECT_EQ(t, nullptr);
  }
}

TEST(TableChecksTest, NumbersBeyondA64BitIntegerReadAsFloatingNumbers) {
  struct Case {
    const char* text;  // the 20 bytes of the field BIG as another program wrote them
    bool integer;
    double value;
  } cases[] = {
      {"99999999999999999999", false, 99999999999999999999.0},
      {"-9999999999999999999", false, -9999999999999999999.0},
      {" 9223372036854775807", false, 9223372036854775807.0},  // 2^63 once read as a double
      {" 9223372036854774784", true, 9223372036854774784.0},   // the largest double below 2^63
      {"-9223372036854775808", true, -9223372036854775808.0},
      {" 1000000000000000000", true, 1e18},
      {"                 -12", true, -12},
  };
  TempDir dir;
  std::string path = make_table(dir, "NUM.DBF");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes = read_bytes(path);
    bytes.replace(field_pos(bytes, 5, 1), 20, c.text);
    write_bytes(path, bytes);
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::open(path, false, t).ok());
    Value v = t->get("BIG");
    EXPECT_EQ(v.is_integer(), c.integer) << v.debug_string();
    EXPECT_TRUE(v.is_numeric());
    EXPECT_EQ(v.as_number(), c.value);
  }
}

TEST(TableChecksTest, InfinityAndNaNDoNotFitANumericField) {
  TempDir dir;
  std::string path = make_table(dir, "INF.DBF");
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::open(path, false, t).ok());
  ASSERT_TRUE(t->go_to(1).ok());
  ASSERT_TRUE(t->lock_record());
  ASSERT_TRUE(t->put("BIG", Value(int64_t{42})).ok());
  for (double d : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    for (const char* field : {"PRICE", "BIG"}) {
      SCOPED_TRACE(testing::Message() << field << " " << d);
      EXPECT_EQ(t->put(field, Value(d)).code(), Status::Code::kInvalid);
    }
  }
  ASSERT_TRUE(t->commit().ok());
  EXPECT_EQ(t->get("BIG"), Value(int64_t{42}));
  EXPECT_EQ(t->get("PRICE"), Value(0));
}

TEST(TableChecksTest, AMemoReferenceOutOfRangeReadsAsAnUnreadableMemo) {
  TempDir dir;
  std::string path = make_table(dir, "REF.DBF");
  for (const char* text : {"9999999999", "4294967296", "        -1", "4294967295"}) {
    SCOPED_TRACE(text);
    std::string bytes = read_bytes(path);
    bytes.replace(field_pos(bytes, 4, 1), 10, text);
    write_bytes(path, bytes);
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::open(path, false, t).ok());
    EXPECT_TRUE(t->get("NOTE").is_nil()) << t->get("NOTE").debug_string();
  }
}

// The memo file's header is checked when its table opens: a next free block of 0 or beyond the end of the
// file is refused, naming the memo file; a header that can be right opens, also one whose last memo was
// written without padding its last block (its second end mark then lies in the next free block).
TEST(TableChecksTest, AMemoHeaderPointingBeyondTheFilesEndIsRefusedOnOpen) {
  struct Case {
    uint32_t next;
    size_t size;  // of the memo file
    bool opens;
  } cases[] = {
      {1, 512, true},             // new and empty
      {2, 512 + 513, true},       // a 511-byte memo in block 1, the file ending after its end marks
      {3, 3 * 512, true},         // whole blocks
      {0, 512, false},            // no next free block
      {2, 512, false},            // one block past the end
      {3, 2 * 512, false},        // a block left out past the end
      {2147483632u, 512, false},  // garbage far beyond the end
      {0xFFFFFFFFu, 512, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "next " << c.next << " size " << c.size);
    TempDir dir;
    std::string path = make_table(dir, "MEMO.DBF");
    std::string dbt = dir.file("MEMO.DBT");
    std::string memo = read_bytes(dbt);
    memo.resize(c.size, 'x');
    put32(reinterpret_cast<unsigned char*>(memo.data()), c.next);
    write_bytes(dbt, memo);
    const std::string table = read_bytes(path);

    std::unique_ptr<Table> t;
    Status s = Table::open(path, false, t);
    if (c.opens) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    EXPECT_EQ(s.code(), Status::Code::kCorrupt) << s.message();
    EXPECT_EQ(s.message().rfind(dbt + ": memo file header is damaged", 0), 0u) << s.message();
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(read_bytes(dbt), memo);
    EXPECT_EQ(read_bytes(path), table);
  }
}

// A header damaged while the table is open (by another program): the write still checks it.
TEST(TableChecksTest, AMemoHeaderWithoutRoomForTheMemoOrBeyondTheFilesEndWritesNothing) {
  struct Case {
    uint32_t next;
    size_t length;  // of the memo text
  } cases[] = {
      {0xFFFFFFFFu, 10},    // one block would wrap the next-block number to 0
      {0xFFFFFFFEu, 600},   // two blocks where one is left
      {0xFFFFFFF0u, 8192},  // seventeen where sixteen are left
      {1183367150u, 10},    // a garbage block far beyond the end of the (one-block) file
      {2u, 10},             // one block past the end: block 1 would be left a hole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "next " << c.next << " length " << c.length);
    TempDir dir;
    std::string path = make_table(dir, "MEMO.DBF");
    std::string dbt = dir.file("MEMO.DBT");
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::open(path, false, t).ok());
    std::string memo = read_bytes(dbt);
    put32(reinterpret_cast<unsigned char*>(memo.data()), c.next);
    write_bytes(dbt, memo);
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    Status s = t->put("NOTE", Value(std::string(c.length, 'x')));
    EXPECT_EQ(s.code(), Status::Code::kCorrupt) << s.message();
    EXPECT_NE(s.message().find(dbt), std::string::npos) << s.message();
    ASSERT_EQ(fs::file_size(dbt), memo.size());
    EXPECT_EQ(read_bytes(dbt), memo);
    EXPECT_EQ(t->get("NOTE"), Value(std::string()));  // the record still has no memo
  }
}

// Tables with one numeric field ID in areas of their own workspace, aliased A, B, C ...
class RelationCycleTest : public ::testing::Test {
 protected:
  Table& open(const std::string& alias, int area) {
    std::string path = dir.file(alias + std::to_string(area) + ".DBF");
    EXPECT_TRUE(Table::create(path, {{"ID", 'N', 5, 0}}).ok());
    ws.select(area);
    EXPECT_TRUE(ws.open(path, alias, false).ok());
    Table* t = ws.table(area);
    EXPECT_TRUE(t->append().ok());
    EXPECT_TRUE(t->put("ID", Value(1)).ok());
    EXPECT_TRUE(t->commit().ok());
    return *t;
  }

  TempDir dir;
  Workspace ws;
};

TEST_F(RelationCycleTest, ARelationBackToItsOwnChainIsRefused) {
  Table& a = open("A", 1);
  Table& b = open("B", 2);
  Table& c = open("C", 3);
  ASSERT_TRUE(a.set_relation("B", "ID").ok());
  ASSERT_TRUE(b.set_relation("C", "ID").ok());
  for (Table* closing : {&c, &b}) {
    Status s = closing->set_relation("A", "ID");
    EXPECT_EQ(s.code(), Status::Code::kInvalid) << s.message();
    EXPECT_NE(s.message().find(closing->path()), std::string::npos) << s.message();
  }
  // The refused relation is not set, the chain works.
  EXPECT_EQ(c.relation_text(), "");
  EXPECT_EQ(b.relation_alias(), "C");
  ASSERT_TRUE(c.go_to(2).ok());
  ASSERT_TRUE(a.go_top().ok());
  EXPECT_EQ(b.recno(), 1u);
  EXPECT_EQ(c.recno(), 1u);
  // A table may name itself: it never moves itself.
  EXPECT_TRUE(a.set_relation("A", "ID").ok());
  EXPECT_TRUE(a.go_top().ok());
}

TEST_F(RelationCycleTest, ATableHiddenBehindAnotherOfTheSameAliasCounts) {
  // Area 1 answers to B for now; when it closes, area 3 of the same alias takes its place, and that one
  // leads back to A.
  open("B", 1);
  Table& a = open("A", 2);
  Table& hidden = open("B", 3);
  ASSERT_TRUE(hidden.set_relation("A", "ID").ok());
  Status s = a.set_relation("B", "ID");
  EXPECT_EQ(s.code(), Status::Code::kInvalid) << s.message();
  ASSERT_TRUE(ws.close(1).ok());
  EXPECT_TRUE(a.go_top().ok());
  EXPECT_TRUE(hidden.go_top().ok());
}

}  // namespace
}  // namespace dbf
