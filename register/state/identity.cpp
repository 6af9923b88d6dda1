/*
 * Reads and writes this register's row of KT1000, the row whose record number is NKASSE, and
 * derives the register's numbers, defaults and id from it, from ZA1000 and from MD1000. Each table
 * function opens with DBFOPEN, keeps the caller's selected area through KeepSelected and closes
 * with DBFCLOSE before it returns; writes go through RECLOCK and commit. The document seeks filter
 * rows by register number only in data mode 2, where a register field of 0 counts as register 1.
 */
#include "register/state/identity.h"

#include <cstdio>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "register/state/context.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "shared/dbfopen.h"
#include "shared/screen.h"

namespace reg {
namespace {

using xbase::Value;


dbf::Table* table_of(const shared::DBFSTATUS& st) { return dbf::workspace().table(st.area); }

// Goes to this register's row of KT1000; false when the table has no such row.
bool go_register_row(dbf::Table* t) {
  // Register 3 is record 3; a record number past the table's end leaves no row, and the result is
  // false.
  return t->go_to(static_cast<uint32_t>(ctx().settings.NKASSE)).ok() && !t->eof();
}


// Reads the first n characters as a number: "999-Bar" with n 3 gives 999, and "   4711-Meier" with
// n 7 gives 4711.
int64_t leading_number(const std::string& s, size_t n) {
  return static_cast<int64_t>(xbase::text_to_num(s.substr(0, n)));
}

// The payment-type number (ZA04) of the first row of ZA1000 whose name, trimmed and in lower case, is
// exactly `name`; -1 when there is none.
int64_t payment_type_named(dbf::Table* za, const std::string& name) {
  // Record order, so the first matching row wins; the name is trimmed and lower-cased before an
  // exact compare, so "  PayPal " matches "paypal" and "paypal plus" does not.
  za->set_order(0);
  for (za->go_top(); !za->eof(); za->skip(1)) {
    if (xbase::cp850_lower(trim(za->get("ZA05").as_text())) == name) return za->get("ZA04").as_integer();
  }
  return -1;
}

}  // namespace

// The counter KT04 holds the last number given out; the next one is KT04 + 1, and with take that
// same value is written back. A counter of 2 returns 3 and leaves KT04 at 3. A missing register
// row returns 0, and so does a refused lock, a failed put or a failed commit.
int64_t BONIDNR(bool take) {
  KeepSelected keep;
  shared::DBFSTATUS st = shared::DBFOPEN("KT1000");
  if (st.empty()) return 0;
  dbf::Table* t = table_of(st);
  int64_t number = 0;
  if (go_register_row(t)) {
    number = t->get("KT04").as_integer() + 1;
    if (take) {
      if (shared::RECLOCK() && t->put("KT04", Value(number)).ok() && t->commit().ok()) {
        // taken
      } else {
        number = 0;
      }
    }
  }
  shared::DBFCLOSE(st);
  return number;
}

int64_t BARIDNR() {
  KeepSelected keep;
  shared::DBFSTATUS st = shared::DBFOPEN("KT1000");
  if (st.empty()) return 0;
  dbf::Table* t = table_of(st);
  // "002-EC-Karte" gives 2.
  int64_t number = go_register_row(t) ? leading_number(t->get("KT06").as_text(), 3) : 0;
  shared::DBFCLOSE(st);
  return number;
}

bool DBFDATA(bool save) {
  KeepSelected keep;
  auto& r = ctx().receipt;
  shared::DBFSTATUS kt = shared::DBFOPEN("KT1000");
  // ZA1000 is opened only when KT1000 opened; if either is missing nothing is loaded or stored and
  // the result stays true.
  shared::DBFSTATUS za = kt.empty() ? shared::DBFSTATUS{} : shared::DBFOPEN("ZA1000");
  bool result = true;
  if (!kt.empty() && !za.empty()) {
    dbf::Table* zt = table_of(za);
    r.NARTPAL = payment_type_named(zt, "paypal");
    r.NARTMAX = payment_type_named(zt, "kreditkarte");
    dbf::Table* t = table_of(kt);
    dbf::workspace().select(kt.area);
    if (go_register_row(t)) {
      int64_t next = t->get("KT04").as_integer() + 1;
      if (save) {
        if (shared::RECLOCK()) {
          int64_t cash = leading_number(r.CPOSTYP, 3);
          // KT05 keeps the customer number in 7 places, a dash and the 30-character name, 38 in
          // all: 4711 and "Meier GmbH" give "   4711-Meier GmbH" followed by 20 spaces.
          std::string kt05 = xbase::num_to_text(static_cast<double>(r.NPOSKUN), 7, 0) + "-" + r.CPOSKUN;
          t->put("KT05", Value(pad(kt05, 38)));
          t->put("KT06", Value(r.CPOSTYP));
          t->put("KT07", Value(r.CPOSLAG));
          t->put("KT08", Value(r.CPOSUSE));
          t->put("KT09", Value(cash));
          t->commit();
          // The session's cash payment type and cash customer follow the defaults just stored.
          r.NARTBAR = cash;
          r.NBARKUN = r.NPOSKUN;
        } else {
          result = false;
        }
      } else {
        // Loading reverses the KT05 layout: number from the first 7 characters, name from position
        // 8 for 30 characters; a KT05 of 8 or fewer characters gives an empty name. NPOSNUM gets
        // the next receipt number without advancing the counter.
        std::string kt05 = t->get("KT05").as_text();
        r.NPOSNUM = next;
        r.NPOSKUN = r.NBARKUN = leading_number(kt05, 7);
        r.CPOSKUN = pad(kt05.size() > 8 ? kt05.substr(8, 30) : std::string(), 30);
        r.CPOSTYP = t->get("KT06").as_text();
        r.CPOSLAG = t->get("KT07").as_text();
        r.CPOSUSE = t->get("KT08").as_text();
        r.NARTBAR = t->get("KT09").as_integer();
        r.NARTEC = t->get("KT10").as_integer();
        r.CPOSINF = t->get("KT11").as_text();
      }
    }
  }
  shared::DBFCLOSE(za);
  shared::DBFCLOSE(kt);
  return result;
}

void DBFINFO() {
  auto& screen = console::con().screen();
  // The whole screen and the colour are saved first and restored last. The editor runs even when
  // the register row is missing; the text is stored only when there is a row and the lock is
  // granted.
  console::SavedArea saved = screen.save_all();
  uint8_t colour = screen.set_color("B/W");
  KeepSelected keep;
  shared::DBFSTATUS st = shared::DBFOPEN("KT1000");
  if (!st.empty()) {
    dbf::Table* t = table_of(st);
    go_register_row(t);
    shared::FENSTER(11, 20, 14, 60);
    auto& r = ctx().receipt;
    r.CPOSINF = console::memo_edit(r.CPOSINF, 11, 20, 14, 60);
    if (!t->eof() && shared::RECLOCK()) {
      t->put("KT11", Value(r.CPOSINF));
      t->commit();
    }
    shared::DBFCLOSE(st);
  }
  screen.set_color(colour);
  screen.restore(saved);
}

// The table shown is empty, so DATSERIAL gives "0000" for any company name.
const std::vector<std::pair<std::string, std::string>>& client_codes() {
  // Installations with behaviour of their own are recognised by a fragment of their company name. The
  // rows are data of those installations; a new one is added here.
  static const std::vector<std::pair<std::string, std::string>> kCodes = {};
  return kCodes;
}

std::string client_code_for(std::string_view company_name,
                            const std::vector<std::pair<std::string, std::string>>& table) {
  // The name is upper-cased in code page 850, so fragments are written in upper case; an empty
  // fragment is skipped because it would match every name.
  std::string upper = xbase::cp850_upper(company_name);
  for (const auto& [fragment, code] : table) {
    if (!fragment.empty() && upper.find(fragment) != std::string::npos) return code;
  }
  return "0000";
}

std::string DATSERIAL() {
  KeepSelected keep;
  shared::DBFSTATUS st = shared::DBFOPEN("MD1000");
  if (st.empty()) return "0000";
  dbf::Table* t = table_of(st);
  std::string code = "0000";
  // Only the first row of MD1000 in record order is read; a missing or empty table gives "0000".
  if (t->set_order(0).ok() && t->go_top().ok() && !t->eof()) {
    code = client_code_for(t->get("MD04").as_text(), client_codes());
  }
  shared::DBFCLOSE(st);
  return code;
}

std::string KASSENNR(int64_t register_number) {
  char digits[32];
  // "%4lld" right-aligns the number in 4 places and the spaces become zeros: 7 gives "0007" and
  // "QW00000007". A number of more than 4 digits is kept whole.
  std::snprintf(digits, sizeof digits, "%4lld", static_cast<long long>(register_number));
  std::string n = digits;
  for (auto& c : n) {
    if (c == ' ') c = '0';
  }
  return "QW" + ctx().reg.CIDNR + n;
}

namespace {
// Rows written before the register field was filled (0) are register 1's, the only register then.
bool of_register(int64_t field_value, int64_t register_number) {
  return field_value == register_number || (field_value == 0 && register_number == 1);
}
}  // namespace

bool own_document(dbf::Table* t, const char* register_field) {
  if (ctx().paths.NPATH != 2) return true;
  const int i = t->field_index(register_field);
  return i < 0 || of_register(t->get(i).as_integer(), ctx().settings.NKASSE);
}

// Needs the controlling order keyed by number_field. After the exact seek it walks the rows of the
// same number until one belongs to the register. With rows (3, register 1) and (3, register 2),
// register 2 skips the first row and stops on the second. The walk ends with false at the end of
// the table, at a different number or when a skip fails.
bool seek_document_of(dbf::Table* t, int64_t number, const char* number_field, const char* register_field,
                      int64_t register_number) {
  if (!t->seek(Value(number), dbf::SeekMode::kExact).ok() || !t->found()) return false;
  const int i = t->field_index(register_field);
  while (!t->eof() && t->get(number_field).as_integer() == number) {
    if (i < 0 || of_register(t->get(i).as_integer(), register_number)) return true;
    if (!t->skip(1).ok()) return false;
  }
  return false;
}

bool seek_document(dbf::Table* t, int64_t number, const char* number_field, const char* register_field) {
  // Outside data mode 2 the first row with the number is taken whatever its register field holds.
  if (ctx().paths.NPATH != 2) return t->seek(Value(number), dbf::SeekMode::kExact).ok() && t->found();
  return seek_document_of(t, number, number_field, register_field, ctx().settings.NKASSE);
}

// Register 2 with client code "0051" gives "QW00510002".
std::string KASSENID() { return KASSENNR(ctx().settings.NKASSE); }

}  // namespace reg
