/*
 * Prepares the register's tables at start-up from a fixed list of layouts. Each missing table or
 * index file is created. Each table is then opened, given any rows or values it needs at start,
 * and closed before the next one. seed_register_rows and restore_cash_on_hand work on the open
 * KT1000 and KT5000, and every failure to create or open goes through fatal. The two checks for
 * shared installations open KT3000, KT4000 and KT1000 through their own Table objects instead of
 * DBFOPEN.
 */
#include "register/state/tables.h"

#include <memory>
#include <utility>

#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/number.h"
#include "register/state/closing_layout.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "shared/dbfopen.h"
#include "shared/errorsys.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace reg {
namespace {

using xbase::Value;

// Field definitions as name, type letter, length and decimals: dates are fixed at 8 characters and
// memos at 10, and numbers have no decimals unless given.
dbf::FieldDef C(const char* n, int len) { return {n, 'C', len, 0}; }
dbf::FieldDef D(const char* n) { return {n, 'D', 8, 0}; }
dbf::FieldDef N(const char* n, int len, int dec = 0) { return {n, 'N', len, dec}; }
dbf::FieldDef M(const char* n) { return {n, 'M', 10, 0}; }

// Cuts or fills with blanks to exactly n characters; pad("999-Bar", 20) gives the 7 characters and
// 13 blanks, filling KT06's width of 20.
std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// Every failure while preparing the tables ends here as run-time error 1001, with the message and
// the file it concerns, so DBFTEST never goes on with a table it could not create or open.
[[noreturn]] void fatal(const std::string& what, const std::string& file) {
  KASSE_OP("DBFTEST");
  shared::MYERROR(shared::RuntimeError(shared::kGenOpen, 1001, what, file));
  std::abort();  // MYERROR ends the program for this error
}

// Paths come from the table layer's table_paths(), not the register context's, and pass through
// sys::resolve before use.
std::string table_file(const std::string& name) {
  return sys::resolve(shared::table_paths().CPATH_DA + "/" + name + ".DBF");
}
std::string index_file(const std::string& name) {
  return sys::resolve(shared::table_paths().CPATH_IN + "/" + name + ".NTX");
}

// The cash on hand from the cash-book row with the highest number at or below the next receipt number. In
// a shared installation the registers' numbers overlap: the row is this register's own (register 1 also
// takes rows without a register number, written before the field was filled), found further down when the
// number's rows are another register's.
void restore_cash_on_hand(dbf::Table* kt5000) {
  // Starting from zero means each early return leaves the cash on hand at 0, whether the index
  // open failed or no fitting row was found.
  auto& c = ctx();
  c.reg.NBESTAND = 0;
  if (!shared::DBFINDEX({"KT5001", "KT5002"}).ok()) return;
  // The search counts down from BONIDNR(false) to 1, and numbers with no row in the KT04 order are
  // skipped.
  int64_t n = BONIDNR(false);
  dbf::workspace().select(kt5000->alias());
  const int64_t kasse = c.settings.NKASSE;
  for (; n > 0; --n) {
    if (!kt5000->seek(Value(n), dbf::SeekMode::kExact).ok() || !kt5000->found()) continue;
    // Outside shared mode the first row found decides. When this register's number is above 1,
    // that row must carry it, or the search stops with 0 rather than looking at lower numbers;
    // register 1 takes the row unchecked. For example, NKASSE 3 meeting a row of register 2 leaves
    // NBESTAND at 0.
    if (c.paths.NPATH != 2) {
      if (kasse > 1 && kt5000->get(kCashRegister).as_integer() != kasse) return;
      c.reg.NBESTAND = kt5000->get("KT12").as_number();
      return;
    }
    // In shared mode every row of this number is walked in index order until one is this
    // register's own; a failing skip abandons this number and the search goes on with the next
    // lower one.
    while (!kt5000->eof() && kt5000->get("KT04").as_integer() == n) {
      if (own_document(kt5000, kCashRegister)) {
        c.reg.NBESTAND = kt5000->get("KT12").as_number();
        return;
      }
      if (!kt5000->skip(1).ok()) break;
    }
  }
}

// Appends rows until the record count reaches NKASSE, so record k is register k's row, the
// position check_shared_counters relies on. KT05 gets 9999999 in 7 digits, a blank and a 30-wide
// name: 7 + 1 + 30 = 38, its field width.
void seed_register_rows(dbf::Table* kt1000) {
  while (static_cast<int64_t>(kt1000->reccount()) < ctx().settings.NKASSE) {
    if (!kt1000->append().ok()) fatal("Append error", kt1000->path());
    kt1000->put("KT05", Value(xbase::num_to_text(9999999, 7, 0) + " " + pad("Barkunde", 30)));
    kt1000->put("KT06", Value(pad("999-Bar", 20)));
    kt1000->put("KT07", Value(pad("999-Hauptlager", 20)));
    kt1000->put("KT08", Value(pad("999-Terminal", 20)));
    kt1000->put("KT11", Value("Vielen Dank f\x81r Ihren Einkauf"));
    if (!kt1000->commit().ok()) fatal("Write error", kt1000->path());
  }
}

}  // namespace

// Built once on first call and shared afterwards. Each entry gives the fields and the index files
// as name, key expression and condition. KT5002 holds only rows with a non-empty KT00, and GU1002
// only rows whose GU06 and GU07 differ (# is xBase's not-equal).
const std::vector<OwnTable>& own_tables() {
  static const std::vector<OwnTable> kTables = {
      {"KT1000",
       {C("KT00", 20), D("KT01"), C("KT02", 20), D("KT03"), N("KT04", 7), C("KT05", 38), C("KT06", 20),
        C("KT07", 20), C("KT08", 20), N("KT09", 3), N("KT10", 3), M("KT11")},
       {}},
      {"KT2000",
       {C("KT00", 20), D("KT01"), C("KT02", 20), D("KT03"), N("KT04", 7), D("KT05"), C("KT06", 8), N("KT07", 7),
        N("KT08", 3), N("KT09", 3), N("KT10", 1), N("KT11", 10, 2), N("KT12", 10, 2), N("KT13", 10, 2),
        N("KT14", 10, 2), C("KT15", 30), N("KT16", 1)},
       {{"KT2001", "KT04", ""}, {"KT2002", "KT10", ""}}},
      {"KT3000",
       // Quantities keep their decimals: a sale of 0.40 kg is not a return of 0.
       {C("KT00", 20), D("KT01"), C("KT02", 20), D("KT03"), N("KT04", 7), N("KT05", 10), N("KT06", 10, 2),
        N("KT07", 10), N("KT08", 10, 2), N("KT09", 10, 2), N("KT10", 1), C("KT11", 20), C("KT12", 30), M("KT13"),
        // The register number: receipt numbers of the registers of one installation overlap.
        N("KT14", 4)},
       {{"KT3001", "KT04", ""}}},
      {"KT4000",
       {C("KT00", 20), D("KT01"), C("KT02", 20), D("KT03"), N("KT04", 7), C("KT05", 30), C("KT06", 30),
        C("KT07", 30), C("KT08", 5), C("KT09", 24),
        // The register number (added to the layout as KT3000.KT14 was; tables made before lack it).
        N("KT10", 1)},
       {{"KT4001", "KT04", ""}}},
      {"KT6000", {N("KT00", 8), N("KT01", 1), N("KT02", 10), N("KT03", 10, 2)}, {{"KT6001", "KT00", ""}}},
      {"KT8000",
       {N("KT00", 7), C("KT01", 18), N("KT02", 10), C("KT03", 19), C("KT04", 19), N("KT05", 1), N("KT06", 10),
        C("KT07", 200), N("KT08", 1), N("KT09", 1)},
       {{"KT8001", "KT00", ""}, {"KT8002", "KT09", ""}}},
      {"KT5000",
       {C("KT00", 20), D("KT01"), C("KT02", 20), D("KT03"), N("KT04", 7), C("KT05", 8), N("KT06", 1),
        C("KT07", 30), N("KT08", 10, 2), N("KT09", 10, 2), N("KT10", 10, 2), N("KT11", 10, 2), N("KT12", 10, 2),
        N("KT13", 1)},
       {{"KT5001", "KT04", ""}, {"KT5002", "KT00", "!Empty(KT00)"}}},
      {"GU1000",
       {C("GU00", 20), D("GU01"), C("GU02", 20), D("GU03"), N("GU04", 7), N("GU05", 7), N("GU06", 10, 2),
        N("GU07", 10, 2), N("GU08", 1)},
       {{"GU1001", "GU04", ""}, {"GU1002", "GU04", "GU06 # GU07"}}},
      {"GP1000",
       {C("GP00", 20), D("GP01"), C("GP02", 20), D("GP03"), N("GP04", 7), N("GP05", 10), N("GP06", 1),
        N("GP07", 10, 2), N("GP08", 1)},
       {{"GP1001", "GP04", ""}, {"GP1002", "GP05", ""}}},
  };
  return kTables;
}

bool DBFTEST(bool full_check) {
  // Without KS1000.DBF the function returns false before creating or opening anything.
  if (!sys::exists(shared::table_paths().CPATH_DA + "/KS1000.DBF")) return false;
  for (const OwnTable& own : own_tables()) {
    std::string file = table_file(own.name);
    // An existing table is used as it stands: its layout is not compared with the list.
    if (!sys::exists(file)) {
      dbf::Status s = dbf::Table::create(file, own.fields);
      if (!s.ok()) fatal("Create error: " + s.message(), file);
    }
    shared::DBFSTATUS st = shared::DBFOPEN(own.name);
    if (st.empty()) fatal("Open error", file);
    dbf::Table* t = dbf::workspace().table(st.area);
    for (const OwnIndex& ix : own.indexes) {
      std::string ntx = index_file(ix.name);
      // Index files already present are kept, never rebuilt.
      if (sys::exists(ntx)) continue;
      dbf::Status s = t->create_index(ntx, ix.key, ix.condition);
      if (!s.ok()) fatal("Create error: " + s.message(), ntx);
    }
    std::string name = own.name;
    // Both follow-ups run while the table is still open through DBFOPEN, before DBFCLOSE below.
    if (name == "KT1000") seed_register_rows(t);
    if (name == "KT5000" && full_check) restore_cash_on_hand(t);
    shared::DBFCLOSE(st);
  }
  // The closing records: inside a back-office installation the back office's table; a register with its
  // own folder keeps its own, without which no day could be closed. No index file.
  if (ctx().paths.NPATH == 1) {
    // KT7000 takes its layout from closing_record_fields rather than own_tables, and is only
    // created here, never opened.
    std::string file = table_file("KT7000");
    if (!sys::exists(file)) {
      dbf::Status s = dbf::Table::create(file, closing_record_fields());
      if (!s.ok()) fatal("Create error: " + s.message(), file);
    }
  }
  return true;
}

bool shared_register_number_ok() {
  const int64_t k = ctx().settings.NKASSE;
  // Outside shared mode any number passes; inside it the number must lie from 1 to
  // kHighestSharedRegister.
  if (ctx().paths.NPATH != 2 || (k >= 1 && k <= kHighestSharedRegister)) return true;
  shared::ERRBUCH("KASSE " + std::to_string(k) + " ERROR NUMMER 1-9");
  shared::ui().alert("Fehler Kassennummer " + std::to_string(k) + "!|Kassen einer Installation: 1 bis 9", {"Ok"});
  return false;
}

bool check_shared_counters() {
  if (ctx().paths.NPATH != 2) return true;
  std::vector<std::string> lacking;
  for (const auto& [table, field] : {std::pair{"KT3000", kLineRegister}, std::pair{"KT4000", kAddressRegister}}) {
    std::unique_ptr<dbf::Table> t;
    // A table that cannot be opened is not counted as lacking; only an opened one whose
    // field_index reports no such field is.
    if (dbf::Table::open(table_file(table), false, t).ok() && t->field_index(field) < 0) lacking.push_back(table);
  }
  if (lacking.empty()) return true;
  std::unique_ptr<dbf::Table> kt1;
  // Without a readable KT1000, or without a row at this register's number, no warning is given.
  if (!dbf::Table::open(table_file("KT1000"), false, kt1).ok()) return true;
  const int64_t own = ctx().settings.NKASSE;
  if (own < 1 || static_cast<uint32_t>(own) > kt1->reccount() || !kt1->go_to(static_cast<uint32_t>(own)).ok()) return true;
  // The million a counter lies in: 2000123 / 1000000 gives 2.
  const int64_t block = kt1->get("KT04").as_integer() / 1000000;
  for (uint32_t r = 1; r <= kt1->reccount(); ++r) {
    if (static_cast<int64_t>(r) == own || !kt1->go_to(r).ok() || kt1->deleted()) continue;
    const int64_t counter = kt1->get("KT04").as_integer();
    // Counters of 0 or below are passed over, so an empty counter never matches block 0. Own
    // 1000045 and another 1000300 both give 1, which warns.
    if (counter <= 0 || counter / 1000000 != block) continue;
    std::string tables;
    // The lacking tables are joined by blanks, e.g. "KT3000 KT4000"; only the first clashing
    // register is reported.
    for (const auto& t : lacking) tables += (tables.empty() ? "" : " ") + t;
    shared::ERRBUCH("KASSE " + std::to_string(own) + " BONNUMMERN WIE KASSE " + std::to_string(r) + " " + tables +
                    " OHNE KASSENNUMMER");
    shared::ui().alert("Achtung Bonnummern wie Kasse " + std::to_string(r) + "!|" + tables +
                           " ohne Kassennummer:|KT04 in KT1000 je Kasse eigene Million", {"Ok"});
    return false;
  }
  return true;
}

}  // namespace reg
