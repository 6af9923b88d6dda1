// The table store against SQLite on the same data: the demo installation's articles and barcodes
// (written by kasse-demo-data; bench/run.sh makes one with a million articles). Each pair does the same
// work: seek an article by id and by code, skip through the name order, append a barcode row with its
// three indexes, change an article's stock under a record lock, and the article picker's full-text search
// (every article whose name holds a text, over the whole name order) against LIKE '%text%'. SQLite runs without fsync
// (synchronous=OFF, WAL journal), with the same indexes. A summary at the end gives each pair's ratio.
//
// By default both sides work as several processes sharing the files must: the tables opened shared (index
// and record locks per operation), SQLite in its normal locking mode. With --exclusive the tables are
// opened exclusively and SQLite runs with locking_mode=EXCLUSIVE, which shows the cost without locking.
//
//   kasse-bench --data FOLDER [--exclusive] [benchmark options]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/date.h"
#include "tools/demo_install.h"
#include "tools/demo_schema.h"
#include "tools/ean.h"

namespace {

namespace fs = std::filesystem;
using xbase::Value;

std::string g_data;        // the installation folder
bool g_exclusive = false;  // tables opened exclusively, SQLite in exclusive locking mode

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kasse-bench: %s\n", message.c_str());
  std::exit(1);
}

void check(const dbf::Status& s) {
  if (!s.ok()) die(s.message());
}

void sql_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "?";
    sqlite3_free(err);
    die("sqlite: " + message + " in " + sql);
  }
}

sqlite3_stmt* sql_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(std::string("sqlite: ") + sqlite3_errmsg(db));
  return st;
}

// The SQLite copy of LA1000 and BC1000, read from the installation's own files (so both sides hold the
// same rows): every field a column, texts without their trailing blanks, dates as YYYYMMDD.
void build_sqlite(const std::string& path) {
  std::fprintf(stderr, "writing %s\n", path.c_str());
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  sql_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;");
  for (const char* name : {"LA1000", "BC1000"}) {
    const tools::TableDef& t = *tools::demo_table(name);
    std::string create = std::string("CREATE TABLE ") + name + " (", insert = std::string("INSERT INTO ") + name + " VALUES (";
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const auto& f = t.fields[i];
      const char* type = f.type == 'N' ? (f.decimals > 0 ? "REAL" : "INTEGER") : "TEXT";
      create += (i ? ", " : "") + f.name + " " + type;
      insert += i ? ", ?" : "?";
    }
    sql_exec(db, create + ")");
    sql_exec(db, "BEGIN");
    sqlite3_stmt* st = sql_prepare(db, insert + ")");
    std::unique_ptr<dbf::Table> table;
    check(dbf::Table::open(tools::demo_table_path(g_data, name), false, table));
    if (table->field_count() != static_cast<int>(t.fields.size())) die(table->path() + ": unexpected layout");
    for (check(table->go_top()); !table->eof(); check(table->skip(1))) {
      for (int i = 0; i < table->field_count(); ++i) {
        Value v = table->get(i);
        int col = i + 1;
        if (v.is_integer()) {
          sqlite3_bind_int64(st, col, v.as_integer());
        } else if (v.is_float()) {
          sqlite3_bind_double(st, col, v.as_number());
        } else if (v.is_date()) {
          sqlite3_bind_text(st, col, xbase::date_to_dtos(v.as_date()).c_str(), -1, SQLITE_TRANSIENT);
        } else {
          std::string text = v.as_text();
          text.erase(text.find_last_not_of(' ') + 1);
          sqlite3_bind_text(st, col, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
      }
      if (sqlite3_step(st) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sql_exec(db, "COMMIT");
  }
  // The same orders as the index files: code (lower case), article id, name (lower case); barcodes by
  // article id, by barcode, by article id and barcode.
  sql_exec(db,
           "CREATE INDEX la1001 ON LA1000(lower(LA05));"
           "CREATE INDEX la1004 ON LA1000(LA04);"
           "CREATE INDEX la1002 ON LA1000(lower(LA06));"
           "CREATE INDEX bc1001 ON BC1000(BC04);"
           "CREATE INDEX bc1002 ON BC1000(BC05);"
           "CREATE INDEX bc1004 ON BC1000(BC04, BC05);"
           "ANALYZE;");
  sqlite3_close(db);
}

struct Env {
  std::unique_ptr<dbf::Table> la;  // LA1000 shared with LA1001 (code), LA1004 (id), LA1002 (name)
  std::unique_ptr<dbf::Table> bc;  // a working copy of BC1000 with BC1001, BC1002, BC1004
  sqlite3* db = nullptr;
  sqlite3_stmt* by_id = nullptr;
  sqlite3_stmt* by_code = nullptr;
  sqlite3_stmt* by_name = nullptr;
  sqlite3_stmt* insert_bc = nullptr;
  sqlite3_stmt* stock = nullptr;
  sqlite3_stmt* full_text = nullptr;
  int64_t sqlite_bc_rows = 0;
  std::vector<std::string> pieces;   // texts searched in the names: pieces of sampled names, lower case
  std::vector<int64_t> ids;          // random article ids
  std::vector<std::string> codes;    // their codes in lower case
  int la16 = -1;
  int la06 = -1;

  Env() {
    if (!fs::exists(tools::demo_table_path(g_data, "LA1000"))) die("no demo installation in " + g_data + " (run bench/run.sh)");

    // Working copies of the barcode table and its indexes, fresh for every run.
    fs::path work = fs::path(g_data) / "work";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy_file(tools::demo_table_path(g_data, "BC1000"), work / "BC1000.DBF");
    for (const char* ix : {"BC1001", "BC1002", "BC1004"}) {
      fs::copy_file(tools::demo_index_path(g_data, ix), work / (std::string(ix) + ".NTX"));
    }

    check(dbf::Table::open(tools::demo_table_path(g_data, "LA1000"), g_exclusive, la));
    for (const char* ix : {"LA1001", "LA1004", "LA1002"}) check(la->add_index(tools::demo_index_path(g_data, ix)));
    la16 = la->field_index("LA16");
    la06 = la->field_index("LA06");
    check(dbf::Table::open((work / "BC1000.DBF").string(), g_exclusive, bc));
    for (const char* ix : {"BC1001", "BC1002", "BC1004"}) check(bc->add_index((work / (std::string(ix) + ".NTX")).string()));

    std::string sqlite_path = (fs::path(g_data) / "bench.sqlite").string();
    if (!fs::exists(sqlite_path)) build_sqlite(sqlite_path);
    if (sqlite3_open(sqlite_path.c_str(), &db) != SQLITE_OK) die("cannot open " + sqlite_path);
    const char* journal = std::getenv("KASSE_BENCH_JOURNAL");
    // The locking mode must come first: in WAL mode it counts only when set before the log is opened.
    sql_exec(db, std::string(g_exclusive ? "PRAGMA locking_mode=EXCLUSIVE; " : "") +
                     "PRAGMA synchronous=OFF; PRAGMA journal_mode=" + (journal ? journal : "WAL") +
                     "; PRAGMA cache_size=-262144;");
    by_id = sql_prepare(db, "SELECT LA06 FROM LA1000 WHERE LA04 = ?");
    by_code = sql_prepare(db, "SELECT LA06 FROM LA1000 WHERE lower(LA05) = ?");
    by_name = sql_prepare(db, "SELECT LA06 FROM LA1000 ORDER BY lower(LA06)");
    insert_bc = sql_prepare(db, "INSERT INTO BC1000 (BC00, BC01, BC04, BC05, BC06) VALUES ('BENCH', ?, ?, ?, 1)");
    stock = sql_prepare(db, "UPDATE LA1000 SET LA16 = LA16 - 1 WHERE LA04 = ?");
    full_text = sql_prepare(db, "SELECT rowid FROM LA1000 WHERE LA06 LIKE ?");
    sqlite3_stmt* count = sql_prepare(db, "SELECT max(rowid) FROM BC1000");
    sqlite3_step(count);
    sqlite_bc_rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);

    // Sample articles, read from the table itself.
    std::mt19937_64 rng(42);
    check(la->set_order(0));
    uint32_t records = la->reccount();
    for (int k = 0; k < 4096; ++k) {
      check(la->go_to(1 + static_cast<uint32_t>(rng() % records)));
      ids.push_back(la->get("LA04").as_integer());
      std::string code = xbase::cp850_lower(la->get("LA05").as_text());
      codes.push_back(code.substr(0, code.find_last_not_of(' ') + 1));
    }

    // Pieces of five letters from the middle of names (plain letters, so that both sides fold case
    // alike), and one that no name holds.
    for (int k = 0; pieces.size() < 7 && k < 4096; ++k) {
      check(la->go_to(1 + static_cast<uint32_t>(rng() % records)));
      std::string name = xbase::cp850_lower(la->get("LA06").as_text());
      name.erase(name.find_last_not_of(' ') + 1);
      if (name.size() < 9) continue;
      std::string piece = name.substr(name.size() / 2 - 2, 5);
      if (piece.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) pieces.push_back(piece);
    }
    pieces.push_back("qxzqv");
    // Both sides find the same articles.
    check(la->set_order(3));
    for (const std::string& piece : pieces) {
      std::vector<uint32_t> hits;
      check(la->wild_collect("*" + piece, hits));
      int64_t rows = 0;
      std::string like = "%" + piece + "%";
      sqlite3_bind_text(full_text, 1, like.data(), static_cast<int>(like.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(full_text) == SQLITE_ROW) ++rows;
      sqlite3_reset(full_text);
      std::fprintf(stderr, "full text \"%s\": %zu articles, SQLite %lld\n", piece.c_str(), hits.size(),
                   static_cast<long long>(rows));
      if (static_cast<int64_t>(hits.size()) != rows) die("full-text search: the two sides differ");
    }

    // Warm both sides: every sample once through each seek, so that the timed seeks find their pages in
    // the caches.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < ids.size(); ++k) {
        check(la->set_order(2));
        check(la->seek(Value(ids[k])));
        check(la->set_order(1));
        check(la->seek(Value(codes[k])));
        sqlite3_bind_int64(by_id, 1, ids[k]);
        sqlite3_step(by_id);
        sqlite3_reset(by_id);
        sqlite3_bind_text(by_code, 1, codes[k].data(), static_cast<int>(codes[k].size()), SQLITE_STATIC);
        sqlite3_step(by_code);
        sqlite3_reset(by_code);
      }
    }
  }

  ~Env() {
    // Take the benchmark's barcode rows out of the SQLite copy again, so that every run starts alike.
    if (db) {
      sql_exec(db, "DELETE FROM BC1000 WHERE rowid > " + std::to_string(sqlite_bc_rows));
      for (sqlite3_stmt* st : {by_id, by_code, by_name, insert_bc, stock, full_text}) sqlite3_finalize(st);
      sqlite3_close(db);
    }
  }
};

Env& env() {
  static Env e;
  return e;
}

// ---------------------------------------------------------------------------------------------------

void Dbf_SeekId(benchmark::State& state) {
  Env& e = env();
  check(e.la->set_order(2));
  size_t k = 0;
  for (auto _ : state) {
    check(e.la->seek(Value(e.ids[k++ & 4095])));
    if (!e.la->found()) die("article not found");
    benchmark::DoNotOptimize(e.la->get(e.la06));
  }
}

void Sqlite_SeekId(benchmark::State& state) {
  Env& e = env();
  size_t k = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(e.by_id, 1, e.ids[k++ & 4095]);
    if (sqlite3_step(e.by_id) != SQLITE_ROW) die("article not found");
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(e.by_id, 0))));
    sqlite3_reset(e.by_id);
  }
}

void Dbf_SeekCode(benchmark::State& state) {
  Env& e = env();
  check(e.la->set_order(1));
  size_t k = 0;
  for (auto _ : state) {
    check(e.la->seek(Value(e.codes[k++ & 4095])));
    if (!e.la->found()) die("code not found");
    benchmark::DoNotOptimize(e.la->get(e.la06));
  }
}

void Sqlite_SeekCode(benchmark::State& state) {
  Env& e = env();
  size_t k = 0;
  for (auto _ : state) {
    const std::string& code = e.codes[k++ & 4095];
    sqlite3_bind_text(e.by_code, 1, code.data(), static_cast<int>(code.size()), SQLITE_STATIC);
    if (sqlite3_step(e.by_code) != SQLITE_ROW) die("code not found");
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(e.by_code, 0))));
    sqlite3_reset(e.by_code);
  }
}

// One step through the name order per iteration, reading the name.
void Dbf_Skip(benchmark::State& state) {
  Env& e = env();
  check(e.la->set_order(3));
  check(e.la->go_top());
  for (auto _ : state) {
    check(e.la->skip(1));
    if (e.la->eof()) check(e.la->go_top());
    benchmark::DoNotOptimize(e.la->get(e.la06));
  }
}

void Sqlite_Skip(benchmark::State& state) {
  Env& e = env();
  sqlite3_reset(e.by_name);
  for (auto _ : state) {
    if (sqlite3_step(e.by_name) != SQLITE_ROW) {
      sqlite3_reset(e.by_name);
      sqlite3_step(e.by_name);
    }
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(e.by_name, 0))));
  }
  sqlite3_reset(e.by_name);
}

std::string bench_ean(int64_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "45%010lld", static_cast<long long>(n % 10000000000LL));
  return tools::ean13_complete(buf);
}

// Append one barcode row; the table has three indexes, each gets the new key.
void Dbf_Append3(benchmark::State& state) {
  Env& e = env();
  static int64_t serial = 0;
  const xbase::Date today = xbase::Date::from_ymd(2024, 6, 1);
  const int f00 = e.bc->field_index("BC00"), f01 = e.bc->field_index("BC01"), f04 = e.bc->field_index("BC04"),
            f05 = e.bc->field_index("BC05"), f06 = e.bc->field_index("BC06");
  for (auto _ : state) {
    int64_t n = serial++;
    check(e.bc->append());
    check(e.bc->put(f00, Value("BENCH")));
    check(e.bc->put(f01, Value(today)));
    check(e.bc->put(f04, Value(e.ids[n & 4095])));
    check(e.bc->put(f05, Value(bench_ean(n))));
    check(e.bc->put(f06, Value(int64_t{1})));
    check(e.bc->commit());
  }
}

void Sqlite_Insert3(benchmark::State& state) {
  Env& e = env();
  static int64_t serial = 0;
  for (auto _ : state) {
    int64_t n = serial++;
    std::string ean = bench_ean(n);
    sqlite3_bind_text(e.insert_bc, 1, "20240601", -1, SQLITE_STATIC);
    sqlite3_bind_int64(e.insert_bc, 2, e.ids[n & 4095]);
    sqlite3_bind_text(e.insert_bc, 3, ean.data(), static_cast<int>(ean.size()), SQLITE_STATIC);
    if (sqlite3_step(e.insert_bc) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(e.db));
    sqlite3_reset(e.insert_bc);
  }
}

// Seek the article, lock its record, take one off the stock, write it back.
void Dbf_StockChange(benchmark::State& state) {
  Env& e = env();
  check(e.la->set_order(2));
  size_t k = 0;
  for (auto _ : state) {
    check(e.la->seek(Value(e.ids[k++ & 4095])));
    if (!e.la->found() || !e.la->lock_record()) die("stock change: article not found or locked");
    Value stock = e.la->get(e.la16);
    check(e.la->put(e.la16, Value::number(stock.as_number() - 1, 12, 3)));
    check(e.la->commit());
  }
  e.la->unlock_all();
}

void Sqlite_StockChange(benchmark::State& state) {
  Env& e = env();
  size_t k = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(e.stock, 1, e.ids[k++ & 4095]);
    if (sqlite3_step(e.stock) != SQLITE_DONE) die(std::string("sqlite update: ") + sqlite3_errmsg(e.db));
    sqlite3_reset(e.stock);
  }
}

// The article picker's full-text search: the record numbers of every article whose key in the name order
// holds the text, collected in that order as the picker's filter.
void Dbf_FullText(benchmark::State& state) {
  Env& e = env();
  check(e.la->set_order(3));
  size_t k = 0, found = 0;
  std::vector<uint32_t> hits;
  for (auto _ : state) {
    check(e.la->wild_collect("*" + e.pieces[k++ % e.pieces.size()], hits));
    found += hits.size();
  }
  benchmark::DoNotOptimize(found);
}

void Sqlite_FullText(benchmark::State& state) {
  Env& e = env();
  size_t k = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const std::string like = "%" + e.pieces[k++ % e.pieces.size()] + "%";
    sqlite3_bind_text(e.full_text, 1, like.data(), static_cast<int>(like.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(e.full_text) == SQLITE_ROW) found += sqlite3_column_int64(e.full_text, 0) > 0;
    sqlite3_reset(e.full_text);
  }
  benchmark::DoNotOptimize(found);
}

BENCHMARK(Dbf_SeekId);
BENCHMARK(Sqlite_SeekId);
BENCHMARK(Dbf_SeekCode);
BENCHMARK(Sqlite_SeekCode);
BENCHMARK(Dbf_Skip);
BENCHMARK(Sqlite_Skip);
BENCHMARK(Dbf_Append3);
BENCHMARK(Sqlite_Insert3);
BENCHMARK(Dbf_StockChange);
BENCHMARK(Sqlite_StockChange);
BENCHMARK(Dbf_FullText)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite_FullText)->Unit(benchmark::kMillisecond);

// Prints the usual table and, at the end, each table-store figure against its SQLite counterpart.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the pair; without, the single run.
    for (const auto& r : runs) {
      double ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = ns;
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_.count(name)) {
        times_[name] = ns;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char* label;
      const char* dbf;
      const char* sqlite;
      double target;
    } pairs[] = {{"seek by article id", "Dbf_SeekId", "Sqlite_SeekId", 2},
                 {"seek by code", "Dbf_SeekCode", "Sqlite_SeekCode", 2},
                 {"skip through the name order", "Dbf_Skip", "Sqlite_Skip", 0},
                 {"append with three indexes", "Dbf_Append3", "Sqlite_Insert3", 3},
                 {"stock change under a record lock", "Dbf_StockChange", "Sqlite_StockChange", 0},
                 {"full-text search of the names", "Dbf_FullText", "Sqlite_FullText", 1}};
    std::printf("\n%s\n%-34s %12s %12s %8s %s\n",
                g_exclusive ? "Exclusive: tables opened exclusively, SQLite with locking_mode=EXCLUSIVE"
                            : "Shared: tables opened shared (locks per operation), SQLite in normal locking mode",
                "work", "table store", "SQLite", "ratio", "target");
    for (const auto& p : pairs) {
      auto a = times_.find(p.dbf), b = times_.find(p.sqlite);
      if (a == times_.end() || b == times_.end()) continue;
      std::string target = p.target > 0 ? "<= " + std::to_string(static_cast<int>(p.target)) + "x" : "";
      std::printf("%-34s %9.2f us %9.2f us %7.2fx %s\n", p.label, a->second / 1000, b->second / 1000,
                  a->second / b->second, target.c_str());
    }
  }

 private:
  std::map<std::string, double> times_;  // nanoseconds per iteration
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--data" && i + 1 < argc) {
      g_data = argv[++i];
    } else if (std::string(argv[i]) == "--exclusive") {
      g_exclusive = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (g_data.empty()) die("usage: kasse-bench --data FOLDER [--exclusive] [benchmark options]");
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
