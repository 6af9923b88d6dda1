// A ten-line cash receipt booked on the demo installation (bench/run.sh makes one with a million
// articles): the register's POSBUCH and BONSAVE with shared opens, record locks and the booking journal,
// synced before the receipt would print (the tables themselves at the checkpoints, which fall within the
// run); against the same rows and stock updates written to SQLite (WAL journal, synchronous=FULL, so a
// commit is on the disk when it returns, the database file at its checkpoints) in one transaction per
// receipt. Both run in this process, one after the other, on the same articles. The median shows a
// receipt, the mean includes the checkpoints of both.
//
//   kasse-booking-bench --data FOLDER [--receipts N]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/booking/booking.h"
#include "register/startup/context.h"
#include "register/startup/identity.h"
#include "register/startup/tables.h"
#include "shared/dbfopen.h"
#include "tools/demo_data.h"
#include "tools/demo_install.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kasse-booking-bench: %s\n", message.c_str());
  std::exit(1);
}

void sql(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + (err ? err : "?"));
}

sqlite3_stmt* prepare(sqlite3* db, const char* text) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) die(std::string("sqlite: ") + sqlite3_errmsg(db));
  return st;
}

void step(sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) die("sqlite step");
  sqlite3_reset(st);
}

// The SQLite copy of the article stock and the stock per location, made once beside the installation.
sqlite3* open_sqlite(const std::string& data) {
  std::string path = data + "/booking-bench.sqlite";
  bool fresh = !fs::exists(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot open " + path);
  sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  if (!fresh) return db;
  std::printf("copying article stock and location rows into %s\n", path.c_str());
  sql(db,
      "CREATE TABLE LA1000 (LA04 INTEGER, LA16 REAL); CREATE TABLE LM1000 (LM04 INTEGER, LM05 INTEGER, LM08 REAL);"
      "CREATE TABLE KT2000 (KT04 INTEGER, KT05 TEXT, KT06 TEXT, KT07 INTEGER, KT08 INTEGER, KT09 INTEGER,"
      " KT10 INTEGER, KT11 REAL, KT12 REAL, KT16 INTEGER);"
      "CREATE TABLE KT3000 (KT04 INTEGER, KT05 INTEGER, KT06 INTEGER, KT07 INTEGER, KT08 REAL, KT09 REAL,"
      " KT10 INTEGER, KT11 TEXT, KT12 TEXT, KT14 INTEGER);"
      "CREATE TABLE KT5000 (KT00 TEXT, KT01 TEXT, KT04 INTEGER, KT05 TEXT, KT06 INTEGER, KT07 TEXT, KT08 REAL,"
      " KT09 REAL, KT10 REAL, KT11 REAL, KT12 REAL, KT13 INTEGER);");
  sql(db, "BEGIN");
  for (const char* name : {"LA1000", "LM1000"}) {
    std::unique_ptr<dbf::Table> t;
    if (!dbf::Table::open(tools::demo_table_path(data, name), false, t).ok()) die(std::string("cannot open ") + name);
    bool la = std::string(name) == "LA1000";
    sqlite3_stmt* ins = prepare(db, la ? "INSERT INTO LA1000 VALUES (?,?)" : "INSERT INTO LM1000 VALUES (?,?,?)");
    for (t->go_top(); !t->eof(); t->skip(1)) {
      if (la) {
        sqlite3_bind_int64(ins, 1, t->get("LA04").as_integer());
        sqlite3_bind_double(ins, 2, t->get("LA16").as_number());
      } else {
        sqlite3_bind_int64(ins, 1, t->get("LM04").as_integer());
        sqlite3_bind_int64(ins, 2, t->get("LM05").as_integer());
        sqlite3_bind_double(ins, 3, t->get("LM08").as_number());
      }
      step(ins);
    }
    sqlite3_finalize(ins);
  }
  sql(db,
      "CREATE INDEX la1004 ON LA1000(LA04); CREATE INDEX lm1003 ON LM1000(LM04, LM05);"
      "CREATE INDEX lm1001 ON LM1000(LM04); CREATE INDEX lm1002 ON LM1000(LM05);"
      "CREATE INDEX kt2001 ON KT2000(KT04); CREATE INDEX kt2002 ON KT2000(KT10); CREATE INDEX kt3001 ON KT3000(KT04);"
      "CREATE INDEX kt5001 ON KT5000(KT04); CREATE INDEX kt5002 ON KT5000(KT00) WHERE KT00 <> '';");
  sql(db, "COMMIT");
  return db;
}

struct Line {
  int64_t article;
  double qty;
};

// The same writes as the register's booking: per line the article's stock and one location row's stock
// (the own location when it holds enough, else another, else the own one, appended when missing), then
// header, lines and cash-book row, in one transaction.
void book_sqlite(sqlite3* db, int64_t number, const std::vector<Line>& lines) {
  static sqlite3_stmt* la = prepare(db, "UPDATE LA1000 SET LA16 = LA16 - ? WHERE LA04 = ?");
  static sqlite3_stmt* own = prepare(db, "SELECT rowid, LM08 FROM LM1000 WHERE LM04 = ? AND LM05 = 1");
  static sqlite3_stmt* other = prepare(db, "SELECT rowid FROM LM1000 WHERE LM04 = ? AND LM05 <> 1 AND LM08 >= ? LIMIT 1");
  static sqlite3_stmt* lm = prepare(db, "UPDATE LM1000 SET LM08 = LM08 - ? WHERE rowid = ?");
  static sqlite3_stmt* lm_new = prepare(db, "INSERT INTO LM1000 VALUES (?, 1, 0)");
  static sqlite3_stmt* head = prepare(db, "INSERT INTO KT2000 VALUES (?, date('now'), time('now'), 9999999, 999, 1, 0, ?, ?, 1)");
  static sqlite3_stmt* line = prepare(db, "INSERT INTO KT3000 VALUES (?, ?, ?, 1, 1.0, ?, 1, '', 'Artikel', 1)");
  static sqlite3_stmt* cash = prepare(db, "INSERT INTO KT5000 VALUES ('', date('now'), ?, time('now'), 1, ?, 0, 0, 0, ?, 0, 1)");
  sql(db, "BEGIN IMMEDIATE");
  double sum = 0;
  for (const Line& l : lines) {
    sqlite3_bind_double(la, 1, l.qty);
    sqlite3_bind_int64(la, 2, l.article);
    step(la);
    int64_t row = 0;
    sqlite3_bind_int64(own, 1, l.article);
    if (sqlite3_step(own) == SQLITE_ROW && sqlite3_column_double(own, 1) >= l.qty) row = sqlite3_column_int64(own, 0);
    int64_t own_row = row ? row : 0;
    if (!own_row && sqlite3_column_type(own, 0) == SQLITE_INTEGER) own_row = sqlite3_column_int64(own, 0);
    sqlite3_reset(own);
    if (!row) {
      sqlite3_bind_int64(other, 1, l.article);
      sqlite3_bind_double(other, 2, l.qty);
      if (sqlite3_step(other) == SQLITE_ROW) row = sqlite3_column_int64(other, 0);
      sqlite3_reset(other);
    }
    if (!row) row = own_row;
    if (!row) {
      sqlite3_bind_int64(lm_new, 1, l.article);
      step(lm_new);
      row = sqlite3_last_insert_rowid(db);
    }
    sqlite3_bind_double(lm, 1, l.qty);
    sqlite3_bind_int64(lm, 2, row);
    step(lm);
    sum += l.qty;
  }
  sqlite3_bind_int64(head, 1, number);
  sqlite3_bind_double(head, 2, sum);
  sqlite3_bind_double(head, 3, sum);
  step(head);
  for (const Line& l : lines) {
    sqlite3_bind_int64(line, 1, number);
    sqlite3_bind_int64(line, 2, l.article);
    sqlite3_bind_int64(line, 3, static_cast<int64_t>(l.qty));
    sqlite3_bind_double(line, 4, l.qty);
    step(line);
  }
  std::string label = "BON " + std::to_string(number);
  sqlite3_bind_int64(cash, 1, number);
  sqlite3_bind_text(cash, 2, label.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(cash, 3, sum);
  step(cash);
  sql(db, "COMMIT");
}

void book_dbf(const std::vector<Line>& lines) {
  reg::ReceiptState& r = reg::ctx().receipt;
  r.APOS.clear();
  double sum = 0;
  for (const Line& l : lines) {
    reg::PosZeile p;
    p.article = l.article;
    p.text = "Artikel";
    p.quantity = l.qty;
    p.price_unit = 1;
    p.unit_price = 1;
    p.line_total = l.qty;
    p.vat_group = 1;
    r.APOS.push_back(p);
    sum += l.qty;
  }
  r.ASUM = {sum / 1.19, 0, sum / 1.19, sum - sum / 1.19, 0, sum, sum, 0, 0};
  r.NPOSBAR = sum;
  r.NPOSNUM = reg::BONIDNR(false);
  reg::BookingTables keep_open;  // as the checkout holds them
  if (!reg::POSBUCH() || !reg::BONSAVE(true)) die("booking refused");
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / v.size();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  int receipts = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    else if (a == "--receipts" && i + 1 < argc) receipts = std::atoi(argv[++i]);
  }
  if (data.empty()) die("usage: kasse-booking-bench --data FOLDER [--receipts N]");
  data = fs::absolute(data).string();
  int64_t articles = 0;
  {
    std::unique_ptr<dbf::Table> la;
    if (!dbf::Table::open(tools::demo_table_path(data, "LA1000"), false, la).ok()) die("no installation in " + data);
    articles = la->reccount();
  }
  sqlite3* db = open_sqlite(data);
  // The register works inside the installation (data mode 2) as register 9, its own tables in DATEN.
  fs::create_directories(data + "/booking-bench");
  sys::set_program_path(data + "/booking-bench/kasse");
  reg::reset_context();
  shared::table_paths().CPATH_DA = data + "/DATEN";
  shared::table_paths().CPATH_IN = data + "/INDEX";
  reg::ctx().paths.CPATH_DA = data + "/DATEN";
  reg::ctx().paths.CPATH_IN = data + "/INDEX";
  reg::ctx().paths.NPATH = 2;
  reg::ctx().settings.NKASSE = 9;
  reg::ctx().settings.CPORT = data + "/booking-bench/no-printer";
  reg::ctx().receipt.CPOSTYP = "999-Bar";
  reg::ctx().receipt.CPOSLAG = "001-Laden";
  if (!reg::DBFTEST()) die("own tables");
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> pick(0, articles - 1);
  std::vector<double> t_dbf, t_sql;
  int64_t sql_number = 0;
  for (int n = 0; n < receipts; ++n) {
    std::vector<Line> lines;
    for (int i = 0; i < 10; ++i) lines.push_back({tools::kFirstArticleId + pick(rng), double(1 + i % 3)});
    auto t0 = Clock::now();
    book_dbf(lines);
    auto t1 = Clock::now();
    book_sqlite(db, ++sql_number, lines);
    auto t2 = Clock::now();
    t_dbf.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    t_sql.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  sqlite3_close(db);
  if (!reg::booking_checkpoint()) die("cannot flush the tables");
  double md = median(t_dbf), ms = median(t_sql);
  std::printf("ten-line receipt, %d receipts, %lld articles\n", receipts, static_cast<long long>(articles));
  std::printf("  table store (shared, journal, synced): median %8.2f ms, mean %8.2f ms\n", md, mean(t_dbf));
  std::printf("  SQLite (WAL, synchronous=FULL):        median %8.2f ms, mean %8.2f ms\n", ms, mean(t_sql));
  std::printf("  ratio table store / SQLite: median %.2f, mean %.2f\n", md / ms, mean(t_dbf) / mean(t_sql));
  return 0;
}
