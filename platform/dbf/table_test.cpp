#include "platform/dbf/table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/dbf/workspace.h"
#include "platform/xbase/date.h"

namespace dbf {
namespace {

using xbase::Value;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dbftestXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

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
  set_write_hook([&](FileOp, const std::string& p, uint64_t, size_t) { return p != fail_on; });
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
    set_write_hook([&](FileOp, const std::string&, uint64_t, size_t) { return ++writes <= cut || total_writes < 0; });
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

}  // namespace
}  // namespace dbf
