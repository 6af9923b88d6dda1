// Resolving and pricing one code of each kind on the demo installation (bench/run.sh makes one with a
// million articles), against the same lookups done in SQLite on the same data in the same run. One
// iteration: LASCAN turns the code into an article hit, the hit becomes a receipt line, BONPREIS prices it
// for a customer with a price group (customer chain, group rules, quantity tiers, default discount) and
// POSBETRAG recomputes the totals. The SQLite side runs the same queries in the same order with prepared
// statements, on a copy of the ten tables with the same orders as indexes (synchronous=OFF, WAL journal),
// and does the same arithmetic. The online lookup is not measured (it waits for a web page).
//
// The tables are opened shared, as the register works beside the back office. By default they are kept
// open for the run, as the register does with setting NOPEN 1; with --reopen every procedure opens and
// closes its tables as it does without that setting.
//
//   kasse-pricing-bench --data FOLDER [--reopen] [benchmark options]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "register/lookup/article.h"
#include "register/pricing/line_pricing.h"
#include "register/pricing/totals.h"
#include "register/pricing/vat.h"
#include "register/state/context.h"
#include "shared/dbfopen.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/demo_schema.h"

namespace {

namespace fs = std::filesystem;
using xbase::Value;

// Demo installation folder from `--data`. `Env` reads it when it is first built.
std::string g_data;
// Set by `--reopen`; when true, `Env` skips `keep_open`, so each register procedure opens its own
// tables.
bool g_reopen = false;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kasse-pricing-bench: %s\n", message.c_str());
  std::exit(1);
}

void check(const dbf::Status& s) {
  if (!s.ok()) die(s.message());
}

// Removes trailing blanks only. An all-blank text gives npos+1 = 0 and becomes empty.
std::string rtrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Alerts (the margin warning) are acknowledged at once.
class QuietUi : public shared::Ui {
 public:
  // Every alert returns 1 at once, so a pricing warning never blocks the timed loop.
  int alert(const std::string&, const std::vector<std::string>&) override { return 1; }
  // Returns 27 at once instead of waiting for input.
  int wait_line(int, const std::string&, const std::string&, double) override { return 27; }
  // No pause, so nothing sleeps inside a measured iteration.
  void pause(double) override {}
};

// ---------------------------------------------------------------------------------------------------
// SQLite copy

const char* const kTables[] = {"LA1000", "BC1000", "BN1000", "LL1000", "LS1000",
                               "KP1000", "KW1000", "SP1000", "GR1000", "KS1000"};

// Runs one or more statements; any error is fatal and quotes the SQL that failed.
void sql_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "?";
    sqlite3_free(err);
    die("sqlite: " + message + " in " + sql);
  }
}

// Returns a prepared statement or dies. Callers bind, step and reset it many times and finalise it
// once.
sqlite3_stmt* sql_prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(std::string("sqlite: ") + sqlite3_errmsg(db));
  return st;
}

// Every field a column, rows in record order (live rows only), texts without trailing blanks, dates as
// YYYYMMDD ("" when empty).
void build_sqlite(const std::string& path) {
  std::fprintf(stderr, "writing %s\n", path.c_str());
  fs::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  // Durability is switched off while building, because the file is only a scratch copy that is
  // rebuilt when missing.
  sql_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;");
  for (const char* name : kTables) {
    const tools::TableDef& t = *tools::demo_table(name);
    std::string create = std::string("CREATE TABLE ") + name + " (", insert = std::string("INSERT INTO ") + name + " VALUES (";
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const auto& f = t.fields[i];
      // Numeric fields with decimals become REAL and other numeric fields INTEGER. Dates, logicals
      // and texts all become TEXT.
      const char* type = f.type == 'N' ? (f.decimals > 0 ? "REAL" : "INTEGER") : "TEXT";
      create += (i ? ", " : "") + f.name + " " + type;
      insert += i ? ", ?" : "?";
    }
    sql_exec(db, create + ")");
    // Each table is filled in one transaction, with one prepared insert whose placeholders match
    // the field count.
    sql_exec(db, "BEGIN");
    sqlite3_stmt* st = sql_prepare(db, insert + ")");
    std::unique_ptr<dbf::Table> table;
    check(dbf::Table::open(tools::demo_table_path(g_data, name), false, table));
    for (check(table->go_top()); !table->eof(); check(table->skip(1))) {
      for (int i = 0; i < table->field_count(); ++i) {
        Value v = table->get(i);
        int col = i + 1;
        if (v.is_integer()) {
          sqlite3_bind_int64(st, col, v.as_integer());
        } else if (v.is_float()) {
          sqlite3_bind_double(st, col, v.as_number());
        } else if (v.is_date()) {
          // `date_to_dtos` returns a temporary string. SQLITE_TRANSIENT makes SQLite copy it
          // before the temporary goes away.
          sqlite3_bind_text(st, col, v.as_date().empty() ? "" : xbase::date_to_dtos(v.as_date()).c_str(), -1,
                            SQLITE_TRANSIENT);
        } else {
          std::string text = rtrim(v.as_text());
          sqlite3_bind_text(st, col, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
      }
      // Resetting the insert after each row lets the next row rebind the same statement.
      if (sqlite3_step(st) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sql_exec(db, "COMMIT");
  }
  // Code columns are indexed on `lower()`, the same expression the queries compare. ANALYZE gives
  // the planner statistics for choosing these indexes.
  sql_exec(db,
           "CREATE INDEX la_code ON LA1000(lower(LA05));"
           "CREATE INDEX la_id ON LA1000(LA04);"
           "CREATE INDEX bc_code ON BC1000(BC05);"
           "CREATE INDEX bn_code ON BN1000(BN00);"
           "CREATE INDEX ll_number ON LL1000(lower(LL06));"
           "CREATE INDEX ls_serial ON LS1000(LS06);"
           "CREATE INDEX kp_key ON KP1000(KP04, KP05);"
           "CREATE INDEX kw_customer ON KW1000(KW04);"
           "CREATE INDEX sp_key ON SP1000(SP04, SP17);"
           "CREATE INDEX gr_customer ON GR1000(GR04);"
           "CREATE INDEX ks_customer ON KS1000(KS04);"
           "ANALYZE;");
  sqlite3_close(db);
}

// The same resolution and pricing with SQLite queries.
class SqliteSide {
 public:
  explicit SqliteSide(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("cannot open " + path);
    // A negative cache size is in KiB, so -262144 asks for 256 MiB of page cache.
    sql_exec(db_, "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL; PRAGMA cache_size=-262144;");
    // Column order matters to `article_row`: 0 id, 1 name, 2 unit price, 3–5 three purchase
    // prices, 6 the selector among them, 7 VAT group, 8 flag, 9–11 three sale prices, 12 goods
    // group.
    const std::string la = "SELECT LA04, LA06, LA20, LA22, LA23, LA24, LA25, LA26, LA27, LA33, LA36, LA39, LA09 FROM LA1000 ";
    la_id_ = sql_prepare(db_, la + "WHERE LA04 = ?");
    // `ORDER BY rowid LIMIT 1` takes the earliest inserted row, that is record order, when a code
    // occurs more than once.
    la_code_ = sql_prepare(db_, la + "WHERE lower(LA05) = ? ORDER BY rowid LIMIT 1");
    // Finds the first article code at or after the given text, not an exact match.
    la_from_ = sql_prepare(db_, la + "WHERE lower(LA05) >= ? ORDER BY lower(LA05) LIMIT 1");
    bn_ = sql_prepare(db_, "SELECT BN01, BN02 FROM BN1000 WHERE BN00 = ? ORDER BY rowid LIMIT 1");
    bc_ = sql_prepare(db_, "SELECT BC04, BC06 FROM BC1000 WHERE BC05 = ? ORDER BY rowid LIMIT 1");
    // True when any barcode starts with the bound text: the range runs from the text up to, but
    // not including, the text followed by byte 0xFF.
    bc_prefix_ = sql_prepare(db_, "SELECT 1 FROM BC1000 WHERE BC05 >= ?1 AND BC05 < ?1 || x'FF' LIMIT 1");
    ll_ = sql_prepare(db_, "SELECT LL04 FROM LL1000 WHERE lower(LL06) = ? ORDER BY rowid LIMIT 1");
    ls_ = sql_prepare(db_, "SELECT LS12, LS16 FROM LS1000 WHERE LS06 = ? ORDER BY rowid LIMIT 1");
    kp_ = sql_prepare(db_, "SELECT KP07, KP10, KP11, KP12 FROM KP1000 WHERE KP04 = ? AND KP05 = ? ORDER BY rowid LIMIT 1");
    // Returns all rate rows of one customer in record order, for the loop in `price` to scan.
    kw_ = sql_prepare(db_, "SELECT KW05, KW06 FROM KW1000 WHERE KW04 = ? ORDER BY rowid");
    sp_ = sql_prepare(db_, "SELECT SP05, SP06, SP07, SP08, SP09, SP10, SP11, SP12, SP13, SP14, SP15, SP16 FROM SP1000 "
                           "WHERE SP04 = ? AND SP17 = ? ORDER BY rowid LIMIT 1");
    gr_ = sql_prepare(db_, "SELECT GR05 FROM GR1000 WHERE GR04 = ? ORDER BY rowid LIMIT 1");
    ks_ = sql_prepare(db_, "SELECT KS28 FROM KS1000 WHERE KS04 = ? ORDER BY rowid LIMIT 1");
  }
  ~SqliteSide() {
    for (sqlite3_stmt* st : {la_id_, la_code_, la_from_, bn_, bc_, bc_prefix_, ll_, ls_, kp_, kw_, sp_, gr_, ks_}) {
      sqlite3_finalize(st);
    }
    sqlite3_close(db_);
  }

  struct Article {
    int64_t id = 0;
    std::string name, group, flag;
    double price_unit = 0, ek = 0, vk1 = 0, vk2 = 0, vk3 = 0;
    int64_t vat = 0;
  };

  // Resolves `code` and prices one line of it for `customer`; the line total (0 when not found).
  double resolve_and_price(const std::string& code, int64_t customer, const std::string& today) {
    Article a;
    double quantity = 1;
    std::string serial;
    double fixed = 0;
    if (!resolve(code, a, quantity, serial, fixed)) return 0;
    reg::PosZeile line;
    line.article = a.id;
    line.text = a.name;
    line.quantity = quantity;
    line.price_unit = a.price_unit;
    line.vat_group = a.vat;
    line.serial = serial;
    if (fixed != 0) {
      line.unit_price = line.line_total = fixed;
      return line.line_total;
    }
    price(line, customer, today);
    return line.line_total;
  }

 private:
  // A NULL column reads as an empty string, never as a null pointer.
  static std::string text(sqlite3_stmt* st, int col) {
    const unsigned char* p = sqlite3_column_text(st, col);
    return p ? reinterpret_cast<const char*>(p) : "";
  }
  bool article_row(sqlite3_stmt* st, Article& a) {
    bool found = sqlite3_step(st) == SQLITE_ROW;
    if (found) {
      a.id = sqlite3_column_int64(st, 0);
      a.name = text(st, 1);
      a.price_unit = sqlite3_column_double(st, 2);
      int64_t which = sqlite3_column_int64(st, 6);
      // The selector picks the purchase price: 1 takes LA22, 2 takes LA23 and any other value
      // takes LA24.
      a.ek = sqlite3_column_double(st, which == 1 ? 3 : which == 2 ? 4 : 5);
      a.vat = sqlite3_column_int64(st, 7);
      a.flag = text(st, 8);
      a.vk1 = sqlite3_column_double(st, 9);
      a.vk2 = sqlite3_column_double(st, 10);
      a.vk3 = sqlite3_column_double(st, 11);
      a.group = text(st, 12);
    }
    // Reset after one step keeps the statement reusable. Bound values persist until rebound.
    sqlite3_reset(st);
    return found;
  }
  bool by_id(int64_t id, Article& a) {
    // Ids of zero or below never hit the table, so a failed serial or barcode row cannot match a
    // row with id 0.
    if (id <= 0) return false;
    sqlite3_bind_int64(la_id_, 1, id);
    return article_row(la_id_, a);
  }
  bool by_text(sqlite3_stmt* st, const std::string& t, Article& a) {
    sqlite3_bind_text(st, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    return article_row(st, a);
  }
  bool step_text(sqlite3_stmt* st, const std::string& t) {
    sqlite3_bind_text(st, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    return sqlite3_step(st) == SQLITE_ROW;
  }

  // Tries in order: serial number, internal number, barcode, article code, supplier number, press
  // code. The first hit wins and sets the quantity, serial or fixed price on the way.
  bool resolve(const std::string& code, Article& a, double& quantity, std::string& serial, double& fixed) {
    std::string short_code = code[0] == '#' ? code.substr(1) : code;
    // An 11-character code is looked up first as a serial number. If it has none and starts with
    // '8', characters 4–10 are the article id. For example, "80000001234" gives "0001234", which
    // is 1234.
    if (short_code.size() == 11) {
      bool bn = step_text(bn_, short_code);
      int64_t id = bn ? sqlite3_column_int64(bn_, 0) : 0;
      std::string s = bn ? text(bn_, 1) : "";
      sqlite3_reset(bn_);
      if (bn) {
        if (by_id(id, a)) {
          serial = s;
          return true;
        }
      } else if (short_code[0] == '8' && by_id(static_cast<int64_t>(xbase::text_to_num(short_code.substr(4, 7))), a)) {
        return true;
      }
    }
    // When no barcode starts with a code of 8 to 12 characters, it is left-padded with zeros to
    // 13. For example, "012345678905" becomes "0012345678905" and is used only if some barcode
    // starts with it.
    std::string bc_code = short_code;
    bool begins = step_text(bc_prefix_, bc_code);
    sqlite3_reset(bc_prefix_);
    if (!begins && bc_code.size() >= 8 && bc_code.size() <= 12) {
      std::string padded = std::string(13 - bc_code.size(), '0') + bc_code;
      if (step_text(bc_prefix_, padded)) bc_code = padded;
      sqlite3_reset(bc_prefix_);
    }
    if (step_text(bc_, bc_code)) {
      int64_t id = sqlite3_column_int64(bc_, 0);
      double pack = sqlite3_column_double(bc_, 1);
      sqlite3_reset(bc_);
      if (by_id(id, a)) {
        // The barcode's pack size becomes the quantity; zero or negative means 1.
        quantity = pack > 0 ? pack : 1;
        return true;
      }
    } else {
      sqlite3_reset(bc_);
    }
    // Article and supplier codes are matched case-insensitively through the CP850 lowercase of the
    // whole code, including any leading '#'.
    std::string lower = xbase::cp850_lower(code);
    if (by_text(la_code_, lower, a)) return true;
    if (step_text(ll_, lower)) {
      int64_t id = sqlite3_column_int64(ll_, 0);
      sqlite3_reset(ll_);
      if (by_id(id, a)) return true;
    } else {
      sqlite3_reset(ll_);
    }
    // A 13-character press code takes its price from characters 8–11. For example, "4190000012508"
    // gives "12" and "50", which is 12.50, on the first article coded at or after "son7" (or
    // "son19" for 414).
    if (code.size() == 13 && (code.starts_with("419") || code.starts_with("414"))) {
      if (by_text(la_from_, code.starts_with("419") ? "son7" : "son19", a)) {
        fixed = xbase::text_to_num(code.substr(8, 2)) + xbase::text_to_num(code.substr(10, 2)) / 100.0;
        a.name = "B\x81" "cher/Zeitschriften";
        return true;
      }
    }
    return false;
  }

  // Returns the customer's price group from GR1000, or the customer itself when it has no row, so
  // a loop of parents ends where a number maps to itself.
  int64_t parent_of(int64_t customer) {
    sqlite3_bind_int64(gr_, 1, customer);
    int64_t p = sqlite3_step(gr_) == SQLITE_ROW ? sqlite3_column_int64(gr_, 0) : customer;
    sqlite3_reset(gr_);
    return p;
  }

  // Builds the chain {-1, customer, parent, grandparent}, leaving out members equal to the one
  // before. For customer 5 with parent 9 and no row for 9, the chain is {-1, 5, 9} and the tier
  // keys are {-1, 5, 9, 9, 0}.
  void price(reg::PosZeile& line, int64_t customer, const std::string& today) {
    const int64_t parent = parent_of(customer);
    std::vector<int64_t> chain = {-1, customer};
    if (parent != customer) {
      chain.push_back(parent);
      int64_t grand = parent_of(parent);
      if (grand != parent) chain.push_back(grand);
    }
    const int64_t q = parent != customer ? parent_of(parent) : parent;
    const int64_t keys[] = {-1, customer, parent, q, 0};
    Article a;
    if (!by_id(line.article, a)) return;
    double ek = a.ek, vk = a.vk1;
    // A serial number's own prices replace the article's purchase and sale prices when they are
    // positive.
    if (!line.serial.empty() && step_text(ls_, line.serial)) {
      if (sqlite3_column_double(ls_, 0) > 0) ek = sqlite3_column_double(ls_, 0);
      if (sqlite3_column_double(ls_, 1) > 0) vk = sqlite3_column_double(ls_, 1);
    }
    sqlite3_reset(ls_);
    double vk1 = 0, vk2 = 0, vk3 = 0;
    // Walks the chain until a contract row is in date range with a non-zero price. Dates are
    // compared as YYYYMMDD text, which sorts by date, and an empty bound is open. A non-zero
    // purchase price is applied even from a row that does not stop the walk.
    for (int64_t m : chain) {
      sqlite3_bind_int64(kp_, 1, m);
      sqlite3_bind_int64(kp_, 2, a.id);
      bool row = sqlite3_step(kp_) == SQLITE_ROW;
      bool stop = false;
      if (row) {
        std::string from = text(kp_, 2), to = text(kp_, 3);
        if ((from.empty() || today >= from) && (to.empty() || today <= to)) {
          if (sqlite3_column_double(kp_, 1) != 0) ek = sqlite3_column_double(kp_, 1);
          if (sqlite3_column_double(kp_, 0) != 0) {
            vk1 = sqlite3_column_double(kp_, 0);
            stop = true;
          }
        }
      }
      sqlite3_reset(kp_);
      if (stop) break;
    }
    // The goods group is the number in the first three characters of LA09.
    const int group = static_cast<int>(xbase::text_to_num(a.group.substr(0, 3)));
    for (int64_t m : chain) {
      sqlite3_bind_int64(kw_, 1, m);
      // 1000 means no rule found for this member. A group-0 row gives a default but the scan goes
      // on, and an exact group match replaces it and stops.
      double percent = 1000;
      while (sqlite3_step(kw_) == SQLITE_ROW) {
        int g = static_cast<int>(xbase::text_to_num(text(kw_, 0).substr(0, 3)));
        if (g == 0) {
          percent = sqlite3_column_double(kw_, 1);
        } else if (g == group) {
          percent = sqlite3_column_double(kw_, 1);
          break;
        }
      }
      sqlite3_reset(kw_);
      if (percent == 1000) continue;
      // A positive percentage marks up the purchase price, a negative one discounts the sale
      // price, and zero keeps the sale price. For example, purchase 10 at 30 gives 13, and sale 20
      // at -10 gives 18.
      vk2 = percent > 0 ? ek + ek * percent / 100 : percent < 0 ? vk + vk * percent / 100 : vk;
      break;
    }
    // Quantity tiers apply only above one piece. The first key with any row decides, even if none
    // of its tiers fits.
    if (line.quantity > 1) {
      for (int64_t k : keys) {
        sqlite3_bind_int64(sp_, 1, k);
        sqlite3_bind_int64(sp_, 2, a.id);
        bool row = sqlite3_step(sp_) == SQLITE_ROW;
        if (row) {
          // Scans the six threshold/price pairs from the highest down and takes the first one
          // reached whose price undercuts the sale price.
          for (int t = 5; t >= 0; --t) {
            double threshold = sqlite3_column_double(sp_, 2 * t), p = sqlite3_column_double(sp_, 2 * t + 1);
            if (threshold > 0 && line.quantity >= threshold && p < vk) {
              vk3 = p;
              break;
            }
          }
        }
        sqlite3_reset(sp_);
        if (row) break;
      }
    }
    // A contract price wins outright. The group price and then the tier price replace the result
    // only when they are lower.
    if (vk1 != 0) {
      vk = vk1;
    } else if (vk2 != 0 && vk2 < vk) {
      vk = vk2;
    }
    if (vk3 != 0 && vk3 < vk) vk = vk3;
    // The net sale price becomes the gross unit price for the line's VAT group. The customer's
    // default discount from KS28 is then applied to the line.
    line.unit_price = reg::POSBRUTTO(vk, line.vat_group);
    sqlite3_bind_int64(ks_, 1, customer);
    line.discount_pct = sqlite3_step(ks_) == SQLITE_ROW ? sqlite3_column_double(ks_, 0) : 0;
    sqlite3_reset(ks_);
    reg::line_discount(line);
  }

  sqlite3* db_ = nullptr;
  // Prepared in the constructor and finalised in the destructor. Each must be reset after every
  // step so it can be bound again.
  sqlite3_stmt *la_id_, *la_code_, *la_from_, *bn_, *bc_, *bc_prefix_, *ll_, *ls_, *kp_, *kw_, *sp_, *gr_, *ks_;
};

// ---------------------------------------------------------------------------------------------------
// The register side and the codes

struct Kind {
  // Benchmark label; `codes` are cycled through in order by the timing loops.
  const char* name;
  std::vector<std::string> codes;
};

// Holds everything both sides share: the SQLite copy, the register's context and interface, the
// sample codes and the customer. It is built once, on first use.
struct Env {
  QuietUi ui;
  std::unique_ptr<SqliteSide> sqlite;
  std::vector<Kind> kinds;
  std::vector<shared::DBFSTATUS> kept;
  int64_t customer = 0;
  std::string today;

  Env() {
    if (!fs::exists(tools::demo_table_path(g_data, "LA1000"))) die("no demo installation in " + g_data + " (run bench/run.sh)");
    std::string sqlite_path = (fs::path(g_data) / "pricing.sqlite").string();
    // An existing SQLite file is reused as it is, so it is built only on the first run against a
    // data folder.
    if (!fs::exists(sqlite_path)) build_sqlite(sqlite_path);
    sqlite = std::make_unique<SqliteSide>(sqlite_path);

    // The context is reset before paths and the register date are set. Sample codes are picked
    // before the tables are kept open.
    reg::reset_context();
    console::start_headless();
    shared::set_ui(&ui);
    sys::set_program_path((fs::path(g_data) / "kasse").string());
    shared::table_paths().CPATH_DA = (fs::path(g_data) / "DATEN").string();
    shared::table_paths().CPATH_IN = (fs::path(g_data) / "INDEX").string();
    reg::ST_DAT(xbase::Date::today());
    today = xbase::date_to_dtos(xbase::Date::today());
    pick_codes();
    if (!g_reopen) keep_open();
    // Warm both sides.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Kind& k : kinds) {
        for (const std::string& c : k.codes) {
          register_side(c);
          sqlite->resolve_and_price(c, customer, today);
        }
      }
    }
  }
  ~Env() {
    // Tables are closed in the reverse order of opening.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) shared::DBFCLOSE(*it);
    shared::set_ui(nullptr);
  }

  // As the register keeps its master tables open with NOPEN 1, with the index lists the lookups attach.
  void keep_open() {
    // A table and the index names that are attached to it when it is opened.
    struct Open {
      const char* table;
      std::initializer_list<std::string_view> indexes;
    };
    const Open opens[] = {{"BC1000", {"BC1001", "BC1002"}}, {"BN1000", {"BN1001", "BN1002"}},
                          {"LA1000", {"LA1001", "LA1004"}}, {"LL1000", {"LL1002"}},
                          {"LS1000", {"LS1001", "LS1002"}}, {"KP1000", {"KP1001", "KP1002", "KP1003", "KP1004"}},
                          {"KW1000", {"KW1001"}}, {"SP1000", {"SP1001", "SP1002"}}, {"GR1000", {"GR1001"}},
                          {"KS1000", {"KS1005", "KS1002", "KS1004", "KS1007"}}};
    for (const Open& o : opens) {
      shared::DBFSTATUS s = shared::DBFOPEN(o.table);
      // An empty status or a failed index attach ends the run, naming the table.
      if (s.empty() || !shared::DBFINDEX(o.indexes).ok()) die(std::string("cannot open ") + o.table);
      kept.push_back(s);
    }
  }

  // Codes of each kind, read from the tables at spread positions.
  void pick_codes() {
    // The fixed seed makes every run pick the same codes from the same data.
    std::mt19937_64 rng(7);
    // From a random record, walks forward up to 2000 records and takes the first one `take`
    // accepts, trying at most 50 times the wanted count; a table that yields none ends the run.
    auto sample = [&](const char* table, int count, const std::function<std::string(dbf::Table&)>& take) {
      std::vector<std::string> out;
      std::unique_ptr<dbf::Table> t;
      check(dbf::Table::open(tools::demo_table_path(g_data, table), false, t));
      uint32_t n = t->reccount();
      for (int tries = 0; out.size() < static_cast<size_t>(count) && tries < count * 50; ++tries) {
        check(t->go_to(1 + static_cast<uint32_t>(rng() % n)));
        for (int k = 0; k < 2000 && !t->eof(); ++k, check(t->skip(1))) {
          std::string c = take(*t);
          if (!c.empty()) {
            out.push_back(c);
            break;
          }
        }
      }
      if (out.empty()) die(std::string("no sample codes in ") + table);
      return out;
    };
    auto barcode = [&](const std::function<bool(const std::string&, int64_t)>& want) {
      return [want](dbf::Table& t) {
        std::string c = rtrim(t.get("BC05").as_text());
        int64_t q = t.get("BC06").as_integer();
        // Barcodes of article 9999998 are never sampled.
        return t.get("BC04").as_integer() != 9999998 && want(c, q) ? c : std::string();
      };
    };
    kinds.push_back({"Ean13", sample("BC1000", 64, barcode([](const std::string& c, int64_t q) {
                                        // Single-unit 13-digit barcodes that start with '4' but
                                        // not "43".
                                        return q <= 1 && c.size() == 13 && c[0] == '4' && c[1] != '3';
                                      }))});
    kinds.push_back({"PackEan", sample("BC1000", 64, barcode([](const std::string& c, int64_t q) { return q > 1; }))});
    auto upc = sample("BC1000", 64, barcode([](const std::string& c, int64_t) { return c.starts_with("00"); }));
    // Dropping the first of two leading zeros leaves a 12-character code, which `resolve` or
    // LASCAN must pad back to 13.
    for (auto& c : upc) c = c.substr(1);
    kinds.push_back({"PaddedUpc", upc});
    kinds.push_back({"SerialCode", sample("BN1000", 64, [](dbf::Table& t) { return rtrim(t.get("BN00").as_text()); })});
    kinds.push_back({"InternalNumber", sample("LA1000", 64, [](dbf::Table& t) {
                       char buf[16];
                       // Formats the article id as "8000" plus seven digits, which is the
                       // 11-character internal number that `resolve` decodes.
                       std::snprintf(buf, sizeof buf, "8000%07lld", static_cast<long long>(t.get("LA04").as_integer()));
                       return std::string(buf);
                     })});
    kinds.push_back({"ArticleCode", sample("LA1000", 64, [](dbf::Table& t) { return rtrim(t.get("LA05").as_text()); })});
    kinds.push_back({"SupplierNumber", sample("LL1000", 64, [](dbf::Table& t) { return rtrim(t.get("LL06").as_text()); })});
    kinds.push_back({"PressCode419", {"4190000012508", "4191234509994", "4195555500506"}});
    kinds.push_back({"PressCode414", {"4140000001993", "4147777703502"}});
    // A customer with a price group, so that the chain has three members.
    customer = 0;
    std::unique_ptr<dbf::Table> gr;
    check(dbf::Table::open(tools::demo_table_path(g_data, "GR1000"), false, gr));
    for (check(gr->go_top()); !gr->eof(); check(gr->skip(1))) {
      // The first price-group row whose group is below 9000000 supplies the customer; without one,
      // 9999999 is used.
      if (gr->get("GR05").as_integer() < 9000000) {
        customer = gr->get("GR04").as_integer();
        break;
      }
    }
    if (customer == 0) customer = 9999999;
  }

  // The line total of the priced code; nullopt when the code is not found.
  std::optional<double> register_side(const std::string& code) {
    auto& r = reg::ctx().receipt;
    r.CPOS = code;
    std::optional<reg::ArtTreffer> hit = reg::LASCAN();
    if (!hit) return std::nullopt;
    reg::PosZeile line;
    line.article = hit->article;
    line.text = hit->text;
    line.quantity = hit->quantity;
    line.price_unit = hit->price_unit;
    line.vat_group = hit->vat_group;
    line.serial_flag = hit->serial_flag;
    line.serial = hit->serial;
    line.unit_price = line.line_total = hit->fixed_price;
    r.APOS = {line};
    r.NPOSKUN = customer;
    if (hit->fixed_price == 0) reg::BONPREIS(1);
    reg::POSBETRAG(false);
    return r.APOS[0].line_total;
  }
};

// A function-local static, so setup runs on the first benchmark call, before its timing loop
// starts, and only once for all benchmarks.
Env& env() {
  static Env e;
  return e;
}

// Cycles through the kind's codes round-robin. An unresolved code marks the benchmark as failed
// instead of timing a shorter path.
void Kasse(benchmark::State& state, int kind) {
  Env& e = env();
  const auto& codes = e.kinds[kind].codes;
  size_t k = 0;
  for (auto _ : state) {
    std::optional<double> total = e.register_side(codes[k++ % codes.size()]);
    if (!total) {
      state.SkipWithError("code not found");
      break;
    }
    benchmark::DoNotOptimize(*total);
  }
}

// A code that is not found still counts, with a total of 0.
void Sqlite(benchmark::State& state, int kind) {
  Env& e = env();
  const auto& codes = e.kinds[kind].codes;
  size_t k = 0;
  for (auto _ : state) {
    double total = e.sqlite->resolve_and_price(codes[k++ % codes.size()], e.customer, e.today);
    benchmark::DoNotOptimize(total);
  }
}

// Index k picks `Env::kinds[k]`, so this order must match the order of `push_back` in
// `pick_codes`.
const char* const kKindNames[] = {"Ean13",       "PackEan",        "PaddedUpc",    "SerialCode",  "InternalNumber",
                                  "ArticleCode", "SupplierNumber", "PressCode419", "PressCode414"};

// Collects one time per benchmark for the ratio table. A median aggregate replaces the
// per-iteration time and then blocks later iteration runs from overwriting it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Converts from the run's time unit to nanoseconds. For example, 2 in milliseconds has a
      // multiplier of 1e3 and gives 2e6 ns.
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
  // Prints register and SQLite times in microseconds and their ratio; a kind is skipped when
  // either side has no time.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nResolve and price one code, tables opened shared%s; 1,000,000-article target: <= 1.5x SQLite and "
                "< 1000 us\n%-16s %12s %12s %8s\n",
                g_reopen ? " and opened per procedure (NOPEN 0)" : " and kept open (NOPEN 1)", "kind", "register",
                "SQLite", "ratio");
    for (const char* k : kKindNames) {
      auto a = times_.find(std::string("Kasse/") + k), b = times_.find(std::string("Sqlite/") + k);
      if (a == times_.end() || b == times_.end()) continue;
      std::printf("%-16s %9.1f us %9.1f us %7.2fx\n", k, a->second / 1000, b->second / 1000, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // `--data` and `--reopen` are taken out here; every other argument, including the program
    // name, is passed on to the benchmark library.
    if (std::string(argv[i]) == "--data" && i + 1 < argc) {
      g_data = argv[++i];
    } else if (std::string(argv[i]) == "--reopen") {
      g_reopen = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (g_data.empty()) die("usage: kasse-pricing-bench --data FOLDER [--reopen] [benchmark options]");
  for (int k = 0; k < static_cast<int>(std::size(kKindNames)); ++k) {
    benchmark::RegisterBenchmark((std::string("Kasse/") + kKindNames[k]).c_str(), Kasse, k);
    benchmark::RegisterBenchmark((std::string("Sqlite/") + kKindNames[k]).c_str(), Sqlite, k);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // Arguments left after the library has taken its own make the program exit with status 2.
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
