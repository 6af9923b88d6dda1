// A ten-line cash receipt booked on the demo installation (bench/run.sh makes one with a million
// articles): the register's POSBUCH and BONSAVE with shared opens, record locks and the booking journal,
// synced before the receipt would print (the tables themselves at the checkpoints, which fall within the
// run); against the same rows and stock updates written to SQLite (WAL journal, synchronous=FULL, so a
// commit is on the disk when it returns, the database file at its checkpoints) in one transaction per
// receipt. Both run in this process, one after the other, on the same articles. The median shows a
// receipt, the mean includes the checkpoints of both.
//
// With --registers: several registers booking at the same time (see run_registers).
//
//   kasse-booking-bench --data FOLDER [--receipts N | --registers]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/booking/booking.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "shared/dbfopen.h"
#include "shared/ui.h"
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
  if (!reg::POSBUCH()) die("stock booking refused (register " + std::to_string(reg::ctx().settings.NKASSE) + ")");
  if (!reg::BONSAVE(true)) die("receipt " + std::to_string(r.NPOSNUM) + " refused (register " + std::to_string(reg::ctx().settings.NKASSE) + ")");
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


// The register works inside the installation (data mode 2) as register `number`, its own tables in DATEN,
// its program (and so its booking journal) in the folder `own` of the installation.
void become_register(const std::string& data, int number, const std::string& own) {
  fs::create_directories(data + "/" + own);
  sys::set_program_path(data + "/" + own + "/kasse");
  reg::reset_context();
  shared::table_paths().CPATH_DA = data + "/DATEN";
  shared::table_paths().CPATH_IN = data + "/INDEX";
  reg::ctx().paths.CPATH_DA = data + "/DATEN";
  reg::ctx().paths.CPATH_IN = data + "/INDEX";
  reg::ctx().paths.NPATH = 2;
  reg::ctx().settings.NKASSE = number;
  reg::ctx().settings.CPORT = data + "/" + own + "/no-printer";
  reg::ctx().receipt.CPOSTYP = "999-Bar";
  reg::ctx().receipt.CPOSLAG = "001-Laden";
}

// --registers: 1, 2 and 4 registers, one process each, book ten-line receipts for a few seconds at the
// same time, once all on the same 20 articles and once each on 20 articles of its own; the throughput on
// distinct articles is the reference for the shared one. Every register records what it booked; afterwards
// every receipt (header, ten lines, cash-book row), the stock of every article sold (article row and its
// location rows) and every index the bookings change are checked.

// The operator's side of a register on its own: no key ever comes, alerts are answered with Esc; every
// wait is slept and its time added up, so that a booking's time spent waiting for locks is known.
class WaitingUi : public shared::Ui {
 public:
  double waited = 0;  // seconds
  int wait_lines = 0;
  int alerts = 0;
  int alert(const std::string&, const std::vector<std::string>&) override {
    ++alerts;
    return 0;
  }
  int wait_line(int, const std::string&, const std::string&, double seconds) override {
    ++wait_lines;
    pause(seconds);
    return 0;
  }
  void pause(double seconds) override {
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    waited += std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

constexpr int kFirstRegister = 5;  // registers 5 to 8 (the receipt tables keep the register in one digit)
constexpr int kSetSize = 20;
constexpr double kRunSeconds = 3.0;

struct Booked {
  int reg = 0;
  int64_t number = 0;
  double ms = 0, waited_ms = 0;
  int wait_lines = 0;
  std::vector<Line> lines;
};

// The articles register `index` sells: the first 20 of the installation when they are shared, else 20
// of its own further on.
int64_t article_of(bool shared_set, int index, int k) {
  return tools::kFirstArticleId + (shared_set ? 0 : kSetSize * (1 + index)) + k;
}

// One register's process: books its first receipt, tells it is ready, waits for the start (the pipe
// closed), books for kRunSeconds and writes one
// line per receipt into `out`: register, number, ms, waited ms, wait lines, then article:quantity pairs.
[[noreturn]] void register_process(const std::string& data, int index, bool shared_set, int ready_fd,
                                   int start_fd, const std::string& out) {
  WaitingUi ui;
  shared::set_ui(&ui);
  const int number = kFirstRegister + index;
  become_register(data, number, "booking-bench-" + std::to_string(number));
  if (!reg::DBFTEST()) die("own tables");
  std::mt19937_64 rng(1000 + index);
  std::uniform_int_distribution<int> pick(0, kSetSize - 1);
  FILE* f = std::fopen(out.c_str(), "w");
  if (!f) die("cannot write " + out);
  auto book_one = [&](bool timed) {
    std::vector<Line> lines;
    for (int i = 0; i < 10; ++i) lines.push_back({article_of(shared_set, index, pick(rng)), double(1 + i % 3)});
    ui.waited = 0;
    ui.wait_lines = 0;
    auto t0 = Clock::now();
    book_dbf(lines);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::fprintf(f, "%d %lld %.3f %.3f %d %d", number, static_cast<long long>(reg::ctx().receipt.NPOSNUM),
                 timed ? ms : -1.0, ui.waited * 1000, ui.wait_lines, ui.alerts);
    for (const Line& l : lines) std::fprintf(f, " %lld:%g", static_cast<long long>(l.article), l.qty);
    std::fprintf(f, "\n");
  };
  book_one(false);  // opens the tables and finds the register's row
  char c = 1;
  if (::write(ready_fd, &c, 1) != 1) die("ready");
  while (::read(start_fd, &c, 1) > 0) {
  }
  const auto end = Clock::now() + std::chrono::duration<double>(kRunSeconds);
  while (Clock::now() < end) book_one(true);
  if (!reg::booking_checkpoint()) die("cannot flush the tables");
  std::fclose(f);
  std::_Exit(0);
}

std::vector<Booked> read_booked(const std::string& path) {
  std::vector<Booked> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) die("no results in " + path);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    Booked b;
    long long number = 0;
    int alerts = 0, used = 0;
    if (std::sscanf(buf, "%d %lld %lf %lf %d %d%n", &b.reg, &number, &b.ms, &b.waited_ms, &b.wait_lines, &alerts,
                    &used) < 6) {
      die("bad result line in " + path);
    }
    if (alerts != 0) die("a register was asked whether to go on waiting (" + path + ")");
    b.number = number;
    const char* p = buf + used;
    long long article = 0;
    double qty = 0;
    int n = 0;
    while (std::sscanf(p, " %lld:%lf%n", &article, &qty, &n) == 2) {
      b.lines.push_back({article, qty});
      p += n;
    }
    out.push_back(std::move(b));
  }
  std::fclose(f);
  return out;
}

// Stock of each article: the article row's LA16 and the sum of its location rows' LM08; an article
// without stock keeping (LA43 1) as NaN, its stock is not booked.
std::map<int64_t, std::pair<double, double>> stock_of(const std::string& data, const std::set<int64_t>& articles) {
  std::map<int64_t, std::pair<double, double>> out;
  std::unique_ptr<dbf::Table> la, lm;
  if (!dbf::Table::open(tools::demo_table_path(data, "LA1000"), false, la).ok() ||
      !la->add_index(tools::demo_index_path(data, "LA1004")).ok() || !la->set_order(1).ok() ||
      !dbf::Table::open(tools::demo_table_path(data, "LM1000"), false, lm).ok() ||
      !lm->add_index(tools::demo_index_path(data, "LM1001")).ok() || !lm->set_order(1).ok()) {
    die("cannot open the stock tables");
  }
  for (int64_t a : articles) {
    if (!la->seek(xbase::Value(a)).ok() || !la->found()) die("article " + std::to_string(a) + " not found");
    double locations = 0;
    for (lm->seek(xbase::Value(a)); !lm->eof() && lm->get("LM04").as_integer() == a; lm->skip(1)) {
      locations += lm->get("LM08").as_number();
    }
    if (la->get("LA43").as_integer() == 1) out[a] = {NAN, NAN};
    else out[a] = {la->get("LA16").as_number(), locations};
  }
  return out;
}

// Every receipt booked has its header, its lines (articles and quantities as booked) and its cash-book row,
// each once; every index of the tables the bookings change holds exactly its table's records.
void check_receipts(const std::string& data, const std::vector<Booked>& booked) {
  std::map<std::pair<int, int64_t>, const Booked*> want;
  for (const Booked& b : booked) {
    if (!want.emplace(std::make_pair(b.reg, b.number), &b).second) {
      die("receipt " + std::to_string(b.number) + " of register " + std::to_string(b.reg) + " booked twice");
    }
  }
  std::map<std::pair<int, int64_t>, int> heads, cash;
  std::map<std::pair<int, int64_t>, std::vector<Line>> lines;
  auto pass = [&](const char* table, const char* reg_field, const std::function<void(dbf::Table*, std::pair<int, int64_t>)>& visit) {
    std::unique_ptr<dbf::Table> t;
    if (!dbf::Table::open(data + "/DATEN/" + table + ".DBF", false, t).ok()) die(std::string("cannot open ") + table);
    dbf::Status s = t->scan_records([&] {
      std::pair<int, int64_t> key{static_cast<int>(t->get(reg_field).as_integer()), t->get("KT04").as_integer()};
      if (want.count(key)) visit(t.get(), key);
      return dbf::Status();
    });
    if (!s.ok()) die(s.message());
  };
  pass("KT2000", "KT16", [&](dbf::Table*, std::pair<int, int64_t> k) { ++heads[k]; });
  pass("KT5000", "KT13", [&](dbf::Table*, std::pair<int, int64_t> k) { ++cash[k]; });
  pass("KT3000", "KT14", [&](dbf::Table* t, std::pair<int, int64_t> k) {
    lines[k].push_back({t->get("KT05").as_integer(), t->get("KT06").as_number()});
  });
  for (const auto& [key, b] : want) {
    std::string name = "receipt " + std::to_string(key.second) + " of register " + std::to_string(key.first);
    if (heads[key] != 1) die(name + ": " + std::to_string(heads[key]) + " headers");
    if (cash[key] != 1) die(name + ": " + std::to_string(cash[key]) + " cash-book rows");
    std::vector<Line>& got = lines[key];
    if (got.size() != b->lines.size()) die(name + ": " + std::to_string(got.size()) + " lines");
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].article != b->lines[i].article || got[i].qty != b->lines[i].qty) die(name + ": line " + std::to_string(i + 1) + " differs");
    }
  }
  const std::vector<std::pair<const char*, std::vector<const char*>>> indexed = {
      {"LA1000", {"LA1004"}}, {"LM1000", {"LM1001", "LM1002", "LM1003", "LM1004"}},
      {"KT2000", {"KT2001", "KT2002"}}, {"KT3000", {"KT3001"}}, {"KT5000", {"KT5001", "KT5002"}}};
  for (const auto& [table, indexes] : indexed) {
    std::unique_ptr<dbf::Table> t;
    if (!dbf::Table::open(data + "/DATEN/" + table + ".DBF", false, t).ok()) die(std::string("cannot open ") + table);
    for (const char* ix : indexes) {
      std::string path = shared::DBFFIND(ix, ".NTX");
      if (path.empty() || !t->add_index(path).ok()) die(std::string("cannot attach ") + ix);
    }
    for (int n = 1; n <= t->index_count(); ++n) {
      dbf::Status s = t->check_index(n);
      if (!s.ok()) die(s.message());
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int run_registers(const std::string& data, int64_t articles) {
  if (articles < kSetSize * 6) die("too few articles");
  // The register tables, with a row for each of the four registers, are made once, before they start.
  become_register(data, kFirstRegister + 3, "booking-bench-" + std::to_string(kFirstRegister + 3));
  if (!reg::DBFTEST()) die("own tables");
  dbf::workspace().close_all();
  std::set<int64_t> sold;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < kSetSize; ++k) {
      sold.insert(article_of(true, i, k));
      sold.insert(article_of(false, i, k));
    }
  }
  const auto before = stock_of(data, sold);
  std::vector<Booked> all;
  std::map<int, double> distinct_rate;
  std::printf("ten-line receipts, %d registers (one process each) booking at once for %.0f s, %lld articles\n", 4,
              kRunSeconds, static_cast<long long>(articles));
  std::printf("  registers articles      receipts/s   of distinct   booking p50/p99/max ms   waited max ms   wait lines\n");
  for (int n : {1, 2, 4}) {
    for (bool shared_set : {false, true}) {
      int start[2], ready[2];
      if (::pipe(start) != 0 || ::pipe(ready) != 0) die("pipe");
      std::vector<pid_t> children;
      std::vector<std::string> outs;
      for (int i = 0; i < n; ++i) {
        outs.push_back(data + "/booking-bench-" + std::to_string(kFirstRegister + i) + ".txt");
        pid_t pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
          ::close(start[1]);
          ::close(ready[0]);
          register_process(data, i, shared_set, ready[1], start[0], outs.back());
        }
        children.push_back(pid);
      }
      ::close(start[0]);
      ::close(ready[1]);
      char c;
      for (int i = 0; i < n; ++i) {
        if (::read(ready[0], &c, 1) != 1) die("a register did not start");
      }
      ::close(ready[0]);
      ::close(start[1]);
      for (pid_t pid : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a register failed");
      }
      std::vector<double> ms, waited;
      int wait_lines = 0;
      for (const std::string& out : outs) {
        for (Booked& b : read_booked(out)) {
          if (b.ms >= 0) {
            ms.push_back(b.ms);
            waited.push_back(b.waited_ms);
            wait_lines += b.wait_lines;
          }
          all.push_back(std::move(b));
        }
      }
      double rate = ms.size() / kRunSeconds;
      if (!shared_set) distinct_rate[n] = rate;
      std::printf("  %9d %-13s %10.1f   %10.0f %%   %7.2f %7.2f %8.2f   %13.2f   %10d\n", n,
                  shared_set ? "20 shared" : "20 each", rate, 100 * rate / distinct_rate[n], percentile(ms, 0.5),
                  percentile(ms, 0.99), percentile(ms, 1.0), percentile(waited, 1.0), wait_lines);
      std::fflush(stdout);
    }
  }
  check_receipts(data, all);
  const auto after = stock_of(data, sold);
  std::map<int64_t, double> qty;
  for (const Booked& b : all) {
    for (const Line& l : b.lines) qty[l.article] += l.qty;
  }
  for (int64_t a : sold) {
    const auto& [la_before, lm_before] = before.at(a);
    const auto& [la_after, lm_after] = after.at(a);
    if (std::isnan(la_before)) continue;
    if (std::abs(la_before - la_after - qty[a]) > 1e-6 || std::abs(lm_before - lm_after - qty[a]) > 1e-6) {
      char detail[200];
      std::snprintf(detail, sizeof detail, ": article row %g -> %g, location rows %g -> %g, %g sold", la_before,
                    la_after, lm_before, lm_after, qty[a]);
      die("stock of article " + std::to_string(a) + " does not match what was booked" + detail);
    }
  }
  std::printf("  checked: %zu receipts (header, lines, cash-book row), stock of %zu articles, 10 indexes\n", all.size(),
              static_cast<size_t>(std::count_if(before.begin(), before.end(), [](const auto& b) { return !std::isnan(b.second.first); })));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::string data;
  int receipts = 100;
  bool registers = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    else if (a == "--receipts" && i + 1 < argc) receipts = std::atoi(argv[++i]);
    else if (a == "--registers") registers = true;
  }
  if (data.empty()) die("usage: kasse-booking-bench --data FOLDER [--receipts N | --registers]");
  data = fs::absolute(data).string();
  int64_t articles = 0;
  {
    std::unique_ptr<dbf::Table> la;
    if (!dbf::Table::open(tools::demo_table_path(data, "LA1000"), false, la).ok()) die("no installation in " + data);
    articles = la->reccount();
  }
  if (registers) return run_registers(data, articles);
  sqlite3* db = open_sqlite(data);
  // The register works inside the installation (data mode 2) as register 9, its own tables in DATEN.
  become_register(data, 9, "booking-bench");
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
