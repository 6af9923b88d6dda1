// A short mutation run over what the register reads from outside: expressions (index keys and FOR
// conditions come from files, list forms from settings), and table, memo and index files damaged on disk
// or sent by a server. A fixed seed and a fixed number of rounds, so a run is the same each time and brief
// also under the sanitizers, which turn any out-of-bounds access, overflow or leak into a failure. Every
// input must give a result or an error; the readers may refuse a file, never crash or hang on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/dbf/ntx.h"
#include "platform/dbf/table.h"
#include "platform/xbase/expr.h"

namespace dbf {
namespace {

namespace fs = std::filesystem;
using xbase::Value;

constexpr int kRounds = 300;  // per reader

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Damages `s` in one to four ways: bits, bytes, boundary numbers over 1, 2 or 4 bytes, cuts, inserts,
// copies of a piece elsewhere.
class Mutator {
 public:
  std::string operator()(std::string s) {
    const int n = 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) once(s);
    return s;
  }

 private:
  size_t pos(const std::string& s) { return s.empty() ? 0 : rng_() % s.size(); }
  void once(std::string& s) {
    static const uint32_t kBoundaries[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    switch (rng_() % 7) {
      case 0:
        if (!s.empty()) s[pos(s)] ^= static_cast<char>(1 << (rng_() % 8));
        break;
      case 1:
        if (!s.empty()) s[pos(s)] = static_cast<char>(rng_());
        break;
      case 2: {
        const uint32_t v = kBoundaries[rng_() % std::size(kBoundaries)];
        const size_t width = size_t{1} << (rng_() % 3);
        const size_t at = pos(s);
        for (size_t k = 0; k < width && at + k < s.size(); ++k) s[at + k] = static_cast<char>(v >> (8 * k));
        break;
      }
      case 3:
        s.resize(pos(s));
        break;
      case 4:
        s.insert(pos(s), std::string(1 + rng_() % 16, static_cast<char>(rng_())));
        break;
      case 5:
        if (!s.empty()) s.erase(pos(s), 1 + rng_() % 16);
        break;
      default: {
        if (s.size() < 2) break;
        const size_t from = pos(s), len = 1 + rng_() % std::min<size_t>(64, s.size() - from);
        const std::string piece = s.substr(from, len);
        s.replace(pos(s), std::min(len, s.size()), piece);
        break;
      }
    }
  }
  std::mt19937 rng_{20261215};
};

class Record : public xbase::ExprContext {
 public:
  std::optional<Value> lookup(std::string_view, std::string_view name) override {
    if (name == "NAME") return Value("Kaffee    ");
    if (name == "PRICE") return Value::number(12.5, 8, 2);
    if (name == "DAY") return Value(xbase::Date::from_ymd(2024, 3, 5));
    if (name == "OK") return Value(true);
    if (name == "NUM") return Value(int64_t{42});
    return std::nullopt;
  }
};

TEST(Fuzz, ExpressionsCompileAndEvaluateOrGiveAnError) {
  const std::vector<std::string> seeds = {
      "UPPER(NAME)+STR(PRICE,8,2)",
      "DTOS(DAY+NUM)+IIF(OK,'J','N')",
      "DAY - 2147483647 + NUM * 99999999999",
      "SUBSTR(NAME, NUM, -5) $ LEFT(NAME, 3) .AND. .NOT. OK",
      "VAL(STR(PRICE ^ 10, 20, 4)) / (NUM - 42) % 7",
      "TRANSFORM(PRICE, '@E 999,999.99') + SPACE(NUM) + REPLICATE('x', 3)",
      "CTOD('31.12.9999') + 1 > DAY .OR. EMPTY(NAME)",
  };
  Mutator mutate;
  Record record;
  int compiled = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = mutate(seeds[round % seeds.size()]);
    std::string error;
    auto e = xbase::Expr::compile(text, &error);
    if (!e) continue;
    ++compiled;
    Value out;
    e->eval(record, out, &error);
  }
  EXPECT_GT(compiled, 0);  // the run reached the evaluator
}

// A table with every field kind, memos and an index, written once; each round damages one of its files.
class FuzzFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kasse-fuzz-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string dbf = dir_ + "/T.DBF";
    ASSERT_TRUE(Table::create(dbf, {{"NAME", 'C', 10, 0},
                                    {"PRICE", 'N', 8, 2},
                                    {"DAY", 'D', 8, 0},
                                    {"OK", 'L', 1, 0},
                                    {"NOTE", 'M', 10, 0}})
                    .ok());
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::open(dbf, true, t).ok());
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("NAME", Value("N" + std::to_string(i * 7 % 40))).ok());
      ASSERT_TRUE(t->put("PRICE", Value::number(i * 1.25, 8, 2)).ok());
      ASSERT_TRUE(t->put("DAY", Value(xbase::Date::from_ymd(2024, 1, 1 + i % 28))).ok());
      ASSERT_TRUE(t->put("OK", Value(i % 2 == 0)).ok());
      if (i % 3 == 0) {
        ASSERT_TRUE(t->put("NOTE", Value(std::string(100 + i * 20, 'm'))).ok());
      }
      ASSERT_TRUE(t->commit().ok());
    }
    ASSERT_TRUE(t->create_index(dir_ + "/T1.NTX", "UPPER(NAME)+DTOS(DAY)").ok());
    ASSERT_TRUE(t->close().ok());
    for (const char* f : {"T.DBF", "T.DBT", "T1.NTX"}) good_[f] = read_bytes(dir_ + "/" + f);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the good files, `name` replaced by `bytes`.
  void place(const std::string& name, const std::string& bytes) {
    for (const auto& [f, data] : good_) write_bytes(dir_ + "/" + f, f == name ? bytes : data);
  }

  // Opens the table (and the index when asked) and reads every record and key it can; errors are answers.
  void read_all(bool with_index) {
    std::unique_ptr<Table> t;
    if (!Table::open(dir_ + "/T.DBF", false, t).ok()) return;
    if (with_index && t->add_index(dir_ + "/T1.NTX").ok()) {
      t->set_order(1);
      t->check_index(1);
      int steps = 0;
      for (Status s = t->go_top(); s.ok() && !t->eof() && steps < 200; s = t->skip(1), ++steps) {
        t->get("NAME");
      }
      t->seek(Value("N1"), SeekMode::kPrefix);
    } else {
      const uint32_t n = t->reccount();
      for (uint32_t r = 1; r <= n && r <= 200; ++r) {
        if (!t->go_to(r).ok()) break;
        for (int i = 0; i < t->field_count(); ++i) t->get(i);
      }
    }
    t->close();
  }

  std::string dir_;
  std::map<std::string, std::string> good_;
};

TEST_F(FuzzFiles, DamagedTableMemoAndIndexFilesAreReadOrRefused) {
  Mutator mutate;
  for (int round = 0; round < kRounds; ++round) {
    const char* name = round % 3 == 0 ? "T.DBF" : round % 3 == 1 ? "T.DBT" : "T1.NTX";
    place(name, mutate(good_.at(name)));
    read_all(std::string(name) == "T1.NTX");
  }
  // The good files still read whole after the run.
  place("", "");
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Table::open(dir_ + "/T.DBF", false, t).ok());
  ASSERT_TRUE(t->add_index(dir_ + "/T1.NTX").ok());
  EXPECT_TRUE(t->check_index(1).ok());
  EXPECT_EQ(t->reccount(), 40u);
}

}  // namespace
}  // namespace dbf
