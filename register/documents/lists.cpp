/*
 * Lists are built from the register's tables into a temporary SATZ table, in one of four layouts.
 * Each builder opens its source tables through a Sources object, which closes them and restores
 * the selected work area when the builder returns. hand_on then prints SATZ with a form from
 * FM1000 into a PDF through SATZEXP, or hands it to XMLXLS as a spreadsheet when there is no form
 * or SATZEXP fails, and drop_satz deletes SATZ afterwards. While SATZEXP runs, current_vars points
 * at its variables, so the header and footer lines drawn through TXT2POS can use them.
 */
#include "register/documents/lists.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dbf/workspace.h"
#include "platform/pdf/pdf.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "register/documents/forms.h"
#include "register/documents/seams.h"
#include "register/documents/spreadsheet.h"
#include "register/pricing/totals.h"
#include "register/pricing/vat.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/settings.h"
#include "shared/ui.h"

namespace documents {

namespace {

using xbase::Value;

// The variables of the list printer that TXT2POS sees while SATZEXP runs.
FormVars*& current_vars() {
  // Outside SATZEXP this is nullptr, and TXT2POS then expands against a fresh, empty variable set.
  static FormVars* v = nullptr;
  return v;
}

std::string satz_file() { return sys::side_file(".dbf"); }

// Layouts 1 to 4 belong to the journal, the cash book, the vouchers and the archive; any other
// number gives layout 4.
const std::vector<dbf::FieldDef>& layout(int n) {
  static const std::vector<dbf::FieldDef> l1 = {
      {"idnr", 'N', 7, 0},   {"date", 'C', 8, 0},   {"time", 'C', 8, 0},   {"type", 'C', 15, 0},
      {"info", 'C', 30, 0},  {"eur1", 'N', 10, 2},  {"eur2", 'N', 10, 2},  {"eur3", 'N', 10, 2},
      {"eur4", 'N', 10, 2},  {"eur5", 'N', 10, 2},  {"best", 'N', 10, 2}};
  static const std::vector<dbf::FieldDef> l2 = {
      // The row number is 7 wide, not 3: a period of more than 999 cash-book rows keeps counting.
      {"num", 'N', 7, 0},  {"ein", 'C', 10, 0}, {"aus", 'C', 10, 0}, {"eur", 'N', 10, 2}, {"idn", 'N', 10, 0},
      {"tag", 'D', 8, 0},  {"mst", 'N', 3, 0},  {"inf", 'C', 30, 0}, {"pay", 'N', 10, 2}};
  static const std::vector<dbf::FieldDef> l3 = {{"idnr", 'N', 7, 0},  {"date", 'C', 8, 0},
                                                {"info", 'C', 20, 0}, {"eur1", 'N', 10, 2},
                                                {"eur2", 'N', 10, 2}, {"eur3", 'N', 10, 2}};
  static const std::vector<dbf::FieldDef> l4 = {
      {"idn", 'N', 7, 0}, {"num", 'C', 15, 0}, {"bez", 'C', 30, 0}, {"anz", 'N', 10, 0}};
  switch (n) {
    case 1: return l1;
    case 2: return l2;
    case 3: return l3;
    default: return l4;
  }
}

// The source tables of one builder, released in reverse order at the end.
class Sources {
 public:
  // Tables are closed in reverse order of opening, then the work area selected at construction is
  // selected again.
  ~Sources() {
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) shared::DBFCLOSE(*it);
    dbf::workspace().select(before_);
  }
  // Opens a table and attaches its indexes in this order; nullptr when it cannot be opened.
  dbf::Table* open(const char* name, std::initializer_list<std::string_view> indexes, int order) {
    // An empty status means the open failed, and nothing is recorded.
    shared::DBFSTATUS st = shared::DBFOPEN(name);
    if (st.empty()) return nullptr;
    opened_.push_back(st);
    auto& ws = dbf::workspace();
    ws.select(st.area);
    // A table whose indexes or order fail stays in opened_, so the destructor still closes it.
    if (!shared::DBFINDEX(indexes).ok() || !ws.current()->set_order(order).ok()) return nullptr;
    return ws.current();
  }

 private:
  // This is captured at construction, before any table is opened.
  int before_ = dbf::workspace().selected();
  std::vector<shared::DBFSTATUS> opened_;
};

// Creates SATZ in the layout, open under its alias in a free work area; nullptr (logged) on failure.
dbf::Table* create_satz(int n) {
  const std::string path = satz_file();
  // A SATZ file left from an earlier list is removed first; a failing remove is ignored.
  std::remove(path.c_str());
  auto& ws = dbf::workspace();
  const int before = ws.selected();
  // first_free returns 0 when no work area is free.
  const int area = ws.first_free();
  if (area == 0 || !dbf::Table::create(path, layout(n)).ok()) {
    shared::LOGBUCH("LISTE " + path + " nicht anlegbar");
    return nullptr;
  }
  ws.select(area);
  // The alias SATZ is what form templates name, as in "SATZ->info", through FormVars::lookup.
  if (!ws.open(path, "SATZ", true).ok()) {
    shared::LOGBUCH("LISTE " + path + " nicht anlegbar");
    ws.select(before);
    return nullptr;
  }
  // The previously selected area is restored on success as well as on failure.
  ws.select(before);
  return ws.table(area);
}

void drop_satz() {
  auto& ws = dbf::workspace();
  const int area = ws.area_of("SATZ");
  // area_of gives 0 when SATZ is not open.
  if (area) ws.close(area);
  std::remove(satz_file().c_str());
}

// Frame step 4: the list form, else the spreadsheet.
void hand_on(int form, int kind) {
  // Form 0 goes straight to the spreadsheet, and the spreadsheet starts at the first SATZ row.
  if (form == 0 || !SATZEXP(form)) {
    if (auto* satz = dbf::workspace().find("SATZ")) satz->go_top();
    XMLXLS(kind);
  }
}

void put(dbf::Table* t, const char* field, const Value& v) { t->put(field, v); }

std::string text_of(dbf::Table* t, std::string_view field) {
  Value v = t->get(field);
  return v.is_text() ? v.as_text() : std::string();
}

// A payment type counts as a card when it equals any of the three card types in the receipt
// settings.
bool is_card(int64_t pt) {
  const auto& r = reg::ctx().receipt;
  return pt == r.NARTEC || pt == r.NARTPAL || pt == r.NARTMAX;
}

// The status box while a list is made: the rows of the cash book read so far, then the page written.
constexpr const char* kListing = "Liste wird erstellt...";
constexpr uint64_t kRowsPerStep = 500;

// Walks the cash-book rows of this register dated from..to in number order, giving rows without a
// register to register 1 first (under a record lock taken at once; a refused lock keeps the row at 0).
void walk_cash_book(dbf::Table* kt5, xbase::Date from, xbase::Date to, const std::function<void()>& each) {
  const int64_t kasse = reg::ctx().settings.NKASSE;
  uint64_t rows = 0;
  kt5->go_top();
  while (!kt5->eof()) {
    if (++rows % kRowsPerStep == 0) shared::StatusBox::step("Liste: " + std::to_string(rows) + " Buchungen gelesen");
    // A row with register 0 is claimed for register 1 only when the lock is granted; otherwise it
    // keeps 0 and is taken only when this register's number is 0.
    if (kt5->get("KT13").as_integer() == 0 && kt5->lock_record()) {
      kt5->put("KT13", Value(int64_t{1}));
      kt5->commit();
      kt5->unlock_all();
    }
    const xbase::Date day = kt5->get("KT01").as_date();
    // Dates are compared by Julian day, with both ends of the period included.
    if (kt5->get("KT13").as_integer() == kasse && day.jd >= from.jd && day.jd <= to.jd) each();
    kt5->skip(1);
  }
}

std::string amount10(double v) { return str_num(v, 10, 2); }

}  // namespace

std::string list_pdf_file() { return sys::program_dir() + "/export.pdf"; }

// CRET is set to empty and CINF to the raw line before the line is expanded and indented by three
// blanks.
std::string TXT2POS(const std::string& line) {
  FormVars local;
  FormVars& vars = current_vars() ? *current_vars() : local;
  vars.set("CRET", Value(""));
  vars.set("CINF", Value(line));
  return "   " + EXPAND(line, vars);
}

// Each table is opened only when the one before it opened; any failure returns at once, and
// Sources closes whatever was opened.
void KT2DBF(xbase::Date from, xbase::Date to) {
  shared::StatusBox box(kListing);
  Sources src;
  dbf::Table* kt5 = src.open("KT5000", {"KT5001", "KT5002"}, 1);
  dbf::Table* kt2 = kt5 ? src.open("KT2000", {"KT2001", "KT2002"}, 1) : nullptr;
  dbf::Table* gp = kt2 ? src.open("GP1000", {"GP1001", "GP1002"}, 2) : nullptr;
  if (!gp) return;
  dbf::Table* satz = create_satz(1);
  if (!satz) return;
  const auto& r = reg::ctx().receipt;
  walk_cash_book(kt5, from, to, [&] {
    const int64_t number = kt5->get("KT04").as_integer();
    double vouchers = 0;
    std::string voucher_text;
    // Every row of the number is walked (found() tells only the seek's own row): another register's
    // redemption of the number may come first.
    const bool redeemed = gp->seek(Value(number), dbf::SeekMode::kExact).ok() && gp->found();
    while (redeemed && !gp->eof() && gp->get("GP05").as_integer() == number) {
      if (reg::own_document(gp, reg::kRedemptionRegister)) {
        vouchers += gp->get("GP07").as_number();
        // Voucher numbers are collected with a leading blank each, such as " 123 456", and
        // appended to the info after " GUT".
        voucher_text += " " + trim(str_num(gp->get("GP04").as_number(), 7, 0));
      }
      gp->skip(1);
    }
    // pt is 0 when no receipt of this number is found for the receipt register.
    const int64_t pt = reg::seek_document(kt2, number, "KT04", reg::kReceiptRegister) ? kt2->get("KT08").as_integer() : 0;
    const int64_t kind = kt5->get("KT06").as_integer();
    const double amount = kt5->get("KT11").as_number();
    double eur[6] = {0, 0, 0, 0, 0, 0};  // eur1 .. eur5 at 1 .. 5
    const char* type = "";
    // Cash goes to eur1, a card type to eur2, and every other payment type to eur4.
    auto by_payment = [&] { eur[pt == r.NARTBAR ? 1 : is_card(pt) ? 2 : 4] += amount; };
    switch (kind) {
      case 1: type = "Kassenbon"; by_payment(); break;
      case 2: type = "Stornobon"; by_payment(); break;
      case 3: type = "Einzahlung"; eur[1] += amount; break;
      case 4: type = "Auszahlung"; eur[3] += amount; break;
      // Sold for cash: the drawer takes the voucher's cash at its sale.
      case 5: type = "Gutschein"; eur[1] += amount; eur[5] += amount; break;
      default: by_payment(); break;
    }
    // A voucher redeemed brings no cash: the receipt's row holds what was paid, the voucher column the
    // voucher, so that the cash income and the payouts are the change of the balance, as the drawer counts.
    if (!voucher_text.empty()) eur[5] = -vouchers;
    // Characters with no windows-1252 equivalent become '?'.
    std::string info = xbase::cp850_to_cp1252(trim(text_of(kt5, "KT07")), '?');
    if (!voucher_text.empty()) info += " GUT" + voucher_text;
    satz->append();
    put(satz, "idnr", Value(number));
    put(satz, "date", Value(xbase::date_to_dmy(kt5->get("KT01").as_date())));
    put(satz, "time", Value(text_of(kt5, "KT05")));
    put(satz, "type", Value(std::string(type)));
    // The info is cut to 30 characters after the voucher numbers are appended, so a long text can
    // lose them.
    put(satz, "info", Value(info.substr(0, 30)));
    const char* cols[] = {"", "eur1", "eur2", "eur3", "eur4", "eur5"};
    for (int k = 1; k <= 5; ++k) put(satz, cols[k], Value(eur[k]));
    put(satz, "best", Value(kt5->get("KT12").as_number()));
    satz->commit();
  });
  hand_on(45, 1);
  drop_satz();
}

void KT2BUCH(xbase::Date from, xbase::Date to) {
  shared::StatusBox box(kListing);
  Sources src;
  dbf::Table* kt5 = src.open("KT5000", {"KT5001", "KT5002"}, 1);
  dbf::Table* kt2 = kt5 ? src.open("KT2000", {"KT2001", "KT2002"}, 1) : nullptr;
  dbf::Table* gp = kt2 ? src.open("GP1000", {"GP1001", "GP1002"}, 2) : nullptr;
  dbf::Table* kt3 = gp ? src.open("KT3000", {"KT3001"}, 1) : nullptr;
  if (!kt3) return;
  dbf::Table* satz = create_satz(2);
  if (!satz) return;
  const int64_t cash_type = reg::BARIDNR();
  struct Slot {
    bool has = false;
    std::string label;
    double amount = 0, reduced = 0;
  };
  struct Day {
    xbase::Date day;
    Slot cash, card;
    std::vector<std::pair<double, std::string>> payouts;
    std::vector<std::pair<double, std::string>> voucher_sales;  // cash in for vouchers, no turnover
  };
  std::vector<Day> days;
  // The search is linear; days keep the order in which the walk first meets them.
  auto day_of = [&](xbase::Date d) -> Day& {
    for (auto& e : days) {
      if (e.day.jd == d.jd) return e;
    }
    days.push_back({d, {}, {}, {}, {}});
    return days.back();
  };
  double last_balance = 0, cash_income = 0, payouts = 0;
  walk_cash_book(kt5, from, to, [&] {
    const int64_t number = kt5->get("KT04").as_integer();
    const int64_t kind = kt5->get("KT06").as_integer();
    const double amount = kt5->get("KT11").as_number();
    const xbase::Date date = kt5->get("KT01").as_date();
    // A receipt or cancellation counts only when its receipt is found and it was paid in cash or
    // by card; all others are skipped.
    if (kind == 1 || kind == 2) {
      if (!reg::seek_document(kt2, number, "KT04", reg::kReceiptRegister)) return;
      const int64_t pt = kt2->get("KT08").as_integer();
      bool cash = false;
      if (pt == cash_type) {
        cash = true;
        last_balance = kt5->get("KT12").as_number();
        cash_income += amount;
      } else if (!is_card(pt)) {
        return;
      }
      Day& d = day_of(date);
      const double voucher = seams().GUT2BON(number);
      Slot& slot = cash ? d.cash : d.card;
      if (!slot.has) {
        slot.has = true;
        slot.label = cash ? "Bareinnahme" : "Karteneinnahme";
      }
      double reduced = 0;
      // A non-zero KT10 sends the receipt's own lines with KT10 equal to 2 into the separate
      // reduced sum, which later becomes its own row at the second rate.
      if (kt5->get("KT10").as_number() != 0) {
        const bool lines = kt3->seek(Value(number), dbf::SeekMode::kExact).ok() && kt3->found();
        while (lines && !kt3->eof() && kt3->get("KT04").as_integer() == number) {
          if (kt3->get("KT10").as_integer() == 2 && reg::own_document(kt3, reg::kLineRegister)) {
            reduced += reg::signed_line_total(kt3->get("KT06").as_number(), kt3->get("KT09").as_number());
          }
          kt3->skip(1);
        }
      }
      // A redeemed voucher brought no cash into the drawer: the cash slot takes what was paid.
      slot.amount += cash ? amount : amount + voucher;
      slot.reduced += reduced;
    } else if (kind == 3) {
      Day& d = day_of(date);
      const double voucher = seams().GUT2BON(number);
      if (!d.cash.has) {
        d.cash.has = true;
        d.cash.label = "Bareinnahme";
      }
      // A cash deposit joins the day's cash slot, together with the GUT2BON value for its number.
      d.cash.amount += amount + voucher;
      last_balance = kt5->get("KT12").as_number();
      cash_income += amount;
    } else if (kind == 5) {
      // A voucher sold for cash: the drawer holds its value.
      day_of(date).voucher_sales.push_back({amount, text_of(kt5, "KT07")});
      last_balance = kt5->get("KT12").as_number();
      cash_income += amount;
    } else if (kind == 4) {
      Day& d = day_of(date);
      d.payouts.push_back({amount, text_of(kt5, "KT07")});
      last_balance = kt5->get("KT12").as_number();
      // payouts adds the negated KT11. With a payout stored as -30, payouts becomes 30.
      payouts += -amount;
    }
  });
  // This is the balance before the period: the last balance with the period's cash moves taken
  // back. For example, with 150 last, 80 cash in and a payout of -30, the opening is 150 - 80 + 30
  // = 100.
  double balance = last_balance - cash_income + payouts;
  int64_t row = 0;
  auto& rg = reg::ctx().reg;
  // Each row records the balance after its own move; the unused column of ein or aus is ten
  // blanks.
  auto add = [&](int64_t day_no, xbase::Date day, double in, double out, bool is_in, double rate,
                 const std::string& text) {
    satz->append();
    put(satz, "num", Value(++row));
    put(satz, "ein", Value(is_in ? amount10(in) : std::string(10, ' ')));
    put(satz, "aus", Value(is_in ? std::string(10, ' ') : amount10(out)));
    put(satz, "eur", Value(balance));
    put(satz, "idn", Value(day_no));
    put(satz, "tag", Value(day));
    put(satz, "mst", Value(rate));
    put(satz, "inf", Value(pad_right(text, 30)));
    satz->commit();
  };
  for (size_t i = 0; i < days.size(); ++i) {
    const Day& d = days[i];
    const int64_t day_no = static_cast<int64_t>(i) + 1;
    // The day is passed to ST_DAT before its rows are written; after the list is handed on, it is
    // set back to today.
    reg::ST_DAT(d.day);
    auto slot_rows = [&](const Slot& s, bool moves_balance) {
      if (!s.has) return;
      // The full-rate row carries the total minus the reduced part. A second row at the second
      // rate follows only when a reduced part exists.
      const double full = s.amount - s.reduced;
      if (moves_balance) balance += full;
      add(day_no, d.day, full, 0, true, rg.NMWST1, s.label);
      if (s.reduced != 0) {
        if (moves_balance) balance += s.reduced;
        add(day_no, d.day, s.reduced, 0, true, rg.NMWST2, s.label);
      }
    };
    slot_rows(d.cash, true);
    for (const auto& [amount, text] : d.voucher_sales) {
      balance += amount;
      // Voucher sales are written with rate 0.
      add(day_no, d.day, amount, 0, true, 0, text);
    }
    // Card takings appear only when CIDNR is "0126", and they never move the balance.
    if (rg.CIDNR == "0126") slot_rows(d.card, false);
    for (const auto& [amount, text] : d.payouts) {
      balance += amount;
      add(day_no, d.day, 0, amount, false, rg.NMWST1, text);
    }
  }
  hand_on(42, 2);
  reg::ST_DAT(xbase::Date::today());
  drop_satz();
}

// Order 2 selects the second index; any other value selects the first.
void GU2DBF(int order) {
  shared::StatusBox box(kListing);
  Sources src;
  dbf::Table* gu = src.open("GU1000", {"GU1001", "GU1002"}, order == 2 ? 2 : 1);
  if (!gu) return;
  dbf::Table* satz = create_satz(3);
  if (!satz) return;
  // This register's voucher numbers span one block of 100000. With NKASSE 3, that is 300000 to
  // 399999.
  const int64_t low = 100000 * reg::ctx().settings.NKASSE;
  const int64_t high = low + 99999;
  gu->seek(Value(low), dbf::SeekMode::kPrefix, true);
  int taken = 0;
  while (!gu->eof() && gu->get("GU04").as_integer() <= high) {
    // Numbers below the block that the seek may land on are skipped.
    if (gu->get("GU04").as_integer() >= low) {
      const double value = gu->get("GU06").as_number();
      const double redeemed = gu->get("GU07").as_number();
      satz->append();
      put(satz, "idnr", gu->get("GU04"));
      put(satz, "date", Value(xbase::date_to_dmy(gu->get("GU01").as_date())));
      put(satz, "info", Value(text_of(gu, "GU00").substr(0, 20)));
      put(satz, "eur1", Value(value));
      put(satz, "eur2", Value(value - redeemed));
      put(satz, "eur3", Value(redeemed));
      satz->commit();
      ++taken;
    }
    gu->skip(1);
  }
  // When there are no vouchers, the user is alerted and no list is made.
  if (taken == 0) {
    shared::ui().alert("Achtung keine Gutscheine gefunden!", {"Ok"});
  } else {
    hand_on(43, 3);
  }
  drop_satz();
}

// The archive is walked from its last row backwards, taking the rows whose KT01 is 0 and whose
// KT02 is found in LA1000 under the second order.
void ARC2DBF() {
  shared::StatusBox box(kListing);
  Sources src;
  dbf::Table* kt6 = src.open("KT6000", {"KT6001"}, 1);
  dbf::Table* la = kt6 ? src.open("LA1000", {"LA1001", "LA1004"}, 2) : nullptr;
  if (!la) return;
  dbf::Table* satz = create_satz(4);
  if (!satz) return;
  kt6->go_bottom();
  // The walk stops at either end of the table.
  while (!kt6->eof() && !kt6->bof()) {
    if (kt6->get("KT01").as_integer() == 0) {
      la->seek(kt6->get("KT02"), dbf::SeekMode::kExact);
      if (la->found() && !la->eof()) {
        satz->append();
        put(satz, "idn", kt6->get("KT00"));
        put(satz, "num", Value(text_of(la, "LA05").substr(0, 15)));
        put(satz, "bez", Value(text_of(la, "LA06").substr(0, 30)));
        put(satz, "anz", kt6->get("KT03"));
        satz->commit();
      }
    }
    kt6->skip(-1);
  }
  // Form 0 always sends the archive list to the spreadsheet, layout 4.
  hand_on(0, 4);
  drop_satz();
}

// Returns false when FM1000, SATZ, the index or the form number is missing, so the caller falls
// back to the spreadsheet. It returns true once the PDF was attempted, even if closing it failed.
bool SATZEXP(int form) {
  auto& ws = dbf::workspace();
  const int before = ws.selected();
  shared::DBFSTATUS st = shared::DBFOPEN("FM1000");
  // Every return passes through here, so FM1000 is closed and the earlier work area restored on
  // each path.
  auto done = [&](bool result) {
    if (!st.empty()) shared::DBFCLOSE(st);
    ws.select(before);
    return result;
  };
  dbf::Table* satz = ws.find("SATZ");
  if (st.empty() || !satz) return done(false);
  ws.select(st.area);
  dbf::Table* fm = ws.current();
  if (!shared::DBFINDEX({"FM1001"}).ok()) return done(false);
  shared::LOGBUCH("Beleg " + std::to_string(form));
  fm->seek(Value(int64_t{form}), dbf::SeekMode::kExact);
  if (!fm->found() || fm->eof()) return done(false);

  auto memo_of = [&](std::string_view f) {
    Value v = fm->get(f);
    return v.is_text() ? v.as_text() : std::string();
  };
  const std::string name = text_of(fm, "FM05");
  const std::string header = memo_of("FM10");
  const std::string footer = memo_of("FM14");
  std::string tpl = text_of(fm, "FM13");
  FormVars vars;
  // From here until the end, TXT2POS expands header and footer lines against these variables.
  current_vars() = &vars;
  vars.set("TD", Value(xbase::date_to_dmy(xbase::Date::today())));
  vars.set("FN", Value(name));
  vars.set("SNR", Value("0"));
  vars.set("PNR", Value(" 0"));
  vars.set("B_NAME", Value(pad_right("Poskasse", 30)));
  // SUM1 to SUM6 stay eight blanks until the footer of the last page of form 45 or 42 sets them;
  // only form 42 fills them.
  for (const char* s : {"SUM1", "SUM2", "SUM3", "SUM4", "SUM5", "SUM6"}) vars.set(s, Value(std::string(8, ' ')));
  if (form == 45) {
    // The journal text is stored in windows-1252; the form reads it in code page 850.
    for (const char* spelling : {"SATZ->INFO", "SATZ->info", "satz->info", "Satz->Info"}) {
      std::string::size_type p;
      while ((p = tpl.find(spelling)) != std::string::npos) tpl.replace(p, 10, "M->SATZINFO850");
    }
  }

  pdf::MyPdf writer(list_pdf_file());
  writer.cInfo = name;
  if (form == 45) writer.cFont = "F08N";
  // An empty password makes the writer choose a random one, which is logged below.
  writer.owner_password = shared::GETINISTR("SYSTEM", std::string("PDFPASS"), std::string(""),
                                            shared::settings_file());
  const std::string fonts = shared::GETINISTR("SYSTEM", std::string("PDFFONTS"), std::string(""),
                                              shared::settings_file());
  if (!fonts.empty()) writer.font_dir = fonts;
  writer.Open();
  if (writer.used_random_password()) shared::LOGBUCH("PDFPASS leer: zuf\x84lliges Kennwort verwendet");

  // used starts at 999, so the first row always opens page 1. budget and width only take their
  // real values from the page grid on page 1, and the footer's line count is measured once there.
  int used = 999, footer_lines = 0, budget = 80, width = 0, page = 0;
  double income = 0, paid = 0, closing = 0;
  auto draw_block = [&](const std::string& text) {
    // Header and footer lines go to column 0 through TXT2POS, while data rows go to column 3
    // through eval_template.
    for (const auto& line : memo_lines(text, static_cast<size_t>(width))) {
      writer.TextOut(TXT2POS(line), 0, ++used);
    }
  };
  satz->go_top();
  while (!satz->eof()) {
    // income adds the ein column, paid subtracts the aus column, and closing keeps the balance of
    // the latest row.
    if (form == 42) {
      income += xbase::text_to_num(text_of(satz, "ein"));
      paid -= xbase::text_to_num(text_of(satz, "aus"));
      closing = satz->get("eur").as_number();
    }
    // A new page starts when the lines used plus the footer exceed the budget.
    if (used + footer_lines > budget) {
      ++page;
      used = 0;
      // SNR has room for one character, so pages from 10 on show "*"; PNR is two wide.
      vars.set("SNR", Value(page >= 10 ? std::string("*") : std::to_string(page)));
      vars.set("PNR", Value(str_num(page, 2, 0)));
      writer.NewPage();
      shared::StatusBox::step("Liste: Seite " + std::to_string(page));
      if (page == 1) {
        budget = writer.grid().rows - 2;
        width = writer.grid().columns;
        footer_lines = static_cast<int>(memo_lines(footer, static_cast<size_t>(width)).size());
      }
      draw_block(header);
    }
    if (form == 45) vars.set("SATZINFO850", Value(xbase::cp1252_to_cp850(text_of(satz, "info"), '?')));
    writer.TextOut(eval_template(tpl, vars), 3, ++used);
    satz->skip(1);
    const bool last = satz->eof();
    // The footer follows the last row, or closes a page that is full.
    if (last || used + footer_lines > budget) {
      if (form == 42 && last) {
        // With aus rows totalling -30, paid is 30. With a closing of 150 and income of 80, the
        // opening is 150 - 80 + 30 = 100, and SUM5 and SUM6 both come to 180.
        const double opening = closing - income + paid;
        const double sums[6] = {income, paid, opening, closing, opening + income, closing + paid};
        const char* names[6] = {"SUM1", "SUM2", "SUM3", "SUM4", "SUM5", "SUM6"};
        for (int k = 0; k < 6; ++k) vars.set(names[k], Value(str_num(sums[k], 8, 2)));
      }
      draw_block(footer);
    }
  }
  std::string error;
  // A failed close is logged to both logs, and the file is not opened.
  if (!writer.Close(&error)) {
    shared::ERRBUCH("PDF " + error);
    shared::LOGBUCH("PDF " + error);
  } else {
    shell_open(list_pdf_file());
    // The list replaces the one before it under the same name: the cashier learns where it is.
    shared::ui().alert("Liste gespeichert: " + list_pdf_file(), {"Ok"});
  }
  current_vars() = nullptr;
  return done(true);
}

}  // namespace documents

namespace reg {

void ARC2DBF() { documents::ARC2DBF(); }

}  // namespace reg
