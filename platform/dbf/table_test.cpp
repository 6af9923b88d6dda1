#include "platform/dbf/table.h"
#include "platform/dbf/test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "platform/dbf/workspace.h"
#include "register/testing/crafted_note.h"
#include "platform/xbase/date.h"

namespace dbf {
namespace {

using xbase::Value;
namespace fs = std::filesystem;

using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;

std::vector<FieldDef> article_fields() {
  return {{"LA04", 'N', 10, 0}, {"LA05", 'C', 12, 0}, {"LA06", 'C', 20, 0}, {"LA16", 'N', 8, 2},
          {"LA01", 'D', 8, 0},  {"LA27", 'L', 1, 0},  {"LA35", 'M', 10, 0}};
}

std::unique_ptr<Table> open_table(const std::string& path, bool exclusive = false) {
  std::unique_ptr<Table> t;
  Status s = Table::open(path, exclusive, t);
  EXPECT_TRUE(s.ok()) << s.message();
  return t;
}

void add_article(Table& t, int id, const std::string& code, const std::string& name, double stock) {
  ASSERT_TRUE(t.append().ok());
  ASSERT_TRUE(t.put("LA04", Value(id)).ok());
  ASSERT_TRUE(t.put("LA05", Value(code)).ok());
  ASSERT_TRUE(t.put("LA06", Value(name)).ok());
  ASSERT_TRUE(t.put("LA16", Value(stock)).ok());
  ASSERT_TRUE(t.commit().ok());
}

// Record numbers in the controlling order from the top.
std::vector<uint32_t> walk(Table& t) {
  std::vector<uint32_t> out;
  EXPECT_TRUE(t.go_top().ok());
  while (!t.eof()) {
    out.push_back(t.recno());
    EXPECT_TRUE(t.skip(1).ok());
  }
  return out;
}

TEST(DbfTable, CreatesTheStandardLayoutAndReadsValuesBack) {
  TempDir dir;
  std::string path = dir.file("LA1000.DBF");
  ASSERT_TRUE(Table::create(path, article_fields()).ok());
  std::string bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 32u + 7 * 32 + 2 + 1);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x83);  // memo field present
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8, 32 + 7 * 32 + 2);
  EXPECT_EQ(bytes[32 + 7 * 32], 0x0D);
  EXPECT_EQ(bytes.back(), 0x1A);
  EXPECT_EQ(read_bytes(dir.file("LA1000.DBT")).size(), 512u);

  auto t = open_table(path);
  EXPECT_EQ(t->alias(), "LA1000");
  EXPECT_TRUE(t->eof());
  ASSERT_TRUE(t->append().ok());
  EXPECT_TRUE(t->put("LA04", Value(4711)).ok());
  EXPECT_TRUE(t->put("LA05", Value("ABC")).ok());
  EXPECT_TRUE(t->put("LA16", Value(-3.254)).ok());
  EXPECT_TRUE(t->put("LA01", Value(xbase::Date::from_ymd(2026, 3, 9))).ok());
  EXPECT_TRUE(t->put("LA27", Value(true)).ok());
  EXPECT_TRUE(t->put("LA35", Value("Zeile 1\r\nZeile 2")).ok());
  EXPECT_FALSE(t->put("LA16", Value(123456.0)).ok());  // too wide for N(8,2)
  EXPECT_FALSE(t->put("LA04", Value("text")).ok());
  EXPECT_FALSE(t->put("XX99", Value(1)).ok());
  ASSERT_TRUE(t->close().ok());

  bytes = read_bytes(path);
  size_t rec = 32 + 7 * 32 + 2;
  EXPECT_EQ(bytes.substr(rec, 1 + 10 + 12), "       4711ABC         ");
  EXPECT_EQ(bytes.substr(rec + 1 + 10 + 12 + 20, 8 + 8 + 1 + 10), "   -3.2520260309T         1");
  EXPECT_EQ(bytes[4], 1);  // header count

  t = open_table(path);
  EXPECT_EQ(t->reccount(), 1u);
  EXPECT_EQ(t->get("LA04"), Value(4711));
  EXPECT_TRUE(t->get("la04").is_integer());
  EXPECT_EQ(t->get("LA05").as_text(), "ABC         ");
  EXPECT_DOUBLE_EQ(t->get("LA16").as_number(), -3.25);
  EXPECT_EQ(t->get("LA16").decimals(), 2);
  EXPECT_EQ(t->get("LA01").as_date(), xbase::Date::from_ymd(2026, 3, 9));
  EXPECT_TRUE(t->get("LA27").as_logical());
  EXPECT_EQ(t->get("LA35").as_text(), "Zeile 1\r\nZeile 2");
  EXPECT_TRUE(t->get("LA06").as_text() == std::string(20, ' '));
  EXPECT_TRUE(t->get("NOPE").is_nil());
  EXPECT_TRUE(t->get(2) == Value(std::string(20, ' ')));
  // Without a lock a shared table refuses changes.
  EXPECT_FALSE(t->put("LA04", Value(1)).ok());
}

TEST(DbfTable, ReadsFilesOfOtherWritersAndIgnoresTrailingBytes) {
  TempDir dir;
  std::string path = dir.file("T.DBF");
  // Header without the filler byte (length 32n + 33), year stored mod 100, no end mark, count too low.
  std::string h(32 + 32 + 1, '\0');
  h[0] = 0x03;
  h[1] = 26;
  h[2] = 1;
  h[3] = 1;
  h[4] = 1;
  h[8] = 65;
  h[10] = 4;
  std::memcpy(&h[32], "NAME", 4);
  h[32 + 11] = 'C';
  h[32 + 16] = 3;
  h[64] = 0x0D;
  write_bytes(path, h + " abc*xyz de");  // two whole records and a partial one
  auto t = open_table(path);
  EXPECT_EQ(t->reccount(), 2u);
  EXPECT_EQ(t->get("NAME").as_text(), "abc");
  ASSERT_TRUE(t->skip(1).ok());
  EXPECT_TRUE(t->eof());  // record 2 is deleted
}

TEST(DbfTable, DamagedFilesGiveErrorsNamingTheFile) {
  TempDir dir;
  std::string path = dir.file("KT2000.DBF");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  {
    auto t = open_table(path);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("KT04", Value(i)).ok());
    }
  }
  std::string good = read_bytes(path);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_version = good;
  bad_version[0] = 0x42;
  std::string bad_reclen = good;
  bad_reclen[10] = 99;
  std::string truncated = good.substr(0, good.size() - 12);
  std::string short_header = good.substr(0, 20);
  std::string no_terminator = good;
  no_terminator[32 + 11] = 'Q';
  for (const Case& c : {Case{"version", bad_version}, Case{"record length", bad_reclen}, Case{"truncated", truncated},
                        Case{"short header", short_header}, Case{"field type", no_terminator}}) {
    write_bytes(path, c.bytes);
    std::unique_ptr<Table> t;
    Status s = Table::open(path, false, t);
    EXPECT_EQ(s.code(), Status::Code::kCorrupt) << c.what;
    EXPECT_NE(s.message().find(path), std::string::npos) << s.message();
  }
  std::unique_ptr<Table> t;
  EXPECT_EQ(Table::open(dir.file("MISSING.DBF"), false, t).code(), Status::Code::kNotFound);
}

TEST(DbfTable, MemoWritesAppendNewBlocks) {
  TempDir dir;
  std::string path = dir.file("M.DBF");
  ASSERT_TRUE(Table::create(path, {{"TXT", 'M', 10, 0}}).ok());
  auto t = open_table(path);
  ASSERT_TRUE(t->append().ok());
  std::string long_text(600, 'x');
  ASSERT_TRUE(t->put("TXT", Value("kurz")).ok());
  ASSERT_TRUE(t->put("TXT", Value(long_text)).ok());
  ASSERT_TRUE(t->put("TXT", Value(std::string(510, 'y'))).ok());
  ASSERT_TRUE(t->commit().ok());
  EXPECT_EQ(t->get("TXT").as_text(), std::string(510, 'y'));
  std::string dbt = read_bytes(dir.file("M.DBT"));
  // Blocks: 1 "kurz", 2-3 the 600 bytes, 4 the 510 bytes; next free 5.
  EXPECT_EQ(static_cast<unsigned char>(dbt[0]), 5);
  EXPECT_EQ(dbt.substr(512, 6), "kurz\x1A\x1A");
  EXPECT_EQ(dbt.substr(4 * 512 + 510, 2), "\x1A\x1A");
  ASSERT_TRUE(t->put("TXT", Value("")).ok());
  EXPECT_EQ(t->get("TXT").as_text(), "");
  // The memo file's lock refused: nothing is written, the field keeps its memo, the status says why.
  ASSERT_TRUE(t->put("TXT", Value("vorher")).ok());
  ASSERT_TRUE(t->commit().ok());
  const std::string before = read_bytes(dir.file("M.DBT"));
  set_write_hook([&](FileOp op, const std::string& p, uint64_t, size_t) { return !(op == FileOp::kLock && p.find("M.DBT") != std::string::npos); });
  Status s = t->put("TXT", Value("ohne Sperre"));
  set_write_hook(nullptr);
  EXPECT_EQ(s.code(), Status::Code::kLocked) << s.message();
  EXPECT_NE(s.message().find("M.DBT"), std::string::npos) << s.message();
  EXPECT_TRUE(read_bytes(dir.file("M.DBT")) == before);
  EXPECT_EQ(t->get("TXT").as_text(), "vorher");
}

TEST(DbfTable, CreateRefusesBadLayouts) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<FieldDef> fields;
  } cases[] = {
      {"no fields", {}},
      {"empty name", {{"", 'C', 5, 0}}},
      {"long name", {{"ABCDEFGHIJK", 'C', 5, 0}}},
      {"unknown type", {{"A", 'X', 5, 0}}},
      {"zero length", {{"A", 'C', 0, 0}}},
      {"decimals too many", {{"A", 'N', 4, 3}}},
  };
  for (const auto& c : cases) {
    Status s = Table::create(dir.file("BAD.DBF"), c.fields);
    EXPECT_EQ(s.code(), Status::Code::kInvalid) << c.what;
    EXPECT_FALSE(fs::exists(dir.file("BAD.DBF"))) << c.what;
  }
  ASSERT_TRUE(Table::create(dir.file("OK.DBF"), {{"a", 'C', 1, 0}}).ok());
  EXPECT_FALSE(Table::create(dir.file("OK.DBF"), {{"a", 'C', 1, 0}}).ok());  // exists already
  auto t = open_table(dir.file("OK.DBF"));
  EXPECT_EQ(t->field(0).name, "A");
}

TEST(DbfTable, MemoPointingBeyondTheMemoFileReadsAsNil) {
  TempDir dir;
  std::string path = dir.file("M.DBF");
  ASSERT_TRUE(Table::create(path, {{"TXT", 'M', 10, 0}}).ok());
  {
    auto t = open_table(path);
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("TXT", Value("abc")).ok());
  }
  std::string bytes = read_bytes(path);
  size_t rec = 32 + 32 + 2;
  bytes.replace(rec + 1, 10, "       999");
  write_bytes(path, bytes);
  auto t = open_table(path);
  EXPECT_TRUE(t->get("TXT").is_nil());
  std::remove(dir.file("M.DBT").c_str());
  std::unique_ptr<Table> u;
  Status s = Table::open(path, false, u);
  EXPECT_EQ(s.code(), Status::Code::kNotFound);
  EXPECT_NE(s.message().find("M.DBT"), std::string::npos) << s.message();
}

// Opening reads the header and finds the memo file: a header longer than a first look at the file takes
// (200 fields), a memo file spelled in another case than the table, and one spelled as the table.
TEST(DbfTable, OpenReadsLongHeadersAndFindsTheMemoFileInAnyCase) {
  struct Case {
    const char* table;
    const char* memo_made;  // the name the memo file is given after creating
    int fields;
  };
  const Case cases[] = {
      {"W.DBF", "W.DBT", 200}, {"W.DBF", "w.dbt", 3}, {"w.dbf", "W.DBT", 200}, {"w.dbf", "w.dbt", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " with " + c.memo_made);
    TempDir dir;
    std::vector<FieldDef> fields;
    for (int i = 0; i + 1 < c.fields; ++i) fields.push_back({"F" + std::to_string(i), 'C', 3, 0});
    fields.push_back({"TXT", 'M', 10, 0});
    std::string path = dir.file(c.table);
    ASSERT_TRUE(Table::create(path, fields).ok());
    {
      auto t = open_table(path);
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put(c.fields - 2, Value("end")).ok());
      ASSERT_TRUE(t->put("TXT", Value("memo text")).ok());
    }
    for (const auto& e : fs::directory_iterator(dir.file(""))) {
      std::string name = e.path().filename().string();
      if (name != c.table) fs::rename(e.path(), dir.file(c.memo_made));
    }
    auto t = open_table(path);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->field_count(), c.fields);
    EXPECT_EQ(t->reccount(), 1u);
    EXPECT_EQ(t->get(c.fields - 2).as_text(), "end");
    EXPECT_EQ(t->get("TXT").as_text(), "memo text");
  }
}

TEST(DbfTable, ExclusiveTableWorksWithoutLocks) {
  TempDir dir;
  std::string path = dir.file("X.DBF");
  ASSERT_TRUE(Table::create(path, {{"N", 'N', 6, 0}}).ok());
  auto t = open_table(path, true);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("N", Value((i * 37) % 400)).ok());
  }
  ASSERT_TRUE(t->create_index(dir.file("X1.NTX"), "N").ok());
  ASSERT_TRUE(t->go_to(5).ok());
  EXPECT_TRUE(t->lock_record());
  ASSERT_TRUE(t->put("N", Value(-1)).ok());
  ASSERT_TRUE(t->set_order(1).ok());
  ASSERT_TRUE(t->go_top().ok());
  EXPECT_EQ(t->recno(), 5u);
  EXPECT_TRUE(t->check_index(1).ok());
  ASSERT_TRUE(t->close().ok());
  t = open_table(path);
  ASSERT_TRUE(t->add_index(dir.file("X1.NTX")).ok());
  EXPECT_TRUE(t->check_index(1).ok());
  EXPECT_EQ(t->reccount(), 400u);
}

TEST(DbfTable, NumericKeysSortNumerically) {
  struct Case {
    double v;
    int size, dec;
    const char* key;
  } cases[] = {{12.5, 8, 2, "00012.50"}, {7.1, 8, 2, "00007.10"},  {0, 8, 2, "00000.00"},
               {-0.5, 8, 2, ",,,,,.',"}, {-3.25, 8, 2, ",,,,).*'"}, {-120, 8, 2, ",,+*,.,,"},
               {99999, 5, 0, "99999"},   {-7, 5, 0, ",,,,%"},      {-14, 5, 0, ",,,+("},
               {-1234, 5, 0, ",+*)("}};
  for (const auto& c : cases) EXPECT_EQ(ntx_number_key(c.v, c.size, c.dec), c.key) << c.v;
}

class IndexedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("LA1000.DBF");
    ASSERT_TRUE(Table::create(path_, article_fields()).ok());
    t_ = open_table(path_);
    const char* names[] = {"Zucker", "\x8E" "pfel", "Apfel", "Birne", "\x99" "l", "Ofen", "apfel", "Mehl"};  // CP850 Ä, Ö
    for (int i = 0; i < 8; ++i) add_article(*t_, 100 - i, "C" + std::to_string(i), names[i], i - 3);
  }
  void index_all() {
    ASSERT_TRUE(t_->create_index(dir_.file("LA1001.NTX"), "LA06").ok());
    ASSERT_TRUE(t_->create_index(dir_.file("LA1002.NTX"), "LA04").ok());
    ASSERT_TRUE(t_->create_index(dir_.file("LA1003.NTX"), "LA16", "LA16 > 0").ok());
  }
  void check_all() {
    for (int i = 1; i <= t_->index_count(); ++i) {
      Status s = t_->check_index(i);
      EXPECT_TRUE(s.ok()) << s.message();
    }
  }
  TempDir dir_;
  std::string path_;
  std::unique_ptr<Table> t_;
};

TEST_F(IndexedTable, OrdersFollowCodePage850Collation) {
  index_all();
  ASSERT_TRUE(t_->set_order(1).ok());
  // Apfel < Birne < Mehl < Ofen < Öl < Zucker < apfel ; Ä follows A: Apfel < Äpfel < Birne
  EXPECT_EQ(walk(*t_), (std::vector<uint32_t>{3, 2, 4, 8, 6, 5, 1, 7}));
  ASSERT_TRUE(t_->set_order(2).ok());
  EXPECT_EQ(walk(*t_), (std::vector<uint32_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  ASSERT_TRUE(t_->set_order(3).ok());  // only stock > 0: records 5..8 (stock 1..4)
  EXPECT_EQ(walk(*t_), (std::vector<uint32_t>{5, 6, 7, 8}));
  check_all();
}

TEST_F(IndexedTable, SeekSkipTopBottomAndDeletedRecords) {
  index_all();
  ASSERT_TRUE(t_->set_order(1).ok());
  struct Case {
    Value value;
    SeekMode mode;
    bool soft;
    bool found;
    uint32_t recno;  // 0 = eof
  } cases[] = {
      {Value("Bir"), SeekMode::kPrefix, false, true, 4},
      {Value("Birne"), SeekMode::kExact, false, true, 4},
      {Value("Bir"), SeekMode::kExact, false, false, 0},
      {Value("Bx"), SeekMode::kPrefix, false, false, 0},
      {Value("Bx"), SeekMode::kPrefix, true, false, 8},  // soft: next key "Mehl"
      {Value("zzz"), SeekMode::kPrefix, true, false, 0},
      {Value(""), SeekMode::kPrefix, false, true, 3},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(t_->seek(c.value, c.mode, c.soft).ok());
    EXPECT_EQ(t_->found(), c.found) << c.value.debug_string();
    if (c.recno == 0) {
      EXPECT_TRUE(t_->eof()) << c.value.debug_string();
    } else {
      EXPECT_EQ(t_->recno(), c.recno) << c.value.debug_string();
    }
  }
  ASSERT_TRUE(t_->set_order(2).ok());
  EXPECT_FALSE(t_->seek(Value("x")).ok());  // a text for a numeric key
  ASSERT_TRUE(t_->seek(Value(97)).ok());
  EXPECT_TRUE(t_->found());
  EXPECT_EQ(t_->recno(), 4u);
  ASSERT_TRUE(t_->lock_record());
  ASSERT_TRUE(t_->delete_record().ok());
  ASSERT_TRUE(t_->seek(Value(97)).ok());
  EXPECT_FALSE(t_->found());
  EXPECT_EQ(walk(*t_), (std::vector<uint32_t>{8, 7, 6, 5, 3, 2, 1}));
  ASSERT_TRUE(t_->go_bottom().ok());
  EXPECT_EQ(t_->recno(), 1u);
  ASSERT_TRUE(t_->skip(-1).ok());
  EXPECT_EQ(t_->recno(), 2u);
  ASSERT_TRUE(t_->skip(-1).ok());
  EXPECT_EQ(t_->recno(), 3u);  // 4 is deleted
  ASSERT_TRUE(t_->skip(-10).ok());
  EXPECT_TRUE(t_->bof());
  EXPECT_EQ(t_->recno(), 8u);
  ASSERT_TRUE(t_->go_bottom().ok());
  ASSERT_TRUE(t_->skip(1).ok());
  EXPECT_TRUE(t_->eof());
  ASSERT_TRUE(t_->skip(-1).ok());
  EXPECT_EQ(t_->recno(), 1u);
  uint64_t n = 0;
  ASSERT_TRUE(t_->count(n).ok());
  EXPECT_EQ(n, 7u);
  ASSERT_TRUE(t_->set_order(0).ok());
  EXPECT_EQ(walk(*t_), (std::vector<uint32_t>{1, 2, 3, 5, 6, 7, 8}));
  check_all();
}

TEST_F(IndexedTable, IndexesFollowAppendsChangesAndDeletesInRandomMix) {
  index_all();
  std::mt19937 rng(7);
  for (int step = 0; step < 1500; ++step) {
    int what = rng() % 10;
    uint32_t n = t_->reccount();
    if (what < 4 || n == 0) {
      add_article(*t_, static_cast<int>(rng() % 300), "X", "N" + std::to_string(rng() % 500), static_cast<int>(rng() % 11) - 5);
    } else {
      ASSERT_TRUE(t_->go_to(1 + rng() % n).ok());
      ASSERT_TRUE(t_->lock_record());
      if (what < 9) {
        ASSERT_TRUE(t_->put("LA06", Value("N" + std::to_string(rng() % 500))).ok());
        ASSERT_TRUE(t_->put("LA16", Value(static_cast<int>(rng() % 11) - 5)).ok());
        if (what == 8) {
          ASSERT_TRUE(t_->put("LA04", Value(static_cast<int>(rng() % 300))).ok());
        }
      } else {
        ASSERT_TRUE(t_->delete_record().ok());
      }
    }
  }
  ASSERT_TRUE(t_->commit().ok());
  check_all();
  // Every order lists exactly the live records in key order; the index pages were split and freed.
  ASSERT_TRUE(t_->set_order(2).ok());
  std::vector<std::pair<int64_t, uint32_t>> want;
  ASSERT_TRUE(t_->set_order(0).ok());
  for (uint32_t r : walk(*t_)) {
    ASSERT_TRUE(t_->go_to(r).ok());
    want.push_back({t_->get("LA04").as_integer(), r});
  }
  ASSERT_TRUE(t_->set_order(2).ok());
  std::vector<int64_t> got_keys;
  for (uint32_t r : walk(*t_)) {
    ASSERT_TRUE(t_->go_to(r).ok());
    got_keys.push_back(t_->get("LA04").as_integer());
  }
  std::vector<int64_t> want_keys;
  for (auto& w : want) want_keys.push_back(w.first);
  std::sort(want_keys.begin(), want_keys.end());
  EXPECT_EQ(got_keys, want_keys);
  // Reopening reads the same files.
  ASSERT_TRUE(t_->close().ok());
  t_ = open_table(path_);
  for (const char* n : {"LA1001.NTX", "LA1002.NTX", "LA1003.NTX"}) ASSERT_TRUE(t_->add_index(dir_.file(n)).ok());
  check_all();
}

TEST(DbfIndex, DeepTreesStayConsistentUnderRandomChanges) {
  // A 200-byte key leaves 2 keys per page: every insert and delete splits, frees and re-roots pages.
  TempDir dir;
  std::string path = dir.file("W.DBF");
  ASSERT_TRUE(Table::create(path, {{"K", 'C', 200, 0}, {"N", 'N', 5, 0}}).ok());
  auto t = open_table(path);
  ASSERT_TRUE(t->create_index(dir.file("W1.NTX"), "K").ok());
  ASSERT_TRUE(t->create_index(dir.file("W2.NTX"), "N", "", false, true).ok());  // descending
  ASSERT_TRUE(t->create_index(dir.file("W3.NTX"), "N", "", true).ok());         // unique
  EXPECT_EQ(read_bytes(dir.file("W1.NTX"))[18], 2);
  std::mt19937 rng(11);
  std::map<uint32_t, std::pair<std::string, int>> live;
  for (int step = 0; step < 2500; ++step) {
    uint32_t n = t->reccount();
    int what = rng() % 8;
    std::string key = "k" + std::to_string(rng() % 400);
    int num = static_cast<int>(rng() % 200) - 100;
    if (what < 3 || n == 0) {
      ASSERT_TRUE(t->append().ok());
    } else {
      ASSERT_TRUE(t->go_to(1 + rng() % n).ok());
      if (t->deleted()) continue;
      ASSERT_TRUE(t->lock_record());
      if (what == 7) {
        ASSERT_TRUE(t->delete_record().ok());
        live.erase(t->recno());
        continue;
      }
    }
    ASSERT_TRUE(t->put("K", Value(key)).ok());
    ASSERT_TRUE(t->put("N", Value(num)).ok());
    ASSERT_TRUE(t->commit().ok());
    live[t->recno()] = {key, num};
    if (step % 500 == 499) {
      for (int i = 1; i <= 3; ++i) {
        Status s = t->check_index(i);
        ASSERT_TRUE(s.ok()) << "step " << step << ": " << s.message();
      }
    }
  }
  // Order 1 ascending by key, order 2 descending by number, order 3 one record per number.
  std::vector<std::string> want_keys;
  std::vector<int> want_nums;
  std::set<int> distinct;
  for (auto& [r, kv] : live) {
    want_keys.push_back(kv.first);
    want_nums.push_back(kv.second);
    distinct.insert(kv.second);
  }
  std::sort(want_keys.begin(), want_keys.end());
  std::sort(want_nums.rbegin(), want_nums.rend());
  std::vector<std::string> got_keys;
  ASSERT_TRUE(t->set_order(1).ok());
  for (uint32_t r : walk(*t)) {
    ASSERT_TRUE(t->go_to(r).ok());
    std::string k = t->get("K").as_text();
    got_keys.push_back(k.substr(0, k.find(' ')));
  }
  EXPECT_EQ(got_keys, want_keys);
  std::vector<int> got_nums;
  ASSERT_TRUE(t->set_order(2).ok());
  for (uint32_t r : walk(*t)) {
    ASSERT_TRUE(t->go_to(r).ok());
    got_nums.push_back(static_cast<int>(t->get("N").as_integer()));
  }
  EXPECT_EQ(got_nums, want_nums);
  ASSERT_TRUE(t->set_order(3).ok());
  EXPECT_LE(walk(*t).size(), distinct.size());
  // Backwards through the deep tree gives the same records reversed.
  ASSERT_TRUE(t->set_order(1).ok());
  std::vector<uint32_t> fwd = walk(*t), back;
  ASSERT_TRUE(t->go_bottom().ok());
  while (!t->bof()) {
    back.push_back(t->recno());
    ASSERT_TRUE(t->skip(-1).ok());
  }
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, fwd);
}

TEST_F(IndexedTable, CheckFindsAWrongEntryAndBrokenPagesNameTheFile) {
  index_all();
  ASSERT_TRUE(t_->close().ok());
  std::string ntx = dir_.file("LA1002.NTX");
  std::string bytes = read_bytes(ntx);
  std::string changed = bytes;
  // The root page (one page index) holds its first key at the first slot: change one digit.
  size_t m = static_cast<unsigned char>(bytes[18]);
  size_t first_slot = 1024 + 2 * (m + 2);
  changed[first_slot + 8 + 9] = '9';
  write_bytes(ntx, changed);
  t_ = open_table(path_);
  ASSERT_TRUE(t_->add_index(ntx).ok());
  Status s = t_->check_index(1);
  EXPECT_EQ(s.code(), Status::Code::kCorrupt);
  EXPECT_NE(s.message().find("LA1002.NTX"), std::string::npos) << s.message();
  ASSERT_TRUE(t_->close().ok());

  std::string broken = bytes;
  broken[1024] = static_cast<char>(0xFF);  // key count far above the page capacity
  write_bytes(ntx, broken);
  t_ = open_table(path_);
  ASSERT_TRUE(t_->add_index(ntx).ok());
  ASSERT_TRUE(t_->set_order(1).ok());
  s = t_->go_top();
  EXPECT_EQ(s.code(), Status::Code::kCorrupt);
  EXPECT_NE(s.message().find("LA1002.NTX"), std::string::npos) << s.message();
  s = t_->seek(Value(5));
  EXPECT_EQ(s.code(), Status::Code::kCorrupt);
  ASSERT_TRUE(t_->close().ok());

  std::string bad_header = bytes;
  bad_header[14] = 0;  // key size 0
  write_bytes(ntx, bad_header);
  t_ = open_table(path_);
  s = t_->add_index(ntx);
  EXPECT_EQ(s.code(), Status::Code::kCorrupt);
  EXPECT_NE(s.message().find("LA1002.NTX"), std::string::npos) << s.message();
  write_bytes(ntx, bytes.substr(0, 1500));  // the root page cut off
  s = t_->add_index(ntx);
  EXPECT_EQ(s.code(), Status::Code::kCorrupt);
}

// Seeks under held reader's locks: another program's index writer waits for them, and goes on as soon as
// the holder locks a record (which may mean waiting for that writer); the seeks after that see its change.
TEST_F(IndexedTable, HeldReadsMakeWritersWaitUntilTheHolderLocks) {
  index_all();
  ASSERT_TRUE(t_->unlock_all().ok());
  ASSERT_TRUE(t_->set_order(2).ok());  // LA04
  t_->hold_reads();
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::unique_ptr<Table> other;
    bool ok = Table::open(path_, false, other).ok();
    for (const char* n : {"LA1001.NTX", "LA1002.NTX", "LA1003.NTX"}) ok = ok && other->add_index(dir_.file(n)).ok();
    ok = ok && other->go_to(1).ok() && other->lock_record() && other->put("LA04", Value(500)).ok() &&
         other->commit().ok();
    [[maybe_unused]] auto w = ::write(done[1], ok ? "1" : "0", 1);
    ::_exit(ok ? 0 : 1);
  }
  ::close(done[1]);
  pollfd pfd{done[0], POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 300), 0);  // its new key waits for the held reads
  ASSERT_TRUE(t_->seek(Value(100), SeekMode::kExact).ok());
  EXPECT_TRUE(t_->found());
  EXPECT_EQ(t_->recno(), 1u);
  ASSERT_TRUE(t_->go_to(3).ok());
  ASSERT_TRUE(t_->lock_record());  // lets them go
  EXPECT_EQ(::poll(&pfd, 1, 10000), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(done[0]);
  ASSERT_TRUE(t_->seek(Value(500), SeekMode::kExact).ok());
  EXPECT_TRUE(t_->found());
  EXPECT_EQ(t_->recno(), 1u);
  ASSERT_TRUE(t_->seek(Value(100), SeekMode::kExact).ok());
  EXPECT_FALSE(t_->found());
  check_all();
}

// An index opened again in the same process takes back the inner pages it kept at its close only while
// nobody changed the file since: another program's appends, which change those pages, are seen.
TEST(DbfIndex, PagesKeptOverACloseAreTakenBackOnlyWhileTheFileIsUnchanged) {
  TempDir dir;
  const std::string path = dir.file("LA1000.DBF");
  ASSERT_TRUE(Table::create(path, article_fields()).ok());
  {
    auto t = open_table(path);
    for (int i = 1; i <= 300; ++i) add_article(*t, i * 2, "C" + std::to_string(i), "A", 1);
    ASSERT_TRUE(t->create_index(dir.file("LA1004.NTX"), "LA04").ok());
  }
  auto opened = [&] {
    auto t = open_table(path);
    EXPECT_TRUE(t->add_index(dir.file("LA1004.NTX")).ok());
    EXPECT_TRUE(t->set_order(1).ok());
    return t;
  };
  auto seek_all = [&](Table& t, bool odd_too) {
    for (int64_t key = 2; key <= 600; key += odd_too ? 1 : 2) {
      ASSERT_TRUE(t.seek(Value(key), SeekMode::kExact).ok());
      ASSERT_TRUE(t.found()) << key;
      EXPECT_EQ(t.get("LA04"), Value(key));
    }
  };
  // Old enough that any later write moves the file's time on: its pages are kept at each close.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  seek_all(*opened(), false);
  seek_all(*opened(), false);  // with the pages kept
  // Another program adds a key between every two, which changes the inner pages in place.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto t = opened();
    for (int i = 1; i < 300; ++i) add_article(*t, i * 2 + 1, "D" + std::to_string(i), "B", 1);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto t = opened();
  seek_all(*t, true);
  EXPECT_TRUE(t->check_index(1).ok());
}
// Writes `data` over the file at `path` from its start, as a copy that keeps the file (and its inode) does.
void write_over(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size())) << path;
  ::close(fd);
}

// Sets the modification time of `path` back to what `before` says, as a copy or restore that keeps times does.
void set_time_back(const std::string& path, const struct stat& before) {
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// An index whose file was replaced by another one of the same size, header and modification time (a copy
// that keeps times, a restore, an archive unpacked over it; the file system may even hand out the old inode
// number again) is read afresh at its next open: the pages it kept at its close are of the file before. Ways
// it is replaced: written over in place; moved away, written over and moved back (the same inode under the
// same name, as a reused inode number gives); another process writing over it through its own open; written
// over in place within the same step of a file system whose times advance in coarse steps (whole seconds;
// here a step the store is given, long enough that the whole case lies within one), which keeps the times
// as they were without anyone setting them back.
TEST(DbfIndex, KeptPagesAreNotTakenBackForAFileReplacedWithTheSameSizeHeaderAndTime) {
  // Two tables of 300 records each whose keys differ (2..600 and 10002..10600): their index files have the
  // same size, header bytes and tree shape.
  auto make = [](const std::string& folder, int64_t base) {
    fs::create_directories(folder);
    ASSERT_TRUE(Table::create(folder + "/LA1000.DBF", article_fields()).ok());
    auto t = open_table(folder + "/LA1000.DBF");
    for (int i = 1; i <= 300; ++i) add_article(*t, static_cast<int>(base + i * 2), "C" + std::to_string(i), "A", 1);
    ASSERT_TRUE(t->create_index(folder + "/LA1004.NTX", "LA04").ok());
  };
  enum class Way { kInPlace, kMovedBack, kOtherProcess, kSameStep };
  struct Restore {
    ~Restore() { set_file_time_step(0); }
  } restore;
  for (Way way : {Way::kInPlace, Way::kMovedBack, Way::kOtherProcess, Way::kSameStep}) {
    SCOPED_TRACE(way == Way::kInPlace     ? "in place"
                 : way == Way::kMovedBack ? "moved back"
                 : way == Way::kOtherProcess ? "other process"
                                             : "in place within the same step of coarse file times");
    set_file_time_step(way == Way::kSameStep ? int64_t{3600} * 1'000'000'000 : 0);
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    make(a, 0);
    make(b, 10000);
    if (HasFatalFailure()) return;
    const std::string ntx = a + "/LA1004.NTX", dbf = a + "/LA1000.DBF";
    const std::string other_ntx = read_bytes(b + "/LA1004.NTX"), other_dbf = read_bytes(b + "/LA1000.DBF");
    ASSERT_EQ(other_ntx.size(), read_bytes(ntx).size());
    ASSERT_TRUE(other_ntx.substr(0, 1024) == read_bytes(ntx).substr(0, 1024));
    auto opened = [&] {
      auto t = open_table(dbf);
      EXPECT_TRUE(t->add_index(ntx).ok());
      EXPECT_TRUE(t->set_order(1).ok());
      return t;
    };
    // Old enough that any later write moves the file's times on: the pages are kept at the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    {
      auto t = opened();
      for (int64_t key = 2; key <= 600; key += 2) {
        ASSERT_TRUE(t->seek(Value(key), SeekMode::kExact).ok());
        ASSERT_TRUE(t->found()) << key;
      }
    }
    struct stat ntx_before, dbf_before;
    ASSERT_EQ(::stat(ntx.c_str(), &ntx_before), 0);
    ASSERT_EQ(::stat(dbf.c_str(), &dbf_before), 0);
    if (way == Way::kOtherProcess) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        File f, g;
        if (!f.open(ntx).ok() || !f.write(0, other_ntx.data(), other_ntx.size()).ok()) ::_exit(2);
        if (!g.open(dbf).ok() || !g.write(0, other_dbf.data(), other_dbf.size()).ok()) ::_exit(3);
        struct timespec nt[2] = {ntx_before.st_atim, ntx_before.st_mtim}, dt[2] = {dbf_before.st_atim, dbf_before.st_mtim};
        if (::utimensat(AT_FDCWD, ntx.c_str(), nt, 0) != 0 || ::utimensat(AT_FDCWD, dbf.c_str(), dt, 0) != 0) ::_exit(4);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      if (way == Way::kMovedBack) fs::rename(ntx, ntx + ".away");
      write_over(way == Way::kMovedBack ? ntx + ".away" : ntx, other_ntx);
      if (way == Way::kMovedBack) fs::rename(ntx + ".away", ntx);
      write_over(dbf, other_dbf);
      if (way != Way::kSameStep) {
        set_time_back(ntx, ntx_before);
        set_time_back(dbf, dbf_before);
      }
    }
    struct stat ntx_after;
    ASSERT_EQ(::stat(ntx.c_str(), &ntx_after), 0);
    ASSERT_EQ(ntx_after.st_size, ntx_before.st_size);
    ASSERT_EQ(ntx_after.st_ino, ntx_before.st_ino);
    if (way != Way::kSameStep) {
      ASSERT_EQ(ntx_after.st_mtim.tv_sec, ntx_before.st_mtim.tv_sec);
      ASSERT_EQ(ntx_after.st_mtim.tv_nsec, ntx_before.st_mtim.tv_nsec);
    }
    ASSERT_TRUE(read_bytes(ntx) == other_ntx);
    std::vector<std::string> logged;
    set_repair_log([&](const std::string& text) { logged.push_back(text); });
    {
      auto t = opened();
      std::vector<int64_t> missed;
      for (int64_t key = 10002; key <= 10600; key += 2) {
        ASSERT_TRUE(t->seek(Value(key), SeekMode::kExact).ok());
        if (!t->found() || t->get("LA04") != Value(key)) missed.push_back(key);
      }
      EXPECT_TRUE(missed.empty()) << missed.size() << " keys missed, the first " << missed.front();
      EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
    }
    set_repair_log(nullptr);
    EXPECT_TRUE(read_bytes(ntx) == other_ntx) << "the index was written";
    EXPECT_TRUE(logged.empty()) << logged.front();
  }
}

// The step of a file's times is seen from the times themselves: both in whole seconds (ext3, ext4 with
// small inodes, many network mounts), both in even seconds (FAT), or finer; a step given to the store is
// the least it assumes.
TEST(DbfIndex, TheStepOfFileTimesIsSeenFromTheTimes) {
  constexpr int64_t s = 1'000'000'000;
  struct Case {
    int64_t mtime, ctime, given, step;
  };
  for (const Case& c : {Case{1765000001 * s, 1765000003 * s, 0, s}, Case{1765000002 * s, 1765000004 * s, 0, 2 * s},
                        Case{1765000001 * s, 1765000003 * s + 417, 0, 0}, Case{1765000002 * s + 5, 1765000004 * s, 0, 0},
                        Case{1765000001 * s + 5, 1765000003 * s + 417, s, s},
                        Case{1765000002 * s, 1765000004 * s, s / 2, 2 * s}}) {
    FileStamp st;
    st.mtime_ns = c.mtime;
    st.ctime_ns = c.ctime;
    set_file_time_step(c.given);
    EXPECT_EQ(file_time_step_ns(st), c.step) << c.mtime << " " << c.ctime << " given " << c.given;
  }
  set_file_time_step(0);
}

TEST_F(IndexedTable, SkipAfterAKeyChangeMovesOnFromTheNewPlace) {
  index_all();
  ASSERT_TRUE(t_->set_order(2).ok());  // LA04: records 8, 7, ..., 1 (ids 93 .. 100)
  ASSERT_TRUE(t_->go_top().ok());
  ASSERT_EQ(t_->recno(), 8u);
  ASSERT_TRUE(t_->lock_record());
  ASSERT_TRUE(t_->put("LA04", Value(98)).ok());  // now after record 3 (also id 98), before record 2 (99)
  ASSERT_TRUE(t_->skip(1).ok());
  EXPECT_FALSE(t_->eof());
  EXPECT_EQ(t_->recno(), 2u);
  check_all();
}

// A move that leaves the record unread (a table put back where it stood) reads it at its first use: every
// use after it sees what a move that reads at once shows, whatever record the buffer held before.
TEST_F(IndexedTable, AMoveLeavingTheRecordUnreadReadsItAtItsFirstUse) {
  index_all();
  ASSERT_TRUE(t_->go_to(6).ok());
  ASSERT_TRUE(t_->lock_record());
  ASSERT_TRUE(t_->delete_record().ok());  // Öl
  ASSERT_TRUE(t_->unlock_all().ok());
  struct Case {
    const char* what;
    std::function<std::string(Table&)> use;
    bool locked_before = false;  // the record's lock is taken before the moves and kept through them
  } cases[] = {
      {"get", [](Table& t) { return t.get("LA06").as_text() + t.get(3).debug_string(); }},
      {"raw", [](Table& t) { return std::string(t.raw(1)); }},
      {"deleted", [](Table& t) { return std::string(t.deleted() ? "deleted" : "live"); }},
      {"eval", [](Table& t) {
         Value v;
         EXPECT_TRUE(t.eval("LA05 + STR(LA04, 4)", v).ok());
         return v.as_text();
       }},
      {"skip in key order", [](Table& t) {
         EXPECT_TRUE(t.skip(1).ok());
         std::string where = std::to_string(t.recno());
         EXPECT_TRUE(t.skip(-2).ok());
         return where + "," + std::to_string(t.recno());
       }},
      {"change and commit", [](Table& t) {
         EXPECT_TRUE(t.lock_record());
         EXPECT_TRUE(t.put("LA16", Value(t.get("LA16").as_number() + 1)).ok());
         EXPECT_TRUE(t.put("LA06", Value("Quark " + t.get("LA05").as_text())).ok());
         EXPECT_TRUE(t.unlock_all().ok());
         return std::to_string(t.recno()) + read_bytes(t.path());
       }},
      {"delete", [](Table& t) {
         EXPECT_TRUE(t.lock_record());
         EXPECT_TRUE(t.delete_record().ok());
         EXPECT_TRUE(t.unlock_all().ok());
         return read_bytes(t.path());
       }},
      {"change under a lock held from before", [](Table& t) {
         EXPECT_TRUE(t.put("LA16", Value(7.5)).ok());
         EXPECT_TRUE(t.unlock_all().ok());
         return read_bytes(t.path());
       }, true},
      {"delete under a lock held from before", [](Table& t) {
         EXPECT_TRUE(t.delete_record().ok());
         EXPECT_TRUE(t.unlock_all().ok());
         return read_bytes(t.path());
       }, true},
  };
  const std::string table_before = read_bytes(path_);
  std::vector<std::string> index_before;
  for (int i = 1; i <= 3; ++i) index_before.push_back(read_bytes(t_->index(i).path()));
  auto put_back = [&] {
    ASSERT_TRUE(t_->close().ok());
    write_bytes(path_, table_before);
    for (int i = 0; i < 3; ++i) write_bytes(dir_.file("LA100" + std::to_string(i + 1) + ".NTX"), index_before[i]);
    t_ = open_table(path_);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(t_->add_index(dir_.file("LA100" + std::to_string(i) + ".NTX")).ok());
    ASSERT_TRUE(t_->set_order(1).ok());
  };
  for (const Case& c : cases) {
    for (uint32_t r : {3u, 6u, 8u}) {
      for (uint32_t before : {1u, 5u}) {
        std::string at_once, later;
        for (bool read_now : {true, false}) {
          put_back();
          if (c.locked_before) {
            ASSERT_TRUE(t_->go_to(r).ok());
            ASSERT_TRUE(t_->add_record_lock());
          }
          ASSERT_TRUE(t_->go_to(before).ok());
          ASSERT_TRUE(t_->go_to(r, read_now).ok());
          EXPECT_EQ(t_->recno(), r);
          (read_now ? at_once : later) = c.use(*t_);
          check_all();
        }
        EXPECT_EQ(later, at_once) << c.what << " on record " << r << " after record " << before;
      }
    }
  }

  // Followed through a relation: the child is sought with the record's own value.
  put_back();
  Workspace ws;
  const std::string bc = dir_.file("BC1000.DBF");
  ASSERT_TRUE(Table::create(bc, {{"BC04", 'N', 10, 0}}).ok());
  ASSERT_TRUE(t_->close().ok());
  t_.reset();
  ws.select(1);
  ASSERT_TRUE(ws.open(bc, "", false).ok());
  Table* b = ws.current();
  for (int id : {97, 94}) {
    ASSERT_TRUE(b->append().ok());
    ASSERT_TRUE(b->put("BC04", Value(id)).ok());
  }
  ws.select(2);
  ASSERT_TRUE(ws.open(path_, "", false).ok());
  Table* a = ws.find("la1000");
  ASSERT_TRUE(a->add_index(dir_.file("LA1002.NTX")).ok());
  ASSERT_TRUE(a->set_order(1).ok());
  ASSERT_TRUE(ws.select("BC1000"));
  ASSERT_TRUE(b->set_relation("LA1000", "BC04").ok());
  ASSERT_TRUE(b->go_to(1).ok());
  EXPECT_EQ(a->recno(), 4u);
  ASSERT_TRUE(b->go_to(2, false).ok());
  EXPECT_EQ(a->recno(), 7u);
  EXPECT_EQ(a->get("LA06").as_text().substr(0, 5), "apfel");
}

TEST_F(IndexedTable, HeaderHoldsKeyAndConditionTexts) {
  index_all();
  std::string h = read_bytes(dir_.file("LA1003.NTX"));
  EXPECT_EQ(h[0], 7);  // FOR condition present
  EXPECT_EQ(h[2], 1);  // change counter starts at 1
  EXPECT_EQ(std::string(h.data() + 22), "LA16");
  EXPECT_EQ(std::string(h.data() + 282), "LA16 > 0");
  EXPECT_EQ(h[14], 8);   // key size = field width
  EXPECT_EQ(h[16], 2);   // decimals
  EXPECT_EQ(h[18], 54);  // keys per page for K = 8
  ASSERT_TRUE(t_->go_to(1).ok());
  ASSERT_TRUE(t_->lock_record());
  ASSERT_TRUE(t_->put("LA16", Value(50)).ok());
  ASSERT_TRUE(t_->commit().ok());
  h = read_bytes(dir_.file("LA1003.NTX"));
  EXPECT_EQ(h[2], 2);  // one change
  EXPECT_EQ(read_bytes(dir_.file("LA1001.NTX"))[2], 1);  // key LA06 did not change
}

// A search over a whole order of several index levels finds what the cursor walk finds, in the same
// order: for an index built in one go (its pages lie one after another) and for one grown by inserts in
// a scattered order (split pages anywhere in the file); deleted and filtered records are left out. A
// damaged page gives an error naming the file, not a wrong answer.
TEST(DbfWildcard, CollectingOverAWholeMultiLevelOrderMatchesTheCursorWalk) {
  TempDir dir;
  const std::string path = dir.file("LA1000.DBF");
  ASSERT_TRUE(Table::create(path, article_fields()).ok());
  auto t = open_table(path);
  ASSERT_TRUE(t->create_index(dir.file("GROWN.NTX"), "LA06").ok());  // grows with every append
  std::mt19937 rng(5);
  const char* words[] = {"apfel", "birne", "pflaume", "kirsche", "quitte"};
  for (int i = 0; i < 3000; ++i) {
    std::string name = std::string(words[rng() % 5]) + " " + std::to_string(rng() % 100000);
    add_article(*t, i + 1, "C" + std::to_string(i), name, 1);
  }
  for (uint32_t r : {7u, 1500u, 2999u}) {
    ASSERT_TRUE(t->go_to(r).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->delete_record().ok());
  }
  ASSERT_TRUE(t->unlock_all().ok());
  ASSERT_TRUE(t->create_index(dir.file("BUILT.NTX"), "LA06").ok());
  ASSERT_GT(std::filesystem::file_size(dir.file("BUILT.NTX")), 40u * 1024);  // more than one level

  for (int order : {1, 2}) {
    ASSERT_TRUE(t->set_order(order).ok());
    for (bool filtered : {false, true}) {
      if (filtered) {
        std::vector<uint32_t> some;
        for (uint32_t r = 1; r <= 3000; r += 3) some.push_back(r);
        ASSERT_TRUE(t->set_record_filter(some).ok());
      } else {
        t->clear_record_filter();
      }
      std::vector<uint32_t> all, pflaume;
      for (uint32_t r : walk(*t)) {
        all.push_back(r);
        if (t->go_to(r).ok() && t->get("LA06").as_text().find("pflaume") != std::string::npos) pflaume.push_back(r);
      }
      std::vector<uint32_t> hits;
      ASSERT_TRUE(t->wild_collect("*", hits).ok());
      EXPECT_EQ(hits, all) << "order " << order << (filtered ? " filtered" : "");
      ASSERT_TRUE(t->wild_collect("*flaum", hits).ok());
      EXPECT_EQ(hits, pflaume) << "order " << order << (filtered ? " filtered" : "");
      EXPECT_GT(pflaume.size(), 50u);
      // Collected a few at a time, the search goes on where it stopped and gives the same list.
      for (size_t step : {size_t{1}, size_t{7}, size_t{500}}) {
        Table::WildScan scan;
        scan.pattern = "*flaum";
        std::vector<uint32_t> pieces;
        while (!scan.done) {
          const size_t before = pieces.size();
          ASSERT_TRUE(t->wild_collect_more(scan, pieces, step).ok());
          ASSERT_TRUE(scan.done || pieces.size() == before + step);
        }
        EXPECT_EQ(pieces, pflaume) << "order " << order << " step " << step;
      }
    }
  }
  t->clear_record_filter();
  t.reset();

  // A page in the middle of the built index overwritten with zeros.
  const std::string built = dir.file("BUILT.NTX");
  {
    std::fstream f(built, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4 * 1024);
    const std::string zeros(1024, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  t = open_table(path);
  ASSERT_TRUE(t->add_index(built).ok());
  ASSERT_TRUE(t->set_order(1).ok());
  std::vector<uint32_t> hits;
  Status damaged = t->wild_collect("*", hits);
  EXPECT_EQ(damaged.code(), Status::Code::kCorrupt) << damaged.message();
  EXPECT_NE(damaged.message().find("BUILT.NTX"), std::string::npos) << damaged.message();
}

// A search collected a few hits at a time while another program adds records between the calls (pages
// split, entries move): every hit from before is listed once, in key order, a new hit after the place
// where the search stopped is listed, one before it is not. Many equal keys across pages are each listed
// once.
TEST(DbfWildcard, CollectingOnWhereItStoppedListsEveryHitOnceWhileOthersWrite) {
  TempDir dir;
  const std::string path = dir.file("LA1000.DBF");
  ASSERT_TRUE(Table::create(path, article_fields()).ok());
  auto t = open_table(path);
  ASSERT_TRUE(t->create_index(dir.file("NAME.NTX"), "LA06").ok());
  // 900 articles "apfel 000" .. "apfel 299", three of each name, and 300 "birne ...".
  int id = 0;
  for (int n = 0; n < 300; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d", n);
    for (int k = 0; k < 3; ++k) add_article(*t, ++id, "A", std::string("apfel ") + name, 1);
    add_article(*t, ++id, "B", std::string("birne ") + name, 1);
  }
  ASSERT_TRUE(t->unlock_all().ok());
  ASSERT_TRUE(t->set_order(1).ok());
  std::vector<uint32_t> before;
  ASSERT_TRUE(t->wild_collect("*pfel", before).ok());
  ASSERT_EQ(before.size(), 900u);

  auto other = open_table(path);
  ASSERT_TRUE(other->add_index(dir.file("NAME.NTX")).ok());
  Table::WildScan scan;
  scan.pattern = "*pfel";
  std::vector<uint32_t> got;
  ASSERT_TRUE(t->wild_collect_more(scan, got, 451).ok());  // stops inside the three "apfel 150"
  ASSERT_EQ(got.size(), 451u);
  // Another program adds a fourth "apfel 150", one before the place and many after it, splitting pages.
  add_article(*other, ++id, "N", "apfel 150", 1);
  const uint32_t equal = static_cast<uint32_t>(id);
  add_article(*other, ++id, "N", "apfel 010", 1);
  const uint32_t earlier = static_cast<uint32_t>(id);
  std::vector<uint32_t> later;
  for (int n = 0; n < 200; ++n) {
    add_article(*other, ++id, "N", "apfel 2" + std::to_string(10 + n % 80) + "x", 1);
    later.push_back(static_cast<uint32_t>(id));
  }
  ASSERT_TRUE(other->unlock_all().ok());
  while (!scan.done) ASSERT_TRUE(t->wild_collect_more(scan, got, 13).ok());

  std::vector<uint32_t> now;
  ASSERT_TRUE(t->wild_collect("*pfel", now).ok());
  std::vector<uint32_t> expected;  // the list as it stands now, without the one added before the place
  for (uint32_t r : now) {
    if (r != earlier) expected.push_back(r);
  }
  EXPECT_EQ(got, expected);
  EXPECT_NE(std::find(got.begin(), got.end(), equal), got.end());
  for (uint32_t r : before) EXPECT_EQ(std::count(got.begin(), got.end(), r), 1) << r;
  EXPECT_EQ(got.size(), 900u + 1 + later.size());
}

// Many articles of one name fill whole parts of the index between equal keys; the search passes over
// those whose name does not match without reading them and still lists exactly what the walk finds, in
// one go and a few at a time.
TEST(DbfWildcard, PartsOfTheOrderHoldingOnlyOneKeyAreListedAsTheWalkFindsThem) {
  TempDir dir;
  const std::string path = dir.file("LA1000.DBF");
  ASSERT_TRUE(Table::create(path, article_fields()).ok());
  auto t = open_table(path);
  ASSERT_TRUE(t->create_index(dir.file("NAME.NTX"), "LA06").ok());
  const char* names[] = {"apfel", "birne", "zapfen", "apfelmus", "birnen"};
  const int copies[] = {700, 900, 2, 300, 1};
  std::mt19937 rng(3);
  std::vector<int> left(std::begin(copies), std::end(copies));
  for (int id = 1; std::any_of(left.begin(), left.end(), [](int n) { return n > 0; }); ++id) {
    int k = static_cast<int>(rng() % 5);
    while (left[k] == 0) k = (k + 1) % 5;
    --left[k];
    add_article(*t, id, "C", names[k], 1);
  }
  ASSERT_TRUE(t->unlock_all().ok());
  ASSERT_TRUE(t->set_order(1).ok());
  for (const char* pattern : {"*pfe", "*irn", "*ne", "*", "*mus", "*q", "b?rn"}) {
    std::vector<uint32_t> expected;
    for (uint32_t r : walk(*t)) {
      ASSERT_TRUE(t->go_to(r).ok());
      std::string name = t->get("LA06").as_text();
      while (!name.empty() && name.back() == ' ') name.pop_back();
      const std::string p = pattern;
      const bool hit = p == "b?rn" ? name.rfind("birn", 0) == 0 : name.find(p.substr(1)) != std::string::npos;
      if (hit) expected.push_back(r);
    }
    std::vector<uint32_t> hits;
    ASSERT_TRUE(t->wild_collect(pattern, hits).ok());
    EXPECT_EQ(hits, expected) << pattern;
    Table::WildScan scan;
    scan.pattern = pattern;
    std::vector<uint32_t> pieces;
    while (!scan.done) ASSERT_TRUE(t->wild_collect_more(scan, pieces, 2).ok());
    EXPECT_EQ(pieces, expected) << pattern << " two at a time";
  }
}

TEST_F(IndexedTable, WildcardSeekFilterAndRelation) {
  index_all();
  ASSERT_TRUE(t_->set_order(1).ok());
  std::vector<uint32_t> hits;
  ASSERT_TRUE(t_->wild_collect("*pfel", hits).ok());
  EXPECT_EQ(hits, (std::vector<uint32_t>{3, 2, 7}));  // Apfel, Äpfel, apfel
  ASSERT_TRUE(t_->wild_collect("?e", hits).ok());
  EXPECT_EQ(hits, (std::vector<uint32_t>{8}));
  ASSERT_TRUE(t_->wild_seek("*e", true).ok());
  EXPECT_TRUE(t_->found());
  EXPECT_EQ(t_->recno(), 3u);  // Apfel
  ASSERT_TRUE(t_->wild_seek("*e", false).ok());
  EXPECT_EQ(t_->recno(), 2u);  // Äpfel
  ASSERT_TRUE(t_->wild_seek("*qq", false).ok());
  EXPECT_FALSE(t_->found());
  EXPECT_TRUE(t_->eof());

  t_->set_record_filter({3, 7, 8});
  EXPECT_EQ(walk(*t_), (std::vector<uint32_t>{3, 8, 7}));
  ASSERT_TRUE(t_->seek(Value("Birne")).ok());
  EXPECT_FALSE(t_->found());
  t_->clear_record_filter();
  EXPECT_EQ(walk(*t_).size(), 8u);
  ASSERT_TRUE(t_->set_order(1).ok());
  // A deleted record keeps its entry: listed only when the caller reads the flags itself.
  ASSERT_TRUE(t_->go_to(2).ok());
  ASSERT_TRUE(t_->lock_record());
  ASSERT_TRUE(t_->delete_record().ok());
  ASSERT_TRUE(t_->unlock_all().ok());
  ASSERT_TRUE(t_->wild_collect("*pfel", hits).ok());
  EXPECT_EQ(hits, (std::vector<uint32_t>{3, 7}));
  ASSERT_TRUE(t_->wild_collect("*pfel", hits, true).ok());
  EXPECT_EQ(hits, (std::vector<uint32_t>{3, 2, 7}));
  t_->set_record_filter({2, 7});
  ASSERT_TRUE(t_->wild_collect("*pfel", hits, true).ok());
  EXPECT_EQ(hits, (std::vector<uint32_t>{2, 7}));
  t_->clear_record_filter();

  // Relation: barcodes point at articles by id.
  Workspace ws;
  std::string bc = dir_.file("BC1000.DBF");
  ASSERT_TRUE(Table::create(bc, {{"BC04", 'N', 10, 0}, {"BC05", 'C', 13, 0}}).ok());
  ASSERT_TRUE(t_->close().ok());
  t_.reset();
  ws.select(1);
  ASSERT_TRUE(ws.open(bc, "", false).ok());
  Table* b = ws.current();
  ASSERT_TRUE(b->append().ok());
  ASSERT_TRUE(b->put("BC04", Value(97)).ok());
  ASSERT_TRUE(b->append().ok());
  ASSERT_TRUE(b->put("BC04", Value(5)).ok());
  ws.select(ws.first_free());
  EXPECT_EQ(ws.selected(), 2);
  ASSERT_TRUE(ws.open(path_, "", false).ok());
  Table* a = ws.find("la1000");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->add_index(dir_.file("LA1002.NTX")).ok());
  ASSERT_TRUE(a->set_order(1).ok());
  ASSERT_TRUE(ws.select("BC1000"));
  ASSERT_TRUE(b->set_relation("LA1000", "BC04").ok());
  EXPECT_EQ(b->relation_text(), "BC04");
  ASSERT_TRUE(b->go_top().ok());
  EXPECT_EQ(a->recno(), 4u);
  EXPECT_EQ(a->get("LA06").as_text().substr(0, 5), "Birne");
  Value v;
  ASSERT_TRUE(b->eval("LA1000->LA05", v).ok());
  EXPECT_EQ(v.as_text().substr(0, 2), "C3");
  ASSERT_TRUE(b->skip(1).ok());
  EXPECT_TRUE(a->eof());  // article 5 does not exist
  b->clear_relations();
  EXPECT_EQ(b->relation_text(), "");
}

// Several records locked through one open: each added lock keeps the others, a refused one leaves them,
// a plain record lock or unlock_all releases them together; a locked record is read again from the file.
TEST(DbfLocks, AddedRecordLocksAreHeldTogether) {
  TempDir dir;
  std::string path = dir.file("KT1000.DBF");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto a = open_table(path);
  auto b = open_table(path);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(a->append().ok());
    ASSERT_TRUE(a->put("KT04", Value(i)).ok());
  }
  ASSERT_TRUE(a->unlock_all().ok());
  ASSERT_TRUE(b->go_to(3).ok());
  ASSERT_TRUE(b->lock_record());
  for (uint32_t r : {1u, 2u}) {
    ASSERT_TRUE(a->go_to(r).ok());
    EXPECT_TRUE(a->add_record_lock()) << r;
  }
  ASSERT_TRUE(a->go_to(3).ok());
  Status why;
  EXPECT_FALSE(a->add_record_lock(&why));
  EXPECT_EQ(why.code(), Status::Code::kLocked);
  EXPECT_TRUE(a->is_record_locked(1) && a->is_record_locked(2));
  // Both stay a's: b cannot take them; a writes each.
  for (uint32_t r : {1u, 2u}) {
    ASSERT_TRUE(b->go_to(r).ok());
    EXPECT_FALSE(b->lock_record()) << r;
    ASSERT_TRUE(a->go_to(r).ok());
    EXPECT_TRUE(a->put("KT04", Value(int64_t{10 + r})).ok()) << r;
  }
  ASSERT_TRUE(a->go_to(1).ok());
  EXPECT_TRUE(a->add_record_lock());  // held already: kept, the record read again
  EXPECT_EQ(a->get("KT04"), Value(11));
  ASSERT_TRUE(a->unlock_all().ok());
  for (uint32_t r : {1u, 2u}) {
    ASSERT_TRUE(b->go_to(r).ok());
    EXPECT_TRUE(b->lock_record()) << r;
    EXPECT_EQ(b->get("KT04"), Value(int64_t{10 + r}));
  }
  // A plain record lock releases the added ones.
  ASSERT_TRUE(b->unlock_all().ok());
  ASSERT_TRUE(a->go_to(1).ok());
  ASSERT_TRUE(a->add_record_lock());
  ASSERT_TRUE(a->go_to(2).ok());
  ASSERT_TRUE(a->add_record_lock());
  ASSERT_TRUE(a->go_to(3).ok());
  ASSERT_TRUE(a->lock_record());
  EXPECT_FALSE(a->is_record_locked(1) || a->is_record_locked(2));
}

// A move back to a record this table holds locked takes it as read under the lock or written since: nobody
// who keeps to the locks changes it meanwhile. Once the lock is gone every move reads the file again.
TEST(DbfLocks, AMoveBackToAHeldRecordTakesItAsReadUnderTheLock) {
  TempDir dir;
  std::string path = dir.file("KT1000.DBF");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto a = open_table(path);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(a->append().ok());
    ASSERT_TRUE(a->put("KT04", Value(i)).ok());
  }
  ASSERT_TRUE(a->unlock_all().ok());
  // The field's bytes of record r written straight into the file, as by a program that ignores the locks.
  const std::string bytes = read_bytes(path);
  const size_t header = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
  const size_t record = static_cast<unsigned char>(bytes[10]) | static_cast<unsigned char>(bytes[11]) << 8;
  auto poke = [&](uint32_t r, int64_t v) {
    char field[8];
    std::snprintf(field, sizeof field, "%7lld", static_cast<long long>(v));
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(header + (r - 1) * record + 1));
    f.write(field, 7);
  };
  ASSERT_TRUE(a->go_to(1).ok());
  ASSERT_TRUE(a->add_record_lock());
  poke(1, 5);
  ASSERT_TRUE(a->go_to(2).ok());
  ASSERT_TRUE(a->go_to(1).ok());
  EXPECT_EQ(a->get("KT04"), Value(1));  // as read under the lock
  ASSERT_TRUE(a->put("KT04", Value(11)).ok());
  ASSERT_TRUE(a->go_to(2).ok());  // commits 11
  poke(1, 6);
  ASSERT_TRUE(a->go_to(1).ok());
  EXPECT_EQ(a->get("KT04"), Value(11));  // as written under the lock
  ASSERT_TRUE(a->unlock_all().ok());
  ASSERT_TRUE(a->go_to(1).ok());
  EXPECT_EQ(a->get("KT04"), Value(6));  // the lock is gone: the file's
  // A lock taken again reads the record again; a plain lock of another record lets it go.
  ASSERT_TRUE(a->add_record_lock());
  poke(1, 7);
  ASSERT_TRUE(a->go_to(2).ok());
  ASSERT_TRUE(a->lock_record());
  ASSERT_TRUE(a->go_to(1).ok());
  EXPECT_EQ(a->get("KT04"), Value(7));
}

TEST(DbfLocks, RecordFileAndOpenLocksBetweenTwoOpens) {
  TempDir dir;
  std::string path = dir.file("KT1000.DBF");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto a = open_table(path);
  auto b = open_table(path);
  ASSERT_TRUE(a->append().ok());  // record 1, left locked
  ASSERT_TRUE(a->put("KT04", Value(1)).ok());
  ASSERT_TRUE(a->append().ok());  // record 2; record 1 released
  ASSERT_TRUE(a->commit().ok());
  ASSERT_TRUE(b->go_to(1).ok());
  EXPECT_TRUE(b->lock_record());
  ASSERT_TRUE(b->go_to(2).ok());
  EXPECT_FALSE(b->lock_record());  // held by a; b's lock on 1 was released by the attempt
  ASSERT_TRUE(a->go_to(1).ok());
  EXPECT_TRUE(a->lock_record());  // releases a's lock on 2
  ASSERT_TRUE(b->go_to(2).ok());
  EXPECT_TRUE(b->lock_record());
  EXPECT_FALSE(a->lock_file());  // b holds record 2
  b->unlock_all();
  EXPECT_TRUE(a->lock_file());
  EXPECT_FALSE(b->lock_record());
  // A record changed by one open is seen by the other after it locks.
  ASSERT_TRUE(a->go_to(2).ok());
  ASSERT_TRUE(a->put("KT04", Value(22)).ok());
  ASSERT_TRUE(a->close().ok());
  ASSERT_TRUE(b->go_to(2).ok());
  EXPECT_EQ(b->get("KT04"), Value(22));
  // Exclusive open fails while a shared one exists, and the other way round.
  std::unique_ptr<Table> c;
  EXPECT_EQ(Table::open(path, true, c).code(), Status::Code::kLocked);
  b.reset();
  ASSERT_TRUE(Table::open(path, true, c).ok());
  EXPECT_EQ(Table::open(path, false, b).code(), Status::Code::kLocked);
}

TEST(DbfLocks, AnotherWritersIndexChangeIsSeen) {
  TempDir dir;
  std::string path = dir.file("KT2000.DBF");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto a = open_table(path);
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(a->append().ok());
    ASSERT_TRUE(a->put("KT04", Value(i)).ok());
  }
  ASSERT_TRUE(a->create_index(dir.file("KT2001.NTX"), "KT04").ok());
  ASSERT_TRUE(a->set_order(1).ok());
  auto b = open_table(path);
  ASSERT_TRUE(b->add_index(dir.file("KT2001.NTX")).ok());
  ASSERT_TRUE(b->set_order(1).ok());
  ASSERT_TRUE(b->seek(Value(150)).ok());
  EXPECT_TRUE(b->found());
  // a changes the key and appends; b's cached pages are stale and must be dropped.
  ASSERT_TRUE(a->seek(Value(150)).ok());
  ASSERT_TRUE(a->lock_record());
  ASSERT_TRUE(a->put("KT04", Value(5000)).ok());
  ASSERT_TRUE(a->append().ok());
  ASSERT_TRUE(a->put("KT04", Value(6000)).ok());
  ASSERT_TRUE(a->commit().ok());
  uint64_t reloads = b->index(1).reloads();
  ASSERT_TRUE(b->seek(Value(150)).ok());
  EXPECT_FALSE(b->found());
  EXPECT_EQ(b->index(1).reloads(), reloads + 1);  // the change counter told b to drop its pages
  ASSERT_TRUE(b->seek(Value(151)).ok());
  EXPECT_EQ(b->index(1).reloads(), reloads + 1);  // no other change since: the cache stays
  ASSERT_TRUE(b->seek(Value(6000)).ok());
  EXPECT_TRUE(b->found());
  EXPECT_EQ(b->recno(), 201u);
  ASSERT_TRUE(b->go_bottom().ok());
  EXPECT_EQ(b->recno(), 201u);
  ASSERT_TRUE(b->skip(-1).ok());
  EXPECT_EQ(b->recno(), 150u);
  EXPECT_TRUE(b->check_index(1).ok());
}

// Appends and changes from two processes at once, three indexes.
TEST(DbfSharing, TwoProcessesLoseNoUpdate) {
  TempDir dir;
  std::string path = dir.file("LM1000.DBF");
  ASSERT_TRUE(Table::create(path, {{"LM04", 'N', 10, 0}, {"LM05", 'N', 3, 0}, {"LM06", 'C', 16, 0}, {"LM08", 'N', 10, 0}}).ok());
  {
    auto t = open_table(path);
    ASSERT_TRUE(t->append().ok());  // one shared counter row
    ASSERT_TRUE(t->put("LM04", Value(0)).ok());
    ASSERT_TRUE(t->put("LM08", Value(0)).ok());
    ASSERT_TRUE(t->create_index(dir.file("LM1001.NTX"), "LM04").ok());
    ASSERT_TRUE(t->create_index(dir.file("LM1002.NTX"), "LM06").ok());
    ASSERT_TRUE(t->create_index(dir.file("LM1003.NTX"), "STR(LM04,10)+STR(LM05,3)", "LM08 >= 0").ok());
  }
  const int kPerChild = 300;
  auto worker = [&](int who) {
    std::unique_ptr<Table> t;
    if (!Table::open(path, false, t).ok()) _exit(2);
    for (const char* n : {"LM1001.NTX", "LM1002.NTX", "LM1003.NTX"}) {
      if (!t->add_index(dir.file(n)).ok()) _exit(3);
    }
    for (int i = 0; i < kPerChild; ++i) {
      if (!t->append().ok()) _exit(4);
      t->put("LM04", Value(who * 100000 + i));
      t->put("LM05", Value(who));
      t->put("LM06", Value("P" + std::to_string(who) + "-" + std::to_string(i % 17)));
      t->put("LM08", Value(i % 3 - 1));
      if (!t->commit().ok()) _exit(5);
      // Increment the shared counter under its record lock.
      if (!t->go_to(1).ok()) _exit(6);
      while (!t->lock_record()) ::usleep(100);
      if (!t->put("LM08", Value(t->get("LM08").as_integer() + 1)).ok()) _exit(7);
      if (!t->commit().ok()) _exit(8);
    }
    t->close();
    _exit(0);
  };
  pid_t p1 = fork();
  if (p1 == 0) worker(1);
  pid_t p2 = fork();
  if (p2 == 0) worker(2);
  int st1 = 0, st2 = 0;
  waitpid(p1, &st1, 0);
  waitpid(p2, &st2, 0);
  ASSERT_TRUE(WIFEXITED(st1) && WEXITSTATUS(st1) == 0) << st1;
  ASSERT_TRUE(WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << st2;
  auto t = open_table(path);
  for (const char* n : {"LM1001.NTX", "LM1002.NTX", "LM1003.NTX"}) ASSERT_TRUE(t->add_index(dir.file(n)).ok());
  EXPECT_EQ(t->reccount(), 1u + 2 * kPerChild);
  ASSERT_TRUE(t->go_to(1).ok());
  EXPECT_EQ(t->get("LM08"), Value(2 * kPerChild));
  for (int i = 1; i <= 3; ++i) {
    Status s = t->check_index(i);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  ASSERT_TRUE(t->set_order(1).ok());
  uint64_t n = 0;
  ASSERT_TRUE(t->count(n).ok());
  EXPECT_EQ(n, 1u + 2 * kPerChild);
}

TEST(DbfSharing, KilledWriterLeavesATableThatOpensAndChecks) {
  TempDir dir;
  std::string path = dir.file("KT3000.DBF");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}, {"KT12", 'C', 30, 0}}).ok());
  {
    auto t = open_table(path);
    ASSERT_TRUE(t->create_index(dir.file("KT3001.NTX"), "KT04").ok());
    ASSERT_TRUE(t->create_index(dir.file("KT3002.NTX"), "UPPER(KT12)").ok());
  }
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::unique_ptr<Table> t;
      if (!Table::open(path, false, t).ok()) _exit(2);
      t->add_index(dir.file("KT3001.NTX"));
      t->add_index(dir.file("KT3002.NTX"));
      for (int i = 0;; ++i) {
        int n = round * 1000000 + i;
        t->append();
        t->put("KT04", Value(n));
        t->put("KT12", Value("text " + std::to_string(n)));
        if (!t->commit().ok()) _exit(3);
        if (write(fds[1], &n, sizeof n) != sizeof n) _exit(4);
      }
    }
    close(fds[1]);
    std::vector<int> done;
    int n = 0;
    while (done.size() < static_cast<size_t>(200 + round * 137) && read(fds[0], &n, sizeof n) == sizeof n) done.push_back(n);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    auto t = open_table(path);
    ASSERT_TRUE(t->add_index(dir.file("KT3001.NTX")).ok());
    ASSERT_TRUE(t->add_index(dir.file("KT3002.NTX")).ok());
    for (int i = 1; i <= 2; ++i) {
      Status s = t->check_index(i);
      EXPECT_TRUE(s.ok()) << s.message();
    }
    ASSERT_TRUE(t->set_order(1).ok());
    for (int d : done) {
      ASSERT_TRUE(t->seek(Value(d)).ok());
      EXPECT_TRUE(t->found()) << d;
    }
  }
}

TEST(DbfFaults, FailedIndexWriteLeavesTheAppendInvisible) {
  TempDir dir;
  std::string path = dir.file("GU1000.DBF");
  ASSERT_TRUE(Table::create(path, {{"GU04", 'N', 7, 0}, {"GU06", 'N', 10, 2}, {"GU07", 'N', 10, 2}}).ok());
  auto t = open_table(path);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("GU04", Value(i)).ok());
    ASSERT_TRUE(t->put("GU06", Value(10)).ok());
    ASSERT_TRUE(t->put("GU07", Value(i % 2 ? 10 : 0)).ok());
  }
  ASSERT_TRUE(t->create_index(dir.file("GU1001.NTX"), "GU04").ok());
  ASSERT_TRUE(t->create_index(dir.file("GU1002.NTX"), "GU04", "GU06 # GU07").ok());
  ASSERT_TRUE(t->set_order(2).ok());
  EXPECT_EQ(walk(*t), (std::vector<uint32_t>{2, 4}));
  std::string fail_on = dir.file("GU1002.NTX");
  set_write_hook([&](FileOp op, const std::string& p, uint64_t, size_t) { return op == FileOp::kLock || p != fail_on; });
  ASSERT_TRUE(t->append().ok());
  ASSERT_TRUE(t->put("GU04", Value(6)).ok());
  ASSERT_TRUE(t->put("GU06", Value(5)).ok());
  Status s = t->commit();
  set_write_hook(nullptr);
  EXPECT_EQ(s.code(), Status::Code::kIoError);
  EXPECT_NE(s.message().find("GU1002.NTX"), std::string::npos);
  {
    // What the failed commit left, as another station sees it while the change is pending here.
    auto u = open_table(path);
    ASSERT_TRUE(u->add_index(dir.file("GU1001.NTX")).ok());
    ASSERT_TRUE(u->add_index(dir.file("GU1002.NTX")).ok());
    EXPECT_TRUE(u->check_index(1).ok()) << u->check_index(1).message();
    EXPECT_TRUE(u->check_index(2).ok()) << u->check_index(2).message();
    ASSERT_TRUE(u->set_order(1).ok());
    ASSERT_TRUE(u->seek(Value(6)).ok());
    EXPECT_FALSE(u->found());  // the failed append stays invisible
    EXPECT_EQ(u->reccount(), 6u);
  }
  // The change stayed pending: closing writes it, once.
  ASSERT_TRUE(t->close().ok());
  t = open_table(path);
  ASSERT_TRUE(t->add_index(dir.file("GU1001.NTX")).ok());
  ASSERT_TRUE(t->add_index(dir.file("GU1002.NTX")).ok());
  EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
  EXPECT_TRUE(t->check_index(2).ok()) << t->check_index(2).message();
  ASSERT_TRUE(t->set_order(2).ok());
  EXPECT_EQ(walk(*t), (std::vector<uint32_t>{2, 4, 6}));
  EXPECT_EQ(t->reccount(), 6u);
}

// A crash after any write of an append sequence: the files open, every index checks, and every append
// that reported success is there. Writes are cut off from the n-th one on, for every n.
TEST(DbfFaults, CrashAtEveryWriteOfAppendsLeavesConsistentFiles) {
  TempDir dir;
  std::string base = dir.file("base");
  fs::create_directories(base);
  {
    // Wide keys (8 per page) make the appends split pages and grow new roots.
    ASSERT_TRUE(Table::create(base + "/KT3000.DBF", {{"KT04", 'N', 7, 0}, {"KT12", 'C', 100, 0}, {"KT13", 'M', 10, 0}}).ok());
    auto t = open_table(base + "/KT3000.DBF");
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("KT04", Value(i * 2)).ok());
      ASSERT_TRUE(t->put("KT12", Value("line " + std::to_string(i % 9))).ok());
    }
    ASSERT_TRUE(t->create_index(base + "/KT3001.NTX", "KT04").ok());
    ASSERT_TRUE(t->create_index(base + "/KT3002.NTX", "KT12").ok());
    ASSERT_TRUE(t->create_index(base + "/KT3003.NTX", "KT12", "KT04 % 3 = 0").ok());
  }
  const char* files[] = {"KT3000.DBF", "KT3000.DBT", "KT3001.NTX", "KT3002.NTX", "KT3003.NTX"};
  int total_writes = -1;
  for (int cut = 0; total_writes < 0 || cut <= total_writes; ++cut) {
    std::string run = dir.file("run");
    fs::remove_all(run);
    fs::create_directories(run);
    for (const char* f : files) fs::copy_file(base + "/" + f, run + "/" + f);
    std::vector<int> done;
    int writes = 0;
    set_write_hook([&](FileOp op, const std::string&, uint64_t, size_t) { return op == FileOp::kLock || ++writes <= cut || total_writes < 0; });
    {
      auto t = open_table(run + "/KT3000.DBF");
      for (const char* f : {"KT3001.NTX", "KT3002.NTX", "KT3003.NTX"}) ASSERT_TRUE(t->add_index(run + "/" + f).ok());
      for (int i = 0; i < 12; ++i) {
        int n = 1001 + i;
        if (!t->append().ok()) continue;
        bool ok = t->put("KT04", Value(n)).ok() && t->put("KT12", Value("line " + std::to_string(i % 4))).ok() &&
                  t->put("KT13", Value("memo " + std::to_string(n))).ok() && t->commit().ok();
        if (ok) done.push_back(n);
      }
    }  // the table is dropped as a crash would leave it: nothing after the cut reached the files
    set_write_hook(nullptr);
    if (total_writes < 0) {
      total_writes = writes;
      ASSERT_EQ(done.size(), 12u);
    }
    auto t = open_table(run + "/KT3000.DBF");
    ASSERT_NE(t, nullptr) << "cut " << cut;
    for (const char* f : {"KT3001.NTX", "KT3002.NTX", "KT3003.NTX"}) ASSERT_TRUE(t->add_index(run + "/" + f).ok());
    for (int i = 1; i <= 3; ++i) {
      Status s = t->check_index(i);
      ASSERT_TRUE(s.ok()) << "cut " << cut << ": " << s.message();
    }
    ASSERT_TRUE(t->set_order(1).ok());
    for (int n : done) {
      ASSERT_TRUE(t->seek(Value(n)).ok());
      ASSERT_TRUE(t->found()) << "cut " << cut << ": append " << n;
      EXPECT_EQ(t->get("KT13").as_text(), "memo " + std::to_string(n));
    }
  }
  EXPECT_GT(total_writes, 60);
}

// The table of the change tests: one index of each kind, most of wide keys (100 bytes or more: 8 a page or
// fewer) so that changes often hit entries of inner pages and split pages: a number, a text, the text of
// records that are not deleted, the text in capitals, text and number together, and the number descending.
const char* const kChangeIndexes[] = {"KT3001.NTX", "KT3002.NTX", "KT3003.NTX", "KT3004.NTX", "KT3005.NTX", "KT3006.NTX"};
constexpr int kChangeIndexCount = 6;

std::string name_for(int64_t id) { return "name " + std::to_string(id * 7919 % 100003); }

// The key record `id` / `text` has in change index `i` (the text as stored, blank-padded); none when the
// index holds no entry for it.
std::optional<std::string> change_key(int i, int64_t id, const std::string& text, bool deleted) {
  char number[16];
  std::snprintf(number, sizeof number, "%7lld", static_cast<long long>(id));
  switch (i) {
    case 0:
    case 5:
      return ntx_number_key(static_cast<double>(id), 7, 0);
    case 1:
      return text;
    case 2:
      if (deleted) return std::nullopt;
      return text;
    case 3: {
      std::string upper = text;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }
    default:
      return text + number;
  }
}

struct Expected {
  int64_t id = 0;
  bool deleted = false;
};
using Model = std::map<uint32_t, Expected>;

void make_change_table(const std::string& folder, int records, Model& model, int text_width = 100) {
  ASSERT_TRUE(Table::create(folder + "/KT3000.DBF", {{"KT04", 'N', 7, 0}, {"KT12", 'C', text_width, 0}}).ok());
  auto t = open_table(folder + "/KT3000.DBF");
  for (int i = 1; i <= records; ++i) {
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("KT04", Value(i * 2)).ok());
    ASSERT_TRUE(t->put("KT12", Value(name_for(i * 2))).ok());
    model[t->recno()] = {i * 2, false};
  }
  ASSERT_TRUE(t->create_index(folder + "/" + kChangeIndexes[0], "KT04").ok());
  ASSERT_TRUE(t->create_index(folder + "/" + kChangeIndexes[1], "KT12").ok());
  ASSERT_TRUE(t->create_index(folder + "/" + kChangeIndexes[2], "KT12", "!DELETED()").ok());
  ASSERT_TRUE(t->create_index(folder + "/" + kChangeIndexes[3], "UPPER(KT12)").ok());
  ASSERT_TRUE(t->create_index(folder + "/" + kChangeIndexes[4], "KT12+STR(KT04,7)").ok());
  ASSERT_TRUE(t->create_index(folder + "/" + kChangeIndexes[5], "KT04", "", false, true).ok());
}

std::unique_ptr<Table> open_change_table(const std::string& folder) {
  std::unique_ptr<Table> t;
  if (!Table::open(folder + "/KT3000.DBF", false, t).ok()) return nullptr;
  for (const char* f : kChangeIndexes) {
    if (!t->add_index(folder + "/" + f).ok()) return nullptr;
  }
  return t;
}

// Reads every index entry by entry and compares it with the records, first as a crash left them, before
// anything is replayed (what another program finds): every record outside `in_flight` holds what `model`
// says (records not in it: invisible blanks, at most one entry) and has exactly its one correct entry in
// each index; a record in flight has its entry under the key it holds on disk in every index that should
// hold it, and may have extra entries (`damaged` tells whether one had). Then as the next opener leaves
// them, which replays what a killed writer noted: every record, in flight or not, has exactly its entries
// and check_index passes every index. Returns the problems found ("" when none).
std::string verify_entries(const std::string& folder, const Model& model, const std::set<uint32_t>& in_flight,
                           bool* damaged = nullptr) {
  if (damaged) *damaged = false;
  struct Rec {
    bool deleted;
    int64_t id;
    std::string text;
  };
  std::vector<Rec> recs;
  std::string problems;
  auto problem = [&](const std::string& p) {
    if (problems.size() < 2000) problems += p + "; ";
  };
  uint32_t n = 0;
  {
    std::unique_ptr<Table> t;  // no index attached: nothing is replayed yet
    if (!Table::open(folder + "/KT3000.DBF", false, t).ok()) return "the table does not open";
    n = t->reccount();
    recs.resize(n + 1);
    for (uint32_t r = 1; r <= n; ++r) {
      if (!t->go_to(r).ok()) return "record " + std::to_string(r) + " does not read";
      recs[r] = {t->deleted(), t->get("KT04").as_integer(), t->get("KT12").as_text()};
      auto m = model.find(r);
      if (in_flight.count(r)) continue;
      if (m == model.end()) {
        if (!recs[r].deleted) problem("record " + std::to_string(r) + " appeared");
      } else if (m->second.deleted != recs[r].deleted || m->second.id != recs[r].id ||
                 recs[r].text.substr(0, recs[r].text.find_last_not_of(' ') + 1) != name_for(m->second.id)) {
        problem("record " + std::to_string(r) + " lost its committed data");
      }
    }
  }
  for (uint32_t r = n + 1; r <= (model.empty() ? 0 : model.rbegin()->first); ++r) {
    if (model.count(r) && !in_flight.count(r)) problem("record " + std::to_string(r) + " is gone");
  }
  // pass 0: as left; pass 1: after the replay
  std::unique_ptr<Table> t;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      t = open_change_table(folder);
      if (!t) return "the table or an index does not open";
    }
    for (int i = 0; i < kChangeIndexCount; ++i) {
      NtxIndex ix;
      std::string where = std::string(pass == 0 ? "as left: " : "replayed: ") + kChangeIndexes[i];
      if (!ix.open(folder + "/" + kChangeIndexes[i], false).ok() || !ix.begin_read().ok()) return where + " does not open";
      std::map<uint32_t, std::vector<std::string>> entries;
      Status s = ix.walk([&](const NtxEntry& e) { entries[e.recno].push_back(e.key); });
      ix.end_read();
      if (!s.ok()) return where + ": " + s.message();
      for (const auto& [r, keys] : entries) {
        if (r == 0 || r > n) problem(where + ": entry for record " + std::to_string(r) + ", which does not exist");
      }
      for (uint32_t r = 1; r <= n; ++r) {
        auto it = entries.find(r);
        std::vector<std::string> have = it == entries.end() ? std::vector<std::string>{} : it->second;
        const Rec& rec = recs[r];
        std::vector<std::string> want;
        if (auto key = change_key(i, rec.id, rec.text, rec.deleted)) want.push_back(*key);
        const bool blank = rec.deleted && (!model.count(r) || in_flight.count(r));
        const bool wrong = blank ? have.size() > 1 : have != want;
        if (!wrong) continue;
        if (pass == 0 && in_flight.count(r)) {
          if (damaged) *damaged = true;
          // Extra entries are what a stopped writer may leave; the record's key on disk is never missing.
          if (blank || want.empty() || std::find(have.begin(), have.end(), want[0]) != have.end()) continue;
          problem(where + ": record " + std::to_string(r) + " in flight has no entry under its key on disk");
          continue;
        }
        problem(where + ": " + (in_flight.count(r) ? "" : "untouched ") + "record " + std::to_string(r) + " has " +
                std::to_string(have.size()) + " entries" +
                (have.size() == 1 ? " (\"" + have[0].substr(0, 12) + "\")" : ""));
      }
      if (pass == 1) {
        s = t->check_index(i + 1);
        if (!s.ok()) problem(where + ": " + s.message());
      }
    }
  }
  return problems;
}

struct Step {
  enum Kind { kChange, kDelete, kAppend } kind;
  uint32_t recno;
  int64_t id;
};

// Key changes (many of entries in inner pages), deletes and a few appends.
std::vector<Step> change_steps(uint32_t records, int count) {
  std::mt19937 rng(5);
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    int what = static_cast<int>(rng() % 10);
    Step::Kind kind = what < 6 ? Step::kChange : what < 8 ? Step::kDelete : Step::kAppend;
    steps.push_back({kind, 1 + static_cast<uint32_t>(rng() % records), 1000 + static_cast<int64_t>(rng() % 9000)});
  }
  return steps;
}

// Runs the steps; on a failed step either stops (as a crash would) or commits again until it holds.
// Returns the record of the first failed step in `failed_at` (0: none, or an append that reserved nothing).
void run_steps(Table& t, const std::vector<Step>& steps, bool retry, Model& model, uint32_t& failed_at, bool& failed) {
  failed = false;
  failed_at = 0;
  for (const Step& st : steps) {
    uint32_t r = st.recno;
    Status s;
    if (st.kind == Step::kAppend) {
      s = t.append();
      if (!s.ok() && retry) {
        failed = true;  // an append that reserved nothing, tried again
        for (int i = 0; !s.ok() && i < 3; ++i) s = t.append();
      }
      if (s.ok()) r = t.recno();
    } else {
      s = t.go_to(r);
      if (s.ok() && (t.deleted() || !model.count(r) || model[r].deleted)) continue;
      if (s.ok() && !t.lock_record(&s)) s = Status::locked("record lock");
    }
    if (!s.ok()) {
      failed = true;
      failed_at = st.kind == Step::kAppend ? 0 : r;
      if (!retry) return;
      ADD_FAILURE() << "no retry for this step: " << s.message();
      return;
    }
    if (st.kind == Step::kDelete) {
      s = t.delete_record();
    } else {
      s = t.put("KT04", Value(st.id));
      if (s.ok()) s = t.put("KT12", Value(name_for(st.id)));
      if (s.ok()) s = t.commit();
    }
    if (!s.ok()) {
      if (!failed) failed_at = r;
      failed = true;
      if (!retry) return;
      for (int i = 0; !s.ok() && i < 3; ++i) s = t.commit();
      if (!s.ok()) {
        ADD_FAILURE() << "the retried commit fails: " << s.message();
        return;
      }
    }
    if (st.kind == Step::kDelete) {
      model[r].deleted = true;
    } else {
      model[r] = {st.id, false};
    }
  }
}

// Every write of key changes, deletes and appends is cut off (it and all after it fail, as in a crash) and,
// in a second pass, made to fail alone with the step committed again. After a cut every untouched record
// keeps exactly its entry and committed data; after a failed write that was retried, everything holds.
TEST(DbfFaults, CutOrFailEveryWriteOfKeyChangesAndDeletes) {
  TempDir dir;
  std::string base = dir.file("base");
  fs::create_directories(base);
  Model initial;
  make_change_table(base, 48, initial);
  if (HasFatalFailure()) return;
  const std::vector<Step> steps = change_steps(48, 12);
  int total_writes = -1;
  int failed_runs = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const bool cut_mode = pass == 0;
    for (int n = 0; total_writes < 0 || n < total_writes; ++n) {
      std::string run = dir.file("run");
      fs::remove_all(run);
      fs::create_directories(run);
      fs::copy(base, run);
      int writes = 0;
      const bool counting = total_writes < 0;
      bool stepping = true;  // the writes of the steps; the close's are not counted
      set_write_hook([&](FileOp op, const std::string&, uint64_t, size_t) {
        if (op != FileOp::kWrite || !stepping) return true;
        ++writes;
        return counting || (cut_mode ? writes <= n : writes != n + 1);
      });
      Model model = initial;
      uint32_t failed_at = 0;
      bool failed = false;
      {
        auto t = open_change_table(run);
        ASSERT_NE(t, nullptr);
        run_steps(*t, steps, !cut_mode, model, failed_at, failed);
        stepping = false;
        if (cut_mode) set_write_hook([](FileOp op, const std::string&, uint64_t, size_t) { return op != FileOp::kWrite; });
      }  // dropped as a crash leaves it: after a cut nothing more reaches the files
      set_write_hook(nullptr);
      if (counting) {
        ASSERT_FALSE(failed);
        total_writes = writes;
        ASSERT_GT(total_writes, 100);
        n = -1;
        continue;
      }
      failed_runs += failed;
      std::set<uint32_t> in_flight;
      if (cut_mode && failed && failed_at != 0) in_flight.insert(failed_at);
      std::string problems = verify_entries(run, model, in_flight);
      ASSERT_EQ(problems, "") << (cut_mode ? "cut at write " : "failed write ") << n + 1;
    }
  }
  EXPECT_EQ(failed_runs, 2 * total_writes);  // every cut and every failed write hit a step
}

struct ChangeNote {
  int32_t kind;  // 0: a change of `recno` begins, 1: it was committed with `id`
  uint32_t recno;
  int64_t id;
};

// A writer for the kill test: appends and changes keys of existing records under record locks, noting on
// `fd` each record before it starts and after its commit. With `die_at` > 0 it kills itself right before
// its die_at-th write to one of the wide-key indexes, so that the kill falls between two writes of an index
// change.
[[noreturn]] void change_writer(const std::string& folder, int fd, uint32_t seed, int die_at) {
  int writes = 0;
  if (die_at > 0) {
    set_write_hook([&](FileOp op, const std::string& path, uint64_t, size_t) {
      bool wide = path.find("KT3002") != std::string::npos || path.find("KT3003") != std::string::npos;
      if (op == FileOp::kWrite && wide && ++writes == die_at) ::raise(SIGKILL);
      return true;
    });
  }
  auto t = open_change_table(folder);
  if (!t) _exit(2);
  std::mt19937 rng(seed);
  auto note = [&](int32_t kind, uint32_t r, int64_t id) {
    ChangeNote n{kind, r, id};
    if (::write(fd, &n, sizeof n) != sizeof n) _exit(3);
  };
  for (;;) {
    int64_t id = 10000 + static_cast<int64_t>(rng() % 900000);
    if (rng() % 4 == 0) {
      if (!t->append().ok()) _exit(4);
    } else {
      uint32_t r = 1 + static_cast<uint32_t>(rng() % t->reccount());
      if (!t->go_to(r).ok()) _exit(5);
      if (t->deleted() || !t->lock_record()) continue;  // a reserved record, or another writer's
    }
    const uint32_t r = t->recno();
    note(0, r, id);
    if (!t->put("KT04", Value(id)).ok() || !t->put("KT12", Value(name_for(id))).ok()) _exit(6);
    if (!t->commit().ok()) _exit(7);
    note(1, r, id);
  }
}

// Writers killed at random (SIGKILL: one at a random moment, one right before a random write) while appending
// and changing keys, 104 kills; after every round each index is read entry by entry: every record not being
// changed keeps its committed data and exactly its one entry, and what a killed change left is confined to
// its record; a writer that locks such a record meanwhile, or the next opener, puts it right, after which
// every index holds exactly the entries of the records and check_index passes.
TEST(DbfSharing, KilledKeyChangesHitOnlyTheirOwnRecords) {
  TempDir dir;
  std::string folder = dir.file("d");
  fs::create_directories(folder);
  Model model;
  make_change_table(folder, 60, model, 200);  // 2 keys a page: most removals take an inner page's entry
  if (HasFatalFailure()) return;
  std::mt19937 rng(23);
  int damaged_rounds = 0;
  int kills = 0;
  for (int round = 0; round < 52; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writer 0 always dies right before a write; writer 1 in every other round too, else it is killed
    // wherever it is when writer 0 has died.
    pid_t pids[2];
    bool dead[2] = {false, false};
    for (int w = 0; w < 2; ++w) {
      int die_at = w == 0 || round % 2 == 0 ? 1 + static_cast<int>(rng() % 40) : 0;
      uint32_t seed = static_cast<uint32_t>(rng());
      pids[w] = ::fork();
      if (pids[w] == 0) {
        ::close(fds[0]);
        change_writer(folder, fds[1], seed, die_at);
      }
    }
    ::close(fds[1]);
    std::set<uint32_t> in_flight;
    std::vector<ChangeNote> notes;
    for (int waited = 0; waited < 4000 && !(dead[0] && (dead[1] || round % 2 == 1)); ++waited) {
      struct pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 2) > 0) {
        ChangeNote n;
        if (::read(fds[0], &n, sizeof n) == sizeof n) notes.push_back(n);
      }
      for (int w = 0; w < 2; ++w) {
        int st = 0;
        if (!dead[w] && ::waitpid(pids[w], &st, WNOHANG) == pids[w]) {
          dead[w] = true;
          ASSERT_TRUE(WIFSIGNALED(st)) << "writer ended with " << st;
          ++kills;
        }
      }
    }
    for (int w = 0; w < 2; ++w) {
      if (dead[w]) continue;
      ::kill(pids[w], SIGKILL);
      int st = 0;
      ::waitpid(pids[w], &st, 0);
      ASSERT_TRUE(WIFSIGNALED(st)) << "writer ended with " << st;
      ++kills;
    }
    ChangeNote n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) notes.push_back(n);
    ::close(fds[0]);
    for (const ChangeNote& c : notes) {
      if (c.kind == 0) {
        in_flight.insert(c.recno);
      } else {
        in_flight.erase(c.recno);
        model[c.recno] = {c.id, false};
      }
    }
    bool damaged = false;
    std::string problems = verify_entries(folder, model, in_flight, &damaged);
    ASSERT_EQ(problems, "") << "round " << round;
    // The records the kill caught are taken as they are on disk (the replay put their entries right).
    auto t = open_change_table(folder);
    ASSERT_NE(t, nullptr);
    for (uint32_t r : in_flight) {
      ASSERT_TRUE(t->go_to(r).ok());
      if (t->deleted()) {
        model.erase(r);
      } else {
        model[r] = {t->get("KT04").as_integer(), false};
      }
    }
    damaged_rounds += damaged;
  }
  EXPECT_GT(damaged_rounds, 0);  // kills did catch changes half done
  EXPECT_GE(kills, 100);
}

// A writer of another process killed before each index write of a key change: the survivor, which keeps
// the table open, puts every index right within a second without opening it again, in its idle round
// (every other case) or at its next lock of another record (the check interval shortened: the cases would
// otherwise wait for it in turn).
TEST(DbfSharing, ASurvivorRepairsADeadWritersChangeWithinASecond) {
  set_note_check_interval(std::chrono::milliseconds(20));
  struct Restore {
    ~Restore() { set_note_check_interval(kNoteCheckInterval); }
  } restore;
  TempDir dir;
  const std::string folder = dir.file("d");
  fs::create_directories(folder);
  Model model;
  make_change_table(folder, 20, model);
  if (HasFatalFailure()) return;
  auto survivor = open_change_table(folder);
  ASSERT_NE(survivor, nullptr);
  auto exact = [&] {
    for (int i = 1; i <= kChangeIndexCount; ++i) {
      if (!survivor->check_index(i).ok()) return false;
    }
    return true;
  };
  int damaged = 0, cases = 0;
  for (int die_at = 1; die_at <= 24; ++die_at) {
    const uint32_t victim = 1 + die_at % 19;
    const pid_t pid = ::fork();
    if (pid == 0) {
      int writes = 0;
      set_write_hook([&](FileOp op, const std::string& path, uint64_t, size_t) {
        if (op == FileOp::kWrite && path.find(".NTX") != std::string::npos && ++writes == die_at) ::raise(SIGKILL);
        return true;
      });
      auto t = open_change_table(folder);
      if (!t || !t->go_to(victim).ok() || !t->lock_record()) _exit(2);
      const int64_t id = 5000 + die_at;
      if (!t->put("KT04", Value(id)).ok() || !t->put("KT12", Value(name_for(id))).ok()) _exit(3);
      t->commit();
      _exit(4);  // the change needed fewer writes
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 4) break;  // every write of the change was cut before
    ASSERT_TRUE(WIFSIGNALED(st)) << "die_at " << die_at << ": the writer ended with " << st;
    ++cases;
    damaged += !exact();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool repaired = false;
    while (!repaired && std::chrono::steady_clock::now() < until) {
      if (die_at % 2 == 0) {
        ASSERT_TRUE(survivor->repair_notes().ok());
      } else {
        ASSERT_TRUE(survivor->go_to(victim == 20 ? 1 : 20).ok());
        ASSERT_TRUE(survivor->lock_record());
        ASSERT_TRUE(survivor->unlock_all().ok());
      }
      repaired = exact();
      if (!repaired) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(repaired) << "die_at " << die_at << ": not repaired within a second";
  }
  EXPECT_GE(cases, 12);
  EXPECT_GT(damaged, 0);
}

// A writer killed half way through an index change must leave the change counter moved on, so that another
// station that cached pages of the index reads them again at its next lock. Otherwise it changes the tree
// as it was: it empties and frees pages that the dead writer's copied pages still refer to, and records
// that neither of them changed lose their entries or show up twice. The first station is cut off after
// each write of removals (of inner entries too) and inserts; the second, which read the whole index
// before, then removes and inserts entries around that place right away (well inside the short time in
// which an unchanged counter alone is trusted).
TEST(DbfSharing, StationWithCachedPagesSeesTheTreeAWriterLeftHalfChanged) {
  TempDir dir;
  const std::string base = dir.file("K.NTX");
  NtxSpec spec;
  spec.key_text = "K";
  spec.key_size = 200;  // 2 keys a page: most entries sit in inner pages, pages empty and are freed often
  constexpr uint32_t kRecords = 40;
  auto key_of = [](uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "k%06u", n);
    return std::string(b);
  };
  std::vector<NtxEntry> entries;
  for (uint32_t r = 1; r <= kRecords; ++r) entries.push_back({key_of(r * 10), r});
  NtxIndex::sort_entries(spec, entries);
  ASSERT_TRUE(NtxIndex::create(base, spec, entries).ok());
  const std::string run = dir.file("R.NTX");
  int cases = 0;
  for (uint32_t victim = 1; victim <= kRecords; ++victim) {
    for (int op = 0; op < 2; ++op) {
      for (int cut = 1;; ++cut) {
        fs::copy_file(base, run, fs::copy_options::overwrite_existing);
        NtxIndex first, second;
        ASSERT_TRUE(first.open(run, false).ok());
        ASSERT_TRUE(second.open(run, false).ok());
        ASSERT_TRUE(second.begin_read().ok());
        ASSERT_TRUE(second.walk([](const NtxEntry&) {}).ok());
        second.end_read();
        int writes = 0;
        set_write_hook([&](FileOp o, const std::string&, uint64_t, size_t) { return o != FileOp::kWrite || ++writes <= cut; });
        ASSERT_TRUE(first.begin_write().ok());
        Status s = op == 0 ? first.remove(key_of(victim * 10), victim) : first.insert(key_of(victim * 10 + 5), 1000 + victim);
        ASSERT_TRUE(s.ok()) << s.message();
        s = first.end_write();
        set_write_hook(nullptr);
        if (s.ok()) break;  // the change needed no more than `cut` writes
        first.close();      // dead: nothing more of it reaches the file
        ++cases;
        const uint32_t in_flight = op == 0 ? victim : 1000 + victim;
        std::map<uint32_t, std::string> want;
        for (const auto& e : entries) want[e.recno] = e.key.substr(0, 7);
        std::string where = "victim " + std::to_string(victim) + " op " + std::to_string(op) + " cut " + std::to_string(cut);
        for (uint32_t i = 0; i < 8; ++i) {
          const uint32_t r = victim + (i % 2 ? 1 + i / 2 : -1 - i / 2);
          if (r < 1 || r > kRecords) continue;
          ASSERT_TRUE(second.begin_write().ok());
          if (i < 6) {
            bool removed = false;
            s = second.remove(key_of(r * 10), r, &removed);
            ASSERT_TRUE(s.ok()) << where << ": " << s.message();
            want.erase(r);
          } else {
            s = second.insert(key_of(r * 10 + 3), 2000 + r);
            ASSERT_TRUE(s.ok()) << where << ": " << s.message();
            want[2000 + r] = key_of(r * 10 + 3);
          }
          ASSERT_TRUE(second.end_write().ok());
        }
        second.close();
        NtxIndex reader;
        ASSERT_TRUE(reader.open(run, false).ok());
        ASSERT_TRUE(reader.begin_read().ok());
        std::map<uint32_t, int> seen;
        std::string problems;
        s = reader.walk([&](const NtxEntry& e) {
          ++seen[e.recno];
          if (e.recno != in_flight && (!want.count(e.recno) || want[e.recno] != e.key.substr(0, 7))) {
            problems += " entry of record " + std::to_string(e.recno);
          }
        });
        reader.end_read();
        ASSERT_TRUE(s.ok()) << where << ": " << s.message();
        for (const auto& [r, k] : want) {
          if (r != in_flight && seen[r] != 1) problems += " record " + std::to_string(r) + " has " + std::to_string(seen[r]) + " entries;";
        }
        ASSERT_EQ(problems, "") << where;
      }
    }
  }
  EXPECT_GT(cases, 40);
}


// Problems of an index file's structure that a walk of the tree does not show: a page on the free list
// (from the header on, while its pages look free) that the tree also refers to; "" when none.
std::string free_pages_in_tree(const std::string& path) {
  const std::string b = read_bytes(path);
  auto g16 = [&](size_t o) { return static_cast<uint32_t>(static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8); };
  auto g32 = [&](size_t o) { return g16(o) | g16(o + 2) << 16; };
  std::set<uint32_t> tree;
  std::vector<uint32_t> todo{g32(4)};
  while (!todo.empty()) {
    uint32_t p = todo.back();
    todo.pop_back();
    if (p == 0 || p + kNtxPage > b.size() || !tree.insert(p).second) continue;
    for (uint32_t i = 0; i <= g16(p) && i <= g16(18); ++i) todo.push_back(g32(p + g16(p + 2 + 2 * i)));
  }
  std::string out;
  std::set<uint32_t> seen;
  for (uint32_t f = g32(8); f != 0 && f + kNtxPage <= b.size() && g16(f) == 0 && seen.insert(f).second;
       f = g32(f + g16(f + 2))) {
    if (tree.count(f)) out += "free page " + std::to_string(f) + " is in the tree; ";
  }
  return out;
}

// Two stations of one process change keys and append on the table of the change tests, with 2 keys a page;
// every sixth change is cut off after a random write, its station dropped as a crash leaves it and opened
// again (which replays its note). After every step each index is a sound tree whose free list holds no
// page of the tree; after every cut the other station's check_index passes every index.
TEST(DbfSharing, TwoStationsCutOffAtRandomWritesKeepEveryIndexSound) {
  TempDir dir;
  std::string folder = dir.file("d");
  fs::create_directories(folder);
  Model model;
  make_change_table(folder, 60, model, 200);
  if (HasFatalFailure()) return;
  std::unique_ptr<Table> tabs[2] = {open_change_table(folder), open_change_table(folder)};
  ASSERT_TRUE(tabs[0] && tabs[1]);
  std::mt19937 rng(1);
  int cuts = 0;
  auto sound = [&](const std::string& when) {
    for (const char* f : kChangeIndexes) {
      std::string problems = free_pages_in_tree(folder + "/" + f);
      NtxIndex ix;
      Status s = ix.open(folder + "/" + f, false);
      if (s.ok()) s = ix.begin_read();
      if (s.ok()) {
        s = ix.walk([](const NtxEntry&) {});
        ix.end_read();
      }
      if (!s.ok()) problems += s.message();
      EXPECT_EQ(problems, "") << f << " " << when;
    }
  };
  for (int step = 0; step < 400 && !HasFailure(); ++step) {
    const int w = static_cast<int>(rng() % 2);
    Table& t = *tabs[w];
    const int cut = rng() % 6 == 0 ? 1 + static_cast<int>(rng() % 12) : 0;
    int writes = 0;
    if (cut) set_write_hook([&](FileOp o, const std::string&, uint64_t, size_t) { return o != FileOp::kWrite || ++writes <= cut; });
    const int64_t id = 10000 + static_cast<int64_t>(rng() % 900000);
    Status s;
    if (rng() % 4 == 0) {
      s = t.append();
    } else {
      s = t.go_to(1 + rng() % t.reccount());
      if (s.ok() && (t.deleted() || !t.lock_record())) {
        set_write_hook(nullptr);
        continue;
      }
    }
    if (s.ok()) s = t.put("KT04", Value(id));
    if (s.ok()) s = t.put("KT12", Value(name_for(id)));
    if (s.ok()) s = t.commit();
    const std::string when = "step " + std::to_string(step) + (cut ? " cut at write " + std::to_string(cut + 1) : "");
    if (cut) {
      cuts += writes > cut;
      tabs[w].reset();  // as a crash leaves it: nothing more reaches the files
      set_write_hook(nullptr);
      sound(when + ", as left");
      tabs[w] = open_change_table(folder);
      ASSERT_NE(tabs[w], nullptr) << when;
    } else {
      ASSERT_TRUE(s.ok()) << when << ": " << s.message();
    }
    sound(when);
    for (int i = 1; cut && i <= 3; ++i) {
      Status c = tabs[1 - w]->check_index(i);
      ASSERT_TRUE(c.ok()) << when << ": " << c.message();
    }
  }
  EXPECT_GT(cuts, 40);
}

// The table of the four-index kill test: a name (indexed upper-cased), a quantity, a group indexed only for
// quantities above 500000 and a group-and-quantity key.
const char* const kFourIndexes[][3] = {{"KT8001.NTX", "UPPER(NAME)", ""},
                                       {"KT8002.NTX", "QTY", ""},
                                       {"KT8003.NTX", "GRP", "QTY > 500000"},
                                       {"KT8004.NTX", "GRP+STR(QTY,7)", ""}};

std::unique_ptr<Table> open_four_index_table(const std::string& folder) {
  std::unique_ptr<Table> t;
  if (!Table::open(folder + "/KT8000.DBF", false, t).ok()) return nullptr;
  for (const auto& ix : kFourIndexes) {
    if (!t->add_index(folder + "/" + ix[0]).ok()) return nullptr;
  }
  return t;
}

struct FourNote {
  int32_t kind;  // 0: a change of `recno` begins, 1: it was committed with `qty`
  uint32_t recno;
  int64_t qty;
};

std::string four_name(int64_t qty) { return (qty % 3 ? "Artikel " : "artikel ") + std::to_string(qty * 7919 % 100003); }
std::string four_group(int64_t qty) { return "G" + std::to_string(qty % 7); }

// A writer of the four-index kill test: appends and changes records under record locks, noting each change on
// `fd` before it starts and after its commit, and kills itself right before its die_at-th index write.
[[noreturn]] void four_index_writer(const std::string& folder, int fd, uint32_t seed, int die_at) {
  int writes = 0;
  set_write_hook([&](FileOp op, const std::string& path, uint64_t, size_t) {
    if (op == FileOp::kWrite && path.find(".NTX") != std::string::npos && ++writes == die_at) ::raise(SIGKILL);
    return true;
  });
  auto t = open_four_index_table(folder);
  if (!t) _exit(2);
  std::mt19937 rng(seed);
  for (;;) {
    const int64_t qty = static_cast<int64_t>(rng() % 1000000);
    if (rng() % 3 == 0) {
      if (!t->append().ok()) _exit(4);
    } else {
      if (!t->go_to(1 + static_cast<uint32_t>(rng() % t->reccount())).ok()) _exit(5);
      if (t->deleted() || !t->lock_record()) continue;
    }
    FourNote n{0, t->recno(), qty};
    if (::write(fd, &n, sizeof n) != sizeof n) _exit(3);
    if (!t->put("NAME", Value(four_name(qty))).ok() || !t->put("QTY", Value(qty)).ok() ||
        !t->put("GRP", Value(four_group(qty))).ok() || !t->commit().ok()) {
      _exit(6);
    }
    n.kind = 1;
    if (::write(fd, &n, sizeof n) != sizeof n) _exit(3);
  }
}

// Another dBase reader (the Perl XBase module) reads every index of the four-index table and checks it
// against the records it reads itself: the keys in order, each record that is not deleted exactly once
// with its key (and in the FOR index exactly when its quantity is above 500000), no entry of a record
// that should have none. Prints "ok" or the problems. Skipped ("" returned) without the module.
std::string four_index_check_by_another_reader(const std::string& folder) {
  if (std::system("perl -MXBase -MXBase::Index -e1 2>/dev/null") != 0) return "";
  const std::string script = folder + "/check.pl";
  std::ofstream(script) << R"PERL(
use strict; use XBase; use XBase::Index;
my ($data) = @ARGV;
my $t = XBase->new("$data/KT8000.DBF") or die XBase->errstr;
my (%rec, @bad);
for my $i (0 .. $t->last_record) {
  my ($del, $name, $qty, $grp) = $t->get_record($i, "NAME", "QTY", "GRP");
  $rec{$i + 1} = [$del, $name, $qty, $grp];
}
my @ix = (["KT8001", "C", sub { uc $_[1] }, sub { 1 }],
          ["KT8002", "N", sub { $_[2] }, sub { 1 }],
          ["KT8003", "C", sub { $_[3] }, sub { $_[2] > 500000 }],
          ["KT8004", "C", sub { sprintf("%-4s%7d", $_[3], $_[2]) }, sub { 1 }]);
for my $ix (@ix) {
  my ($file, $type, $key, $cond) = @$ix;
  # That reader refuses the signature of an index with a FOR condition (0x0007); it reads a copy marked
  # 0x0006, as another program writes the same layout.
  open(my $in, "<:raw", "$data/$file.NTX") or die; local $/; my $bytes = <$in>; close $in;
  substr($bytes, 0, 2) = pack("v", 6);
  mkdir "$data/chk"; open(my $out, ">:raw", "$data/chk/$file.NTX") or die; print $out $bytes; close $out;
  my $x = XBase::Index->new("$data/chk/$file.NTX", type => $type) or die XBase->errstr;
  $x->prepare_select;
  my (%seen, $last);
  while (my ($k, $r) = $x->fetch) {
    if ($type eq "C") { $k =~ s/\s+$//; }
    if (defined $last && ($type eq "N" ? $k < $last : $k lt $last)) { push @bad, "$file: key $k after $last"; }
    $last = $k;
    push @{$seen{$r}}, $k;
  }
  for my $r (sort { $a <=> $b } keys %rec) {
    my $v = $rec{$r};
    my $have = $seen{$r} ? scalar @{$seen{$r}} : 0;
    if ($v->[0]) { push @bad, "$file: deleted record $r has $have entries" if $have > 1; next; }
    my $want = $cond->(@$v) ? 1 : 0;
    my $k = $key->(@$v); $k =~ s/\s+$//;
    if ($have != $want) { push @bad, "$file: record $r has $have entries, wants $want"; next; }
    if ($want && ($type eq "N" ? $seen{$r}[0] != $k : $seen{$r}[0] ne $k)) { push @bad, "$file: record $r has key '$seen{$r}[0]', wants '$k'"; }
  }
  for my $r (keys %seen) { push @bad, "$file: entry of record $r, which does not exist" unless $rec{$r}; }
}
print @bad ? join("\n", @bad[0 .. ($#bad > 9 ? 9 : $#bad)]) . "\n" : "ok\n";
)PERL";
  std::string out;
  if (FILE* p = ::popen(("perl " + script + " " + folder + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Writers appending and changing keys under record locks on a table with four indexes (one upper-cased,
// one with a FOR condition) are killed 100 times, each right before a random index write; then one more
// opener replays what they left. Every index passes check_index and another dBase reader's check, no
// committed record is lost and none appears twice.
TEST(DbfSharing, HundredKilledWritersOnFourIndexesLeaveSoundIndexes) {
  TempDir dir;
  const std::string folder = dir.file("d");
  fs::create_directories(folder);
  ASSERT_TRUE(Table::create(folder + "/KT8000.DBF", {{"NAME", 'C', 20, 0}, {"QTY", 'N', 7, 0}, {"GRP", 'C', 4, 0}}).ok());
  std::map<uint32_t, int64_t> committed;  // record -> quantity of its last commit
  {
    auto t = open_table(folder + "/KT8000.DBF");
    for (int i = 1; i <= 40; ++i) {
      const int64_t qty = i * 24989 % 1000000;
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("NAME", Value(four_name(qty))).ok());
      ASSERT_TRUE(t->put("QTY", Value(qty)).ok());
      ASSERT_TRUE(t->put("GRP", Value(four_group(qty))).ok());
      committed[t->recno()] = qty;
    }
    for (const auto& ix : kFourIndexes) ASSERT_TRUE(t->create_index(folder + "/" + ix[0], ix[1], ix[2]).ok());
  }
  std::mt19937 rng(41);
  std::set<uint32_t> in_flight;
  std::set<uint32_t> appended_by_writers;
  int kills = 0;
  while (kills < 100) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
      const int die_at = 1 + static_cast<int>(rng() % 60);
      const uint32_t seed = static_cast<uint32_t>(rng());
      pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        four_index_writer(folder, fds[1], seed, die_at);
      }
    }
    ::close(fds[1]);
    std::vector<FourNote> notes;
    FourNote n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) notes.push_back(n);  // until both are gone
    ::close(fds[0]);
    for (pid_t pid : pids) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "writer ended with " << st;
      ++kills;
    }
    for (const FourNote& c : notes) {
      if (c.kind == 0) {
        in_flight.insert(c.recno);
        if (!committed.count(c.recno)) appended_by_writers.insert(c.recno);
      } else {
        in_flight.erase(c.recno);
        committed[c.recno] = c.qty;
      }
    }
  }
  auto t = open_four_index_table(folder);  // the one more opener: replays what the kills left
  ASSERT_NE(t, nullptr);
  for (int i = 1; i <= 4; ++i) {
    Status s = t->check_index(i);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  // No committed record lost or changed; every live record is one a writer or the start made.
  uint32_t live = 0;
  for (uint32_t r = 1; r <= t->reccount(); ++r) {
    ASSERT_TRUE(t->go_to(r).ok());
    if (t->deleted()) {
      EXPECT_TRUE(in_flight.count(r) && !committed.count(r)) << "record " << r << " is gone";
      continue;
    }
    ++live;
    if (in_flight.count(r)) continue;
    auto c = committed.find(r);
    ASSERT_NE(c, committed.end()) << "record " << r << " appeared";
    EXPECT_EQ(t->get("QTY").as_integer(), c->second) << "record " << r;
    EXPECT_EQ(t->get("NAME").as_text().substr(0, four_name(c->second).size()), four_name(c->second)) << "record " << r;
  }
  EXPECT_GE(live, committed.size());
  // Each live record once in the upper-cased order: nothing doubled, nothing lost.
  ASSERT_TRUE(t->set_order(1).ok());
  std::vector<uint32_t> order = walk(*t);
  EXPECT_EQ(order.size(), live);
  EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()).size(), order.size());
  t.reset();
  const std::string other = four_index_check_by_another_reader(folder);
  if (other.empty()) GTEST_SKIP() << "Perl XBase missing: the other reader's check was not made";
  EXPECT_EQ(other, "ok\n");
}

// A rebuild must never leave another station writing into a file nobody reads: while another process has
// the index open it is refused and the file stays; once it is closed the rebuild replaces the file, and a
// rebuild that fails leaves the old index.
TEST(DbfSharing, IndexRebuildWaitsUntilNoOtherStationHasItOpen) {
  TempDir dir;
  std::string path = dir.file("KT4000.DBF");
  std::string ntx = dir.file("KT4001.NTX");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto t = open_table(path);
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("KT04", Value(i)).ok());
  }
  ASSERT_TRUE(t->create_index(ntx, "KT04").ok());
  ASSERT_TRUE(t->set_order(1).ok());
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char c = 0;
    std::unique_ptr<Table> u;
    if (!Table::open(path, false, u).ok() || !u->add_index(ntx).ok()) _exit(2);
    if (::write(from_child[1], "r", 1) != 1 || ::read(to_child[0], &c, 1) != 1) _exit(3);
    if (!u->append().ok() || !u->put("KT04", Value(777)).ok() || !u->commit().ok()) _exit(4);
    if (::write(from_child[1], "d", 1) != 1 || ::read(to_child[0], &c, 1) != 1) _exit(5);
    u->close();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  struct stat before, after;
  ASSERT_EQ(::stat(ntx.c_str(), &before), 0);
  Status s = t->create_index(ntx, "KT04");
  EXPECT_EQ(s.code(), Status::Code::kLocked) << s.message();
  EXPECT_NE(s.message().find("KT4001.NTX"), std::string::npos) << s.message();
  ASSERT_EQ(::stat(ntx.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the file the other station writes into is still the index
  EXPECT_EQ(t->index_count(), 1);
  // The other station appends; this one sees it in the index.
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  ASSERT_EQ(::read(from_child[0], &c, 1), 1);
  ASSERT_TRUE(t->seek(Value(777)).ok());
  EXPECT_TRUE(t->found());
  EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
  ASSERT_EQ(::write(to_child[1], "q", 1), 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // Nobody else has it open now: the rebuild goes through and the order keeps its place.
  ASSERT_TRUE(t->create_index(ntx, "KT04").ok());
  EXPECT_EQ(t->index_count(), 1);
  EXPECT_EQ(t->order(), 1);
  ASSERT_TRUE(t->seek(Value(777)).ok());
  EXPECT_TRUE(t->found());
  EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
  // A rebuild whose new file cannot be written leaves the old index in use.
  set_write_hook([&](FileOp op, const std::string& p, uint64_t, size_t) { return op == FileOp::kLock || p.find("KT4001.NTX.") == std::string::npos; });
  s = t->create_index(ntx, "KT04");
  set_write_hook(nullptr);
  EXPECT_EQ(s.code(), Status::Code::kIoError);
  EXPECT_FALSE(fs::exists(ntx + ".new"));
  EXPECT_EQ(t->index_count(), 1);
  ASSERT_TRUE(t->seek(Value(777)).ok());
  EXPECT_TRUE(t->found());
  EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
  ::close(to_child[0]);
  ::close(to_child[1]);
  ::close(from_child[0]);
  ::close(from_child[1]);
}

// The index change counter has 16 bits: 65,536 changes by another station bring it back to the value a
// reader saw. The reader must still notice that its cached pages are stale: when the changes moved the
// file's time on, and when the time was set back after them (a copy keeping times over the live file).
TEST(DbfLocks, ChangeCounterComingRoundIsNoticed) {
  for (const bool time_set_back : {false, true}) {
    SCOPED_TRACE(time_set_back ? "time set back" : "time moved on");
    TempDir dir;
    std::string path = dir.file("KT5000.DBF");
    std::string ntx = dir.file("KT5001.NTX");
    ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
    auto a = open_table(path);
    for (int i = 1; i <= 200; ++i) {
      ASSERT_TRUE(a->append().ok());
      ASSERT_TRUE(a->put("KT04", Value(i * 10)).ok());
    }
    ASSERT_TRUE(a->create_index(ntx, "KT04").ok());
    ASSERT_TRUE(a->set_order(1).ok());
    auto b = open_table(path);
    ASSERT_TRUE(b->add_index(ntx).ok());
    ASSERT_TRUE(b->set_order(1).ok());
    ASSERT_TRUE(b->seek(Value(1500)).ok());
    ASSERT_TRUE(b->found());
    std::string header = read_bytes(ntx).substr(0, 12);
    struct stat before;
    ASSERT_EQ(::stat(ntx.c_str(), &before), 0);
    // The changes come at least one file-time tick after b last looked at the file (they take far longer).
    if (time_set_back) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // One change inside one leaf page (root and free list stay) ...
    ASSERT_TRUE(a->seek(Value(1500)).ok());
    ASSERT_TRUE(a->lock_record());
    ASSERT_TRUE(a->put("KT04", Value(1505)).ok());
    ASSERT_TRUE(a->commit().ok());
    // ... and 65,535 more, of which only the counter is written here; then the time they would have taken,
    // or the time from before.
    ASSERT_EQ(read_bytes(ntx).substr(4, 8), header.substr(4));
    int fd = ::open(ntx.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, header.data() + 2, 2, 2), 2);
    if (!time_set_back) {
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      times[1].tv_sec += 1;
      ASSERT_EQ(::futimens(fd, times), 0);
    }
    ::close(fd);
    if (time_set_back) {
      set_time_back(ntx, before);
      struct stat after;
      ASSERT_EQ(::stat(ntx.c_str(), &after), 0);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      ASSERT_EQ(after.st_size, before.st_size);
    }
    ASSERT_EQ(read_bytes(ntx).substr(0, 12), header);
    ::usleep(20000);  // far less than 65,535 locked changes take
    ASSERT_TRUE(b->seek(Value(1505)).ok());
    EXPECT_TRUE(b->found());
    ASSERT_TRUE(b->seek(Value(1500)).ok());
    EXPECT_FALSE(b->found());
  }
}

// Opening an index reads its header without waiting for a writer: what the change counter, root and free
// list said is read again under the first read's lock. A writer's lock (held here through another open of
// the file) therefore does not hold up the open, only the first read; once it is let go, the change it
// made is seen.
TEST(DbfLocks, IndexOpensWhileAWriterHoldsItsLock) {
  TempDir dir;
  std::string path = dir.file("KT6000.DBF");
  std::string ntx = dir.file("KT6001.NTX");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto a = open_table(path);
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(a->append().ok());
    ASSERT_TRUE(a->put("KT04", Value(i * 10)).ok());
  }
  ASSERT_TRUE(a->create_index(ntx, "KT04").ok());
  ASSERT_TRUE(a->set_order(1).ok());

  int fd = ::open(ntx.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kNtxLockBase);
  fl.l_len = static_cast<off_t>(kNtxLockPoolLen + 1);
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  // Should the open wait for the lock after all, it is let go after a while and the test fails, not hangs.
  std::atomic<bool> opened{false}, let_go{false};
  std::thread holder([&] {
    for (int i = 0; i < 500 && !opened; ++i) ::usleep(10000);
    let_go = true;
    struct flock un = fl;
    un.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &un);
  });
  auto b = open_table(path);
  Status s = b->add_index(ntx);
  const bool waited = let_go;
  opened = true;
  holder.join();
  ::close(fd);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(waited);

  // A change after b's open: b's first read sees it (and the tree as it stands then).
  ASSERT_TRUE(a->seek(Value(1500)).ok());
  ASSERT_TRUE(a->lock_record());
  ASSERT_TRUE(a->put("KT04", Value(1505)).ok());
  ASSERT_TRUE(a->commit().ok());
  ASSERT_TRUE(b->set_order(1).ok());
  ASSERT_TRUE(b->seek(Value(1505)).ok());
  EXPECT_TRUE(b->found());
  ASSERT_TRUE(b->seek(Value(1500)).ok());
  EXPECT_FALSE(b->found());
  EXPECT_TRUE(b->check_index(1).ok());
}

// The change-note file beside a table: an open that only reads takes no slot of it; the first change takes
// a slot, held until the table is closed. So stations that only look things up do not use up the slots
// the writers need. The file has its whole length from its making (the tables' folder is packed and
// copied with it).
TEST(DbfSharing, OnlyATableThatChangesTakesANoteSlot) {
  TempDir dir;
  std::string path = dir.file("KT7000.DBF");
  std::string ntx = dir.file("KT7001.NTX");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  {
    auto w = open_table(path, true);
    for (int i = 1; i <= 50; ++i) {
      ASSERT_TRUE(w->append().ok());
      ASSERT_TRUE(w->put("KT04", Value(i)).ok());
    }
    ASSERT_TRUE(w->create_index(ntx, "KT04").ok());
    ASSERT_TRUE(w->close().ok());
  }
  const std::string notes = dir.file("KT7000.NTJ");
  ::unlink(notes.c_str());
  auto held_slots = [&] {
    int fd = ::open(notes.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    int held = 0;
    for (int i = 0; i < 128; ++i) {
      struct flock fl;
      std::memset(&fl, 0, sizeof fl);
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = i;
      fl.l_len = 1;
      if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) ++held;
    }
    ::close(fd);
    return held;
  };
  auto size_of = [&] {
    struct stat st;
    return ::stat(notes.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  std::vector<std::unique_ptr<Table>> readers;
  for (int n = 0; n < 3; ++n) {
    readers.push_back(open_table(path));
    ASSERT_TRUE(readers.back()->add_index(ntx).ok());
    ASSERT_TRUE(readers.back()->set_order(1).ok());
    ASSERT_TRUE(readers.back()->seek(Value(25)).ok());
    ASSERT_TRUE(readers.back()->found());
  }
  EXPECT_EQ(held_slots(), -1);
  EXPECT_EQ(size_of(), -1);  // tables only read make no note file (nor take a slot)

  Table& a = *readers[0];
  ASSERT_TRUE(a.lock_record());
  ASSERT_TRUE(a.put("KT04", Value(2500)).ok());
  ASSERT_TRUE(a.commit().ok());
  EXPECT_EQ(held_slots(), 1);
  EXPECT_GT(size_of(), 0);  // made by the first writer, as long as its slot needs
  EXPECT_LE(size_of(), 4096 + 2 * 16384);
  ASSERT_TRUE(a.seek(Value(26)).ok());
  ASSERT_TRUE(a.lock_record());
  ASSERT_TRUE(a.put("KT04", Value(2600)).ok());
  ASSERT_TRUE(a.commit().ok());
  EXPECT_EQ(held_slots(), 1);  // the same slot for every change of this open

  Table& b = *readers[1];
  ASSERT_TRUE(b.seek(Value(2500)).ok());
  EXPECT_TRUE(b.found());
  ASSERT_TRUE(b.lock_record());
  ASSERT_TRUE(b.put("KT04", Value(2501)).ok());
  ASSERT_TRUE(b.commit().ok());
  EXPECT_EQ(held_slots(), 2);
  EXPECT_LE(size_of(), 4096 + 4 * 16384);  // grown by the second writer's slot only
  ASSERT_TRUE(a.close().ok());
  EXPECT_EQ(held_slots(), 1);
  EXPECT_TRUE(b.check_index(1).ok());
}

// Every file of `folder` by name with its bytes.
std::map<std::string, std::string> folder_bytes(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_bytes(e.path().string());
  return out;
}

// A key change cut off after each of its writes leaves a note behind. A copy of the folder and the folder
// moved elsewhere open and are put right from their own files: the note names the indexes by file name, so
// the original's files stay byte for byte as they were when the copy is opened.
TEST(DbfSharing, ANoteLeftBehindRepairsTheCopyOrMovedFolderItLiesIn) {
  TempDir dir;
  const std::string base = dir.file("base");
  fs::create_directories(base);
  Model model;
  make_change_table(base, 20, model);
  if (HasFatalFailure()) return;
  int cases = 0;
  for (int cut = 0;; ++cut) {
    const std::string a = dir.file("a"), copy = dir.file("copy"), moved = dir.file("moved");
    for (const std::string& f : {a, copy, moved}) fs::remove_all(f);
    fs::copy(base, a);
    int writes = 0;
    set_write_hook([&](FileOp op, const std::string&, uint64_t, size_t) { return op != FileOp::kWrite || ++writes <= cut; });
    {
      auto t = open_change_table(a);
      ASSERT_NE(t, nullptr);
      ASSERT_TRUE(t->go_to(5).ok());
      ASSERT_TRUE(t->lock_record());
      ASSERT_TRUE(t->put("KT04", Value(4001)).ok());
      ASSERT_TRUE(t->put("KT12", Value(name_for(4001))).ok());
      if (t->commit().ok()) {
        set_write_hook(nullptr);
        break;
      }
    }  // dropped as a crash leaves it
    set_write_hook(nullptr);
    ++cases;
    const std::string where = "cut at write " + std::to_string(cut + 1);
    const auto before = folder_bytes(a);
    ASSERT_TRUE(before.count("KT3000.NTJ")) << where;
    fs::copy(a, copy);
    {
      auto t = open_change_table(copy);
      ASSERT_NE(t, nullptr) << where;
      for (int i = 1; i <= 3; ++i) EXPECT_TRUE(t->check_index(i).ok()) << where << ": " << t->check_index(i).message();
    }
    EXPECT_TRUE(folder_bytes(a) == before) << where << ": the original changed";
    fs::rename(a, moved);
    auto t = open_change_table(moved);
    ASSERT_NE(t, nullptr) << where;
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(t->check_index(i).ok()) << where << ": " << t->check_index(i).message();
  }
  EXPECT_GT(cases, 3);
}

// A table of 30 records with an index on KT04, for the note file tests.
std::unique_ptr<Table> small_indexed_table(const std::string& path, const std::string& ntx) {
  EXPECT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto t = open_table(path);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_TRUE(t->append().ok());
    EXPECT_TRUE(t->put("KT04", Value(i)).ok());
  }
  EXPECT_TRUE(t->create_index(ntx, "KT04").ok());
  EXPECT_TRUE(t->unlock_all().ok());
  return t;
}

// Changes the key of record `r` to `v` under its lock.
Status change_key(Table& t, uint32_t r, int v) {
  Status s = t.go_to(r);
  if (s.ok() && !t.lock_record(&s)) return s;
  if (s.ok()) s = t.put("KT04", Value(v));
  if (s.ok()) s = t.commit();
  return s;
}

// A record whose entry another program left under a stale key (or left out) when it died: changing the
// record's key finds nothing to remove under the key on disk. The record must end with exactly its one
// entry, and the error log names the index, the record and the table.
TEST(DbfFaults, AStaleEntryMetWhileWritingIsRepairedAndLogged) {
  struct Case {
    const char* what;
    bool stale_key;  // the record has an entry under another key (else none at all)
  };
  for (const Case& c : {Case{"stale key", true}, Case{"no entry", false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("KT6000.DBF"), ntx = dir.file("KT6001.NTX");
    small_indexed_table(path, ntx).reset();
    {
      NtxIndex other;  // another program, dying half way through a change of record 7
      ASSERT_TRUE(other.open(ntx, false).ok());
      ASSERT_TRUE(other.begin_write().ok());
      bool removed = false;
      ASSERT_TRUE(other.remove(ntx_number_key(7, 7, 0), 7, &removed).ok());
      ASSERT_TRUE(removed);
      if (c.stale_key) {
        ASSERT_TRUE(other.insert(ntx_number_key(500, 7, 0), 7).ok());
      }
      ASSERT_TRUE(other.end_write().ok());
    }
    std::vector<std::string> logged;
    set_repair_log([&](const std::string& text) { logged.push_back(text); });
    auto t = open_table(path);
    ASSERT_TRUE(t->add_index(ntx).ok());
    ASSERT_TRUE(t->go_to(7).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("KT04", Value(70)).ok());
    ASSERT_TRUE(t->commit().ok());
    set_repair_log(nullptr);
    EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
    ASSERT_EQ(logged.size(), 1u);
    for (const char* part : {"KT6001.NTX", "RECORD 7 ", "KT6000.DBF"}) EXPECT_NE(logged[0].find(part), std::string::npos) << logged[0];
  }
}

// A writer puts a record's new key in before the record: until the record is written (or, should it die,
// until the entry is repaired) the index holds an entry whose record has another key. A seek never hands
// that record back for the key: while the writer holds the record the entry is passed over and stays;
// once nobody holds it, the seek also removes the entry (logged), and the index is exact again.
TEST(DbfSharing, ASeekPassesOverAnEntryWhoseRecordHoldsAnotherKey) {
  TempDir dir;
  const std::string path = dir.file("KT6000.DBF"), ntx = dir.file("KT6001.NTX");
  small_indexed_table(path, ntx).reset();
  std::vector<std::string> logged;
  set_repair_log([&](const std::string& text) { logged.push_back(text); });
  std::unique_ptr<Table> writer, reader;
  ASSERT_TRUE(Table::open(path, false, writer).ok() && writer->add_index(ntx).ok());
  ASSERT_TRUE(Table::open(path, false, reader).ok() && reader->add_index(ntx).ok());
  ASSERT_TRUE(reader->set_order(1).ok());
  // The writer's record write fails after its new key went in: it keeps the record locked and pending.
  set_write_hook([&](FileOp op, const std::string& p, uint64_t, size_t) { return op != FileOp::kWrite || p != path; });
  EXPECT_FALSE(change_key(*writer, 7, 500).ok());
  set_write_hook(nullptr);
  auto seek = [&](int v) {
    EXPECT_TRUE(reader->seek(Value(v)).ok());
    return reader->found() ? static_cast<int>(reader->recno()) : 0;
  };
  EXPECT_EQ(seek(500), 0);  // record 7 still holds 7
  EXPECT_EQ(seek(7), 7);
  EXPECT_TRUE(logged.empty());  // the writer's entry stays for it
  ASSERT_TRUE(writer->commit().ok());
  EXPECT_EQ(seek(500), 7);
  EXPECT_EQ(seek(7), 0);  // the old entry, not yet taken out by the writer, is never handed back
  EXPECT_TRUE(reader->check_index(1).ok());

  // A writer that died between its new key and its record: the next seek for that key removes it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_write_hook([&](FileOp op, const std::string& p, uint64_t, size_t) {
      if (op == FileOp::kWrite && p == path) ::raise(SIGKILL);
      return true;
    });
    std::unique_ptr<Table> t;  // its own opens: locks of the parent's would outlive the child
    if (!Table::open(path, false, t).ok() || !t->add_index(ntx).ok()) _exit(2);
    change_key(*t, 9, 600);
    _exit(4);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_FALSE(reader->check_index(1).ok());  // the dead writer's key 600 stands for record 9
  EXPECT_EQ(seek(600), 0);
  EXPECT_EQ(seek(9), 9);
  EXPECT_TRUE(reader->check_index(1).ok()) << reader->check_index(1).message();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("INDEX KT6001.NTX RECORD 9 TABLE KT6000.DBF"), std::string::npos) << logged[0];
  set_repair_log(nullptr);
}

// Whatever the key's kind (one text field as it is or folded, one number field with or without
// decimals, a date field, texts and numbers in STR()/STRZERO() joined, other expressions, a FOR
// condition), a seek hands back a record only when the record holds the entry's key: an extra entry under
// another record's key, an entry whose record was changed behind the index and one whose record no longer
// meets the condition are passed over (and removed, no writer holding them). A number written in another
// layout (left-aligned, leading zeros) still holds the key of its value, as negative numbers and 0 do.
TEST(DbfSharing, ASeekPassesOverStaleEntriesOfEveryKeyKind) {
  struct Case {
    const char* key;
    std::function<Value(int)> value;  // the search value of record i's key
    const char* cond = "";            // holds for every record as written here
  };
  auto code = [](int i) { return "Ab" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  auto day = [](int i) { return xbase::Date::from_ymd(2024, 1, 1 + i % 28); };
  auto fold = [](std::string t, int (*f)(int)) {  // the codes are plain ASCII letters and digits
    for (char& c : t) c = static_cast<char>(f(static_cast<unsigned char>(c)));
    return t;
  };
  auto text = [](const char* format, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return std::string(buf);
  };
  const Case cases[] = {
      {"K05", [&](int i) { return Value(code(i)); }},
      {"LOWER(K05)", [&](int i) { return Value(fold(code(i), ::tolower)); }},
      {"UPPER(K05)", [&](int i) { return Value(fold(code(i), ::toupper)); }},
      {"K04", [](int i) { return Value((i - 5) * 10); }},
      {"K06", [](int i) { return Value(i - 5 + 0.25); }},
      {"K07", [&](int i) { return Value(day(i)); }},
      {"STR(K04,7)+K05", [&](int i) { return Value(text("%7.0f", (i - 5) * 10) + code(i)); }},
      {"STRZERO(K04,7)+UPPER(K05)",
       [&](int i) { return Value(text("%07.0f", (i - 5) * 10) + fold(code(i), ::toupper)); }},
      {"STR(K06,8,2)+K05", [&](int i) { return Value(text("%8.2f", i - 5 + 0.25) + code(i)); }},
      {"STR(K04,5)+K05", [&](int i) { return Value(text("%5.0f", (i - 5) * 10) + code(i)); }},
      {"STR(K04,2)+K05",  // "**" where the number does not fit
       [&](int i) {
         const std::string t = text("%2.0f", (i - 5) * 10);
         return Value((t.size() > 2 ? "**" : t) + code(i));
       }},
      {"STRZERO(K04,9)+K05", [&](int i) { return Value(text("%09.0f", (i - 5) * 10) + code(i)); }},
      {"STR(K06,10,2)+K05", [&](int i) { return Value(text("%10.2f", i - 5 + 0.25) + code(i)); }},
      {"DTOS(K07)+K05", [&](int i) { return Value(xbase::date_to_dtos(day(i)) + code(i)); }},
      {"LOWER(K05)", [&](int i) { return Value(fold(code(i), ::tolower)); }, "K04 < 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    const std::string path = dir.file("KT7000.DBF"), ntx = dir.file("KT7001.NTX");
    ASSERT_TRUE(Table::create(path, {{"K04", 'N', 7, 0}, {"K05", 'C', 10, 0}, {"K06", 'N', 8, 2}, {"K07", 'D', 8, 0}}).ok());
    // Record i as i (or as another number `as`; numbers below 5 are negative), through a table without the
    // index: behind its back.
    auto write = [&](Table& t, int i, int as) {
      ASSERT_TRUE(t.go_to(i).ok());
      ASSERT_TRUE(t.lock_record());
      ASSERT_TRUE(t.put("K04", Value((as - 5) * 10)).ok());
      ASSERT_TRUE(t.put("K05", Value(code(as))).ok());
      ASSERT_TRUE(t.put("K06", Value(as - 5 + 0.25)).ok());
      ASSERT_TRUE(t.put("K07", Value(day(as))).ok());
      ASSERT_TRUE(t.commit().ok());
    };
    {
      auto t = open_table(path);
      for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(t->append().ok());
        write(*t, i, i);
      }
      ASSERT_TRUE(t->create_index(ntx, c.key, c.cond).ok());
    }
    std::vector<std::string> logged;
    set_repair_log([&](const std::string& text) { logged.push_back(text); });
    auto behind = open_table(path);
    auto reader = open_table(path);
    ASSERT_TRUE(reader->add_index(ntx).ok() && reader->set_order(1).ok());
    auto seek = [&](int i) {
      EXPECT_TRUE(reader->seek(c.value(i), SeekMode::kExact).ok());
      return reader->found() ? static_cast<int>(reader->recno()) : 0;
    };
    // Numbers as another program may write them (0 as -0) hold the same keys.
    ASSERT_TRUE(behind->go_to(7).ok() && behind->lock_record());
    ASSERT_TRUE(behind->put_raw(0, "20     ").ok() && behind->put_raw(2, "2.25    ").ok() && behind->commit().ok());
    ASSERT_TRUE(behind->go_to(8).ok() && behind->lock_record());
    ASSERT_TRUE(behind->put_raw(0, "0000030").ok() && behind->put_raw(2, "00003.25").ok() && behind->commit().ok());
    ASSERT_TRUE(behind->go_to(5).ok() && behind->lock_record());
    ASSERT_TRUE(behind->put_raw(0, "     -0").ok() && behind->commit().ok());
    ASSERT_TRUE(behind->unlock_all().ok());
    for (int i : {1, 4, 5, 7, 8, 12, 20}) EXPECT_EQ(seek(i), i) << i;
    EXPECT_TRUE(logged.empty());

    // Record 3 with an extra entry under record 12's key, which stands in for 12's own entry meanwhile.
    ASSERT_EQ(seek(12), 12);
    const std::string key12 = reader->index(1).current().key;
    auto entry = [&](uint32_t r, bool in) {
      NtxIndex other;
      ASSERT_TRUE(other.open(ntx, false).ok());
      ASSERT_TRUE(other.begin_write().ok());
      bool removed = false;
      ASSERT_TRUE((in ? other.insert(key12, r) : other.remove(key12, r, &removed)).ok());
      ASSERT_TRUE(other.end_write().ok());
    };
    entry(12, false);
    entry(3, true);
    EXPECT_EQ(seek(12), 0);
    EXPECT_EQ(seek(3), 3);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("RECORD 3 "), std::string::npos) << logged[0];
    entry(12, true);
    EXPECT_TRUE(reader->check_index(1).ok()) << reader->check_index(1).message();
    EXPECT_EQ(seek(12), 12);

    // Record 7 changed behind the index: its entry under the old key leads nowhere.
    write(*behind, 7, 77);
    ASSERT_TRUE(behind->unlock_all().ok());
    EXPECT_EQ(seek(7), 0);
    EXPECT_TRUE(reader->eof());
    EXPECT_EQ(seek(8), 8);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[1].find("RECORD 7 "), std::string::npos) << logged[1];
    if (*c.cond) {
      // Record 5 keeps its key but no longer meets the condition.
      ASSERT_TRUE(behind->go_to(5).ok() && behind->lock_record());
      ASSERT_TRUE(behind->put("K04", Value(9990)).ok() && behind->unlock_all().ok());
      EXPECT_EQ(seek(5), 0);
      ASSERT_EQ(logged.size(), 3u);
      EXPECT_NE(logged[2].find("RECORD 5 "), std::string::npos) << logged[2];
    }
    set_repair_log(nullptr);
  }
}

// An index made elsewhere may keep a text key wider than its fields (padded with blanks) or narrower (cut
// off): a seek compares the record's key as cut or padded to the index's size.
TEST(DbfSharing, ASeekChecksKeysOfAnotherSizeThanTheirFields) {
  for (uint16_t size : {6, 14}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string path = dir.file("KT7000.DBF"), ntx = dir.file("KT7001.NTX");
    ASSERT_TRUE(Table::create(path, {{"K05", 'C', 10, 0}}).ok());
    std::vector<NtxEntry> entries;
    {
      auto t = open_table(path);
      for (int i = 1; i <= 20; ++i) {
        const std::string code = std::to_string(100000 + 7 * i) + "A";  // 7 characters
        ASSERT_TRUE(t->append().ok() && t->put("K05", Value(code)).ok() && t->commit().ok());
        std::string key = code;
        key.resize(size, ' ');
        entries.push_back({key, static_cast<uint32_t>(i)});
      }
    }
    // Record 3 also under its key with its last character changed (a blank in the wider key).
    std::vector<std::string> keys;  // of record i at i - 1
    for (const NtxEntry& e : entries) keys.push_back(e.key);
    std::string extra = keys[2];
    extra[size - 1] = 'x';
    entries.push_back({extra, 3});
    NtxSpec spec;
    spec.key_text = "K05";
    spec.key_size = size;
    NtxIndex::sort_entries(spec, entries);
    ASSERT_TRUE(NtxIndex::create(ntx, spec, entries).ok());
    auto t = open_table(path);
    ASSERT_TRUE(t->add_index(ntx).ok() && t->set_order(1).ok());
    for (int i : {1, 3, 12, 20}) {
      ASSERT_TRUE(t->seek(Value(keys[i - 1]), SeekMode::kExact).ok());
      EXPECT_TRUE(t->found() && t->recno() == static_cast<uint32_t>(i)) << i;
    }
    ASSERT_TRUE(t->seek(Value(extra), SeekMode::kExact).ok());
    EXPECT_FALSE(t->found());
  }
}

// With every note slot held by other writers a change is never made unnoted: it waits (for as long as it
// is given), says so in the log and fails before its first write, staying pending; once a slot is free the
// same commit goes through.
TEST(DbfSharing, WithEveryNoteSlotTakenAChangeWaitsAndIsRefusedLoudly) {
  TempDir dir;
  const std::string path = dir.file("KT6000.DBF"), ntx = dir.file("KT6001.NTX");
  auto first = small_indexed_table(path, ntx);
  ASSERT_TRUE(change_key(*first, 1, 100).ok());  // makes the note file, holds slot 0
  std::vector<std::string> logged;
  set_repair_log([&](const std::string& text) { logged.push_back(text); });
  set_note_slot_wait(std::chrono::milliseconds(0));
  int fd = ::open(dir.file("KT6000.NTJ").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 4095;  // every other slot's byte
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  auto t = open_table(path);
  ASSERT_TRUE(t->add_index(ntx).ok());
  const std::string index_before = read_bytes(ntx);
  Status s = change_key(*t, 2, 200);
  EXPECT_EQ(s.code(), Status::Code::kLocked) << s.message();
  EXPECT_TRUE(read_bytes(ntx) == index_before);
  EXPECT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_NE(line.find("KT6000.NTJ"), std::string::npos) << line;
  fl.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  ::close(fd);
  EXPECT_TRUE(t->commit().ok());
  set_note_slot_wait(std::chrono::milliseconds(2000));
  set_repair_log(nullptr);
  EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
  ASSERT_TRUE(t->set_order(1).ok());
  ASSERT_TRUE(t->seek(Value(200)).ok());
  EXPECT_TRUE(t->found());
}

// A note file cut short under a running writer (a backup copied over the live folder) is a damaged file:
// the next lock names it in the log and makes it whole, and the writer's next change is noted and made as
// ever, never a crash. Run in a child process, whose end tells.
TEST(DbfSharing, ANoteFileCutShortUnderAWriterIsLoggedAndMadeAnew) {
  TempDir dir;
  const std::string path = dir.file("KT6000.DBF"), ntx = dir.file("KT6001.NTX");
  small_indexed_table(path, ntx).reset();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> logged;
    set_repair_log([&](const std::string& text) { logged.push_back(text); });
    set_note_check_interval(std::chrono::milliseconds(0));  // the directory read at every lock
    std::unique_ptr<Table> t;
    if (!Table::open(path, false, t).ok() || !t->add_index(ntx).ok()) _exit(2);
    if (!change_key(*t, 1, 100).ok()) _exit(3);
    if (::truncate(dir.file("KT6000.NTJ").c_str(), 100) != 0) _exit(4);
    if (!change_key(*t, 2, 200).ok() || !change_key(*t, 3, 300).ok()) _exit(5);
    if (!t->check_index(1).ok()) _exit(6);
    if (logged.empty() || logged[0].find("KT6000.NTJ") == std::string::npos) _exit(7);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "the writer died of signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  struct stat info;
  ASSERT_EQ(::stat(dir.file("KT6000.NTJ").c_str(), &info), 0);
  EXPECT_GE(info.st_size, 4096);
}

// Whether the byte of slot `slot` of the note file at `path` is locked by a writer.
bool note_slot_held(const std::string& path, int slot) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = slot;
  fl.l_len = 1;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// Under the note file's name lies something the table store did not make: a link to a file elsewhere (the
// register's settings, another table of the folder), a second name of a file elsewhere, a link leading
// nowhere (out of the folder), a FIFO, a file that is no note file. It is never read through nor written:
// what it leads to keeps every byte and nothing comes into being outside the folder. The first writer that
// needs a note puts a new note file in its place under the name (logged, naming it); bookings of the table
// go on, those of a second open, which saw the same name, into the same new file.
TEST(DbfSharing, ANoteFileNameHoldingAnythingButANoteFileIsReplacedNeverFollowed) {
  const std::string settings = "[KASSE]\nKASSE=1\n" + std::string(4080, 'x') + "\n";
  enum class Kind { kLinkOut, kLinkToTable, kSecondName, kDangling, kFifo, kForeign };
  struct Case {
    const char* what;
    Kind kind;
  };
  for (const Case& c : {Case{"link to a file elsewhere", Kind::kLinkOut}, Case{"link to another table", Kind::kLinkToTable},
                        Case{"second name of a file elsewhere", Kind::kSecondName},
                        Case{"link leading nowhere", Kind::kDangling}, Case{"FIFO", Kind::kFifo},
                        Case{"no note file", Kind::kForeign}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = dir.file("d"), outside = dir.file("o");
    fs::create_directories(folder);
    fs::create_directories(outside);
    const std::string path = folder + "/KT6000.DBF", ntx = folder + "/KT6001.NTX", notes = folder + "/KT6000.NTJ";
    small_indexed_table(path, ntx).reset();
    const std::string ini = outside + "/kasse.ini", cash = folder + "/KT5000.DBF", nowhere = outside + "/gone.ini";
    write_bytes(ini, settings);
    ASSERT_TRUE(Table::create(cash, {{"KT04", 'N', 7, 0}}).ok());
    {
      auto t = open_table(cash);
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("KT04", Value(5)).ok());
      ASSERT_TRUE(t->close().ok());
    }
    const std::string cash_bytes = read_bytes(cash);
    switch (c.kind) {
      case Kind::kLinkOut: ASSERT_EQ(::symlink(ini.c_str(), notes.c_str()), 0); break;
      case Kind::kLinkToTable: ASSERT_EQ(::symlink("KT5000.DBF", notes.c_str()), 0); break;
      case Kind::kSecondName: ASSERT_EQ(::link(ini.c_str(), notes.c_str()), 0); break;
      case Kind::kDangling: ASSERT_EQ(::symlink(nowhere.c_str(), notes.c_str()), 0); break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(notes.c_str(), 0666), 0); break;
      case Kind::kForeign: write_bytes(notes, settings); break;
    }
    std::vector<std::string> logged;
    set_repair_log([&](const std::string& text) { logged.push_back(text); });
    set_note_check_interval(std::chrono::milliseconds(0));  // the note file looked at at every lock
    auto t = open_table(path);
    auto u = open_table(path);
    ASSERT_TRUE(t->add_index(ntx).ok());
    ASSERT_TRUE(u->add_index(ntx).ok());
    EXPECT_TRUE(t->set_order(1).ok());
    EXPECT_TRUE(t->seek(Value(7)).ok());
    EXPECT_TRUE(t->found());
    EXPECT_TRUE(read_bytes(ini) == settings) << "read through the name";
    Status s = change_key(*t, 1, 100);
    EXPECT_TRUE(s.ok()) << s.message();
    s = change_key(*u, 2, 200);
    EXPECT_TRUE(s.ok()) << s.message();
    s = change_key(*t, 3, 300);
    EXPECT_TRUE(s.ok()) << s.message();
    set_note_check_interval(kNoteCheckInterval);
    set_repair_log(nullptr);
    EXPECT_TRUE(read_bytes(ini) == settings) << "written through the name";
    struct stat st;
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);  // a second name went with the replacement
    EXPECT_TRUE(read_bytes(cash) == cash_bytes) << "the other table changed";
    EXPECT_FALSE(fs::exists(nowhere)) << "made outside the folder";
    // The name holds a note file of the store's own now, which both opens use.
    ASSERT_EQ(::lstat(notes.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_GE(st.st_size, 4096);
    EXPECT_TRUE(note_slot_held(notes, 0));
    EXPECT_TRUE(note_slot_held(notes, 1));
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].find("KT6000.NTJ"), std::string::npos) << logged[0];
    EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
    ASSERT_TRUE(t->seek(Value(200)).ok());
    EXPECT_TRUE(t->found());
  }
}

// Two writers find a link under the note file's name: the one that puts a new note file in its place and
// another that was about to do the same end up noting in that one file. The other writer is held at the
// folder's lock (taken here) until the first has replaced the name and noted a change; it then finds a
// note file under the name and uses it instead of replacing it again.
TEST(DbfSharing, WritersThatFindALinkUnderTheNoteFileNameAllNoteInTheOneFileMadeInItsPlace) {
  TempDir dir;
  const std::string folder = dir.file("d");
  fs::create_directories(folder);
  const std::string path = folder + "/KT6000.DBF", ntx = folder + "/KT6001.NTX", notes = folder + "/KT6000.NTJ";
  small_indexed_table(path, ntx).reset();
  const std::string ini = dir.file("kasse.ini"), settings = "[KASSE]\nKASSE=1\n";
  write_bytes(ini, settings);
  ASSERT_EQ(::symlink(ini.c_str(), notes.c_str()), 0);
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder_fd, 0);
  ASSERT_EQ(::flock(folder_fd, LOCK_EX), 0);
  int done[2], go[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(folder_fd);
    std::unique_ptr<Table> t;
    if (!Table::open(path, false, t).ok() || !t->add_index(ntx).ok()) ::_exit(2);
    if (!change_key(*t, 1, 100).ok()) ::_exit(3);
    char c = 1;
    if (::write(done[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(4);
    ::_exit(0);  // its slot held until here
  }
  // The child waits for the folder's lock.
  const std::string waiter = " " + std::to_string(pid) + " ";
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      waiting = waiting || (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
                            line.find(waiter) != std::string::npos);
    }
    if (!waiting) ::usleep(1000);
  }
  EXPECT_TRUE(waiting);
  // The first writer has put its new note file in place (as the store does: made aside, renamed over the
  // name) and noted a change in it.
  write_bytes(notes + ".made", "");
  ASSERT_EQ(::rename((notes + ".made").c_str(), notes.c_str()), 0);
  auto u = open_table(path);
  ASSERT_TRUE(u->add_index(ntx).ok());
  ASSERT_TRUE(change_key(*u, 2, 200).ok());
  ASSERT_EQ(::flock(folder_fd, LOCK_UN), 0);
  char c = 0;
  EXPECT_EQ(::read(done[0], &c, 1), 1);
  EXPECT_TRUE(note_slot_held(notes, 0));  // the first writer's
  EXPECT_TRUE(note_slot_held(notes, 1));  // the other's, in the same file
  EXPECT_EQ(::write(go[1], &c, 1), 1);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  for (int fd : {folder_fd, done[0], done[1], go[0], go[1]}) ::close(fd);
  EXPECT_TRUE(read_bytes(ini) == settings);
  EXPECT_TRUE(u->check_index(1).ok()) << u->check_index(1).message();
  ASSERT_TRUE(u->set_order(1).ok());
  ASSERT_TRUE(u->seek(Value(100)).ok());
  EXPECT_TRUE(u->found());
}

// The note file gets a second name from a copy of the folder made with links (as backups and snapshots
// make them), or another note file is put under its name (a restore) while a writer has the old one open.
// A writer that opens the table then notes in the file under the name, and so does the writer that had it
// open before, from its next change on; that one, killed half way through such a change, leaves its note
// where the other finds and replays it: every index exact again.
TEST(DbfSharing, AWriterNotesInTheFileUnderTheNoteNameAfterALinkCopyOrARestore) {
  set_note_check_interval(std::chrono::milliseconds(0));
  struct Restore {
    ~Restore() { set_note_check_interval(kNoteCheckInterval); }
  } restore;
  enum class Kind { kLinkCopy, kRestored };
  for (Kind kind : {Kind::kLinkCopy, Kind::kRestored}) {
    SCOPED_TRACE(kind == Kind::kLinkCopy ? "copy of the folder made with links" : "note file restored from a copy");
    int cases = 0, damaged = 0;
    for (int die_at = 1; die_at <= 12; ++die_at) {
      SCOPED_TRACE("killed at index write " + std::to_string(die_at));
      TempDir dir;
      const std::string folder = dir.file("d"), copy = dir.file("backup"), notes = folder + "/KT3000.NTJ";
      fs::create_directories(folder);
      Model model;
      make_change_table(folder, 20, model);
      if (HasFatalFailure()) return;
      int ready[2], go[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto t = open_change_table(folder);
        if (!t || !change_key(*t, 1, 100).ok()) ::_exit(2);  // the note file made, a note in it
        char c = 1;
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
        int writes = 0;
        set_write_hook([&](FileOp op, const std::string& path, uint64_t, size_t) {
          if (op == FileOp::kWrite && path.find(".NTX") != std::string::npos && ++writes == die_at) ::raise(SIGKILL);
          return true;
        });
        change_key(*t, 3, 300 + die_at);
        ::_exit(4);  // the change needed fewer writes
      }
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      if (kind == Kind::kLinkCopy) {
        fs::create_directories(copy);
        for (const auto& e : fs::directory_iterator(folder)) {
          fs::create_hard_link(e.path(), copy + "/" + e.path().filename().string());
        }
        ASSERT_EQ(fs::hard_link_count(notes), 2u);
      } else {
        write_bytes(notes + ".copy", read_bytes(notes));
        ASSERT_EQ(::rename((notes + ".copy").c_str(), notes.c_str()), 0);
      }
      auto survivor = open_change_table(folder);
      ASSERT_NE(survivor, nullptr);
      ASSERT_TRUE(change_key(*survivor, 2, 200).ok());
      ASSERT_EQ(::write(go[1], &c, 1), 1);
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
      if (WIFEXITED(st) && WEXITSTATUS(st) == 4) break;
      ASSERT_TRUE(WIFSIGNALED(st)) << st;
      ++cases;
      auto exact = [&] {
        for (int i = 1; i <= kChangeIndexCount; ++i) {
          if (!survivor->check_index(i).ok()) return false;
        }
        return true;
      };
      damaged += !exact();
      ASSERT_TRUE(survivor->repair_notes().ok());
      EXPECT_TRUE(exact()) << "the killed writer's note was not replayed";
      if (kind == Kind::kLinkCopy) {
        EXPECT_EQ(fs::hard_link_count(notes), 2u) << "the note file was replaced";
      }
    }
    EXPECT_GE(cases, 6);
    EXPECT_GT(damaged, 0);
  }
}

// A note names the indexes it is about by file name: one naming an index beside the table that this table
// has not attached (another table's, or crafted) never reaches it, however often the note is looked at:
// that index keeps every byte, and the log tells once. What the note says of the table's own index is
// replayed.
TEST(DbfSharing, ANoteReplaysOnlyIntoTheIndexesItsTableHasAttached) {
  TempDir dir;
  const std::string path = dir.file("KT2000.DBF"), ntx = dir.file("KT2001.NTX");
  const std::string other = dir.file("KT3000.DBF"), other_ntx = dir.file("KT3001.NTX");
  small_indexed_table(path, ntx).reset();
  ASSERT_TRUE(Table::create(other, {{"KT04", 'N', 7, 0}}).ok());
  {
    auto t = open_table(other);
    for (int i = 1; i <= 30; ++i) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("KT04", Value(1000 + i)).ok());
    }
    ASSERT_TRUE(t->create_index(other_ntx, "KT04").ok());
  }
  const NtxEntry first = testing_support::first_index_entry(other_ntx);
  ASSERT_EQ(first.recno, 1u);
  // A stale entry of record 1 in the table's own index, as a writer that died half way leaves it.
  {
    NtxIndex own;
    ASSERT_TRUE(own.open(ntx, false).ok());
    ASSERT_TRUE(own.begin_write().ok());
    ASSERT_TRUE(own.insert(ntx_number_key(500, 7, 0), 1).ok());
    ASSERT_TRUE(own.end_write().ok());
  }
  write_bytes(dir.file("KT2000.NTJ"),
              testing_support::crafted_note_file(1, {{"KT2001.NTX", {ntx_number_key(500, 7, 0)}}, {"KT3001.NTX", {first.key}}}));
  const std::string other_before = read_bytes(other_ntx);
  std::vector<std::string> logged;
  set_repair_log([&](const std::string& text) { logged.push_back(text); });
  set_note_check_interval(std::chrono::milliseconds(0));
  auto t = open_table(path);
  ASSERT_TRUE(t->add_index(ntx).ok());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->unlock_all().ok());
    ASSERT_TRUE(t->repair_notes().ok());
  }
  ASSERT_TRUE(change_key(*t, 1, 100).ok());
  set_note_check_interval(kNoteCheckInterval);
  set_repair_log(nullptr);
  EXPECT_TRUE(read_bytes(other_ntx) == other_before) << "another table's index changed";
  EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
  int told = 0;
  for (const auto& line : logged) told += line.find("KT3001.NTX") != std::string::npos;
  EXPECT_EQ(told, 1);
  for (const auto& line : logged) EXPECT_NE(line.find("KT2000"), std::string::npos) << line;
}

// A failed commit is not forgotten: the buffer stays changed through locks, unlocks and moves, which report
// the failure and keep the record and its lock; committing again writes it once, also after a failure
// half way through an index change and further changes of the record.
TEST(DbfFaults, FailedCommitStaysPendingThroughLocksAndMoves) {
  TempDir dir;
  std::string path = dir.file("KT6000.DBF");
  std::string ntx = dir.file("KT6001.NTX");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}}).ok());
  auto t = open_table(path);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("KT04", Value(i)).ok());
  }
  ASSERT_TRUE(t->create_index(ntx, "KT04").ok());
  ASSERT_TRUE(t->go_to(2).ok());
  ASSERT_TRUE(t->lock_record());
  ASSERT_TRUE(t->put("KT04", Value(99)).ok());
  set_write_hook([](FileOp op, const std::string&, uint64_t, size_t) { return op == FileOp::kLock; });
  EXPECT_EQ(t->commit().code(), Status::Code::kIoError);
  EXPECT_EQ(t->commit().code(), Status::Code::kIoError);  // again: not "done" while nothing was written
  EXPECT_FALSE(t->go_to(3).ok());
  EXPECT_EQ(t->recno(), 2u);
  EXPECT_EQ(t->get("KT04"), Value(99));
  Status why;
  EXPECT_FALSE(t->lock_record(&why));
  EXPECT_EQ(why.code(), Status::Code::kIoError);
  EXPECT_FALSE(t->unlock_all().ok());
  EXPECT_FALSE(t->lock_file(&why));
  EXPECT_FALSE(t->clear_indexes().ok());
  EXPECT_EQ(t->index_count(), 1);
  set_write_hook(nullptr);
  {
    auto other = open_table(path);
    ASSERT_TRUE(other->go_to(2).ok());
    EXPECT_FALSE(other->lock_record(&why));  // the pending change kept its lock
    EXPECT_EQ(why.code(), Status::Code::kLocked);
    EXPECT_EQ(other->get("KT04"), Value(2));
  }
  ASSERT_TRUE(t->commit().ok());
  // The index's change counter is written, but its page write fails; then the record changes again before
  // the retry.
  ASSERT_TRUE(t->lock_record());
  ASSERT_TRUE(t->put("KT04", Value(77)).ok());
  set_write_hook([&](FileOp op, const std::string& p, uint64_t offset, size_t) { return op == FileOp::kLock || !(p == ntx && offset >= 1024); });
  EXPECT_EQ(t->commit().code(), Status::Code::kIoError);
  set_write_hook(nullptr);
  ASSERT_TRUE(t->put("KT04", Value(55)).ok());
  ASSERT_TRUE(t->commit().ok());
  ASSERT_TRUE(t->unlock_all().ok());
  // Appended, its keys in, the record write fails: committed again, its key stands once.
  ASSERT_TRUE(t->append().ok());
  ASSERT_TRUE(t->put("KT04", Value(66)).ok());
  set_write_hook([&](FileOp op, const std::string& p, uint64_t, size_t) { return op == FileOp::kLock || p != path; });
  EXPECT_EQ(t->commit().code(), Status::Code::kIoError);
  set_write_hook(nullptr);
  ASSERT_TRUE(t->commit().ok());
  ASSERT_TRUE(t->close().ok());
  t = open_table(path);
  ASSERT_TRUE(t->add_index(ntx).ok());
  EXPECT_TRUE(t->check_index(1).ok()) << t->check_index(1).message();
  ASSERT_TRUE(t->set_order(1).ok());
  EXPECT_EQ(walk(*t), (std::vector<uint32_t>{1, 3, 4, 5, 2, 6}));
  ASSERT_TRUE(t->go_to(2).ok());
  EXPECT_EQ(t->get("KT04"), Value(55));
}

// sync makes what was committed durable: each file written (table, memo, every index) is flushed to the
// disk after its last write, the buffer is committed first, and a failed flush reaches the caller.
TEST(DbfFaults, SyncFlushesEveryFileAfterItsLastWrite) {
  TempDir dir;
  std::string path = dir.file("KT7000.DBF");
  ASSERT_TRUE(Table::create(path, {{"KT04", 'N', 7, 0}, {"KT13", 'M', 10, 0}}).ok());
  Workspace ws;
  ASSERT_TRUE(ws.open(path, "", false).ok());
  Table* t = ws.current();
  ASSERT_TRUE(t->create_index(dir.file("KT7001.NTX"), "KT04").ok());
  ASSERT_TRUE(t->create_index(dir.file("KT7002.NTX"), "STR(KT04,7)", "KT04 > 0").ok());
  std::vector<std::pair<FileOp, std::string>> ops;
  set_write_hook([&](FileOp op, const std::string& p, uint64_t, size_t) {
    if (op != FileOp::kLock) ops.emplace_back(op, fs::path(p).filename().string());
    return true;
  });
  ASSERT_TRUE(t->append().ok());
  ASSERT_TRUE(t->put("KT04", Value(5)).ok());
  ASSERT_TRUE(t->put("KT13", Value("Beleg 1")).ok());  // left in the buffer: sync commits it
  Status s = ws.sync_all();
  set_write_hook(nullptr);
  ASSERT_TRUE(s.ok()) << s.message();
  for (const char* f : {"KT7000.DBF", "KT7000.DBT", "KT7001.NTX", "KT7002.NTX"}) {
    int last_write = -1, last_sync = -1;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].second != f) continue;
      (ops[i].first == FileOp::kWrite ? last_write : last_sync) = static_cast<int>(i);
    }
    EXPECT_GE(last_write, 0) << f;
    EXPECT_GT(last_sync, last_write) << f;
  }
  set_write_hook([](FileOp op, const std::string& p, uint64_t, size_t) { return !(op == FileOp::kSync && p.find("KT7002") != std::string::npos); });
  s = t->sync();
  set_write_hook(nullptr);
  EXPECT_EQ(s.code(), Status::Code::kIoError);
  EXPECT_NE(s.message().find("KT7002.NTX"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace dbf
