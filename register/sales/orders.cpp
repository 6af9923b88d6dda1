/*
 * Moves receipts between the screen state ctx().receipt and the tables. Orders are stored under
 * negative numbers in KT6000: BON2ARC writes them, ARC2BON reads one back and ARC2URL sends the
 * unsent rows. Booked receipts are read from KT2000 headers, KT3000 lines and the voucher tables
 * GP1000 and GU1000 (load_booked_receipt, POSAUFTRAG, POSCOPY). Stored numbers count down from
 * -(register * 100000), so POSAUFTRAG reads a negative entry as a stored order and a positive one
 * as a booked receipt. Each entry point opens its tables through OpenTable inside a KeepSelected
 * scope, and where a block scope is used it ends before BONPREIS, SCRNEW and POSAKT run.
 */
#include "register/sales/orders.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/entry.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "platform/xbase/value.h"
#include "register/backoffice/sync.h"
#include "register/booking/booking.h"
#include "register/pricing/line_pricing.h"
#include "register/pricing/totals.h"
#include "register/pricing/vat.h"
#include "register/receipt/receipt.h"
#include "register/request/exchange.h"
#include "register/sales/sales_screen.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "shared/logs.h"
#include "shared/serialize.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;

namespace {

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Exact seek on the active index; on success the table stands on the row, where callers read or
// walk from.
bool has_row(dbf::Table* t, int64_t n) { return t->seek(Value(n), dbf::SeekMode::kExact).ok() && t->found(); }

int64_t first_free(dbf::Table* t, int64_t kasse) {
  // Register 2 starts at -200000; with -200000 and -200001 taken it returns -200002.
  int64_t n = -(kasse * 100000);
  while (has_row(t, n)) --n;
  return n;
}

// The code text of a payment type or stock location: "003-Kreditkarte" padded to 20, else the number in
// three characters.
std::string code_text(const char* table, const char* index, const char* num_field, const char* name_field,
                      int64_t number) {
  KeepSelected keep;
  OpenTable t;
  char num[16];
  std::snprintf(num, sizeof num, "%3lld", static_cast<long long>(number));
  // The fallback is the bare number in three characters, not padded to 20, used when the table
  // cannot open or the row is missing.
  if (!t.open(table, {index})) return num;
  if (!has_row(t.t, number)) return num;
  char code[16];
  std::snprintf(code, sizeof code, "%03lld-", static_cast<long long>(t.t->get(num_field).as_integer()));
  return pad(std::string(code) + trim(t.t->get(name_field).as_text()), 20);
}

std::string ZATEXT(int64_t n) { return code_text("ZA1000", "ZA1001", "ZA04", "ZA05", n); }
std::string LUTEXT(int64_t n) { return code_text("LU1000", "LU1001", "LU04", "LU05", n); }

// Name 1 of the customer, else the current name on screen.
std::string KSNAME(int64_t customer) {
  KeepSelected keep;
  OpenTable ks;
  if (ks.open("KS1000", {"KS1005", "KS1002", "KS1004", "KS1007"}) && has_row(ks.t, customer)) {
    return ks.t->get("KS07").as_text();
  }
  return ctx().receipt.CPOSKUN;
}

std::string optional_text(dbf::Table* t, const char* field) {
  // A table without the field reads as blank rather than failing.
  int i = t->field_index(field);
  return i < 0 ? std::string() : t->get(i).as_text();
}

// The discount of a stored line from its unit price and line total, against the gross the discount step
// took (negative for a negative price).
void reconstruct_discount(PosZeile& p) {
  // Skipped for a zero price unit, a zero gross, or totals equal to the cent. Example: a gross of
  // 50.00 and a line total of 45.00 give 5.00 and 100 - 90 = 10 percent.
  if (p.price_unit == 0) return;
  const double g = line_gross(p);
  if (round2(g) != round2(p.line_total) && g != 0) {
    p.discount_amt = round2(g - p.line_total);
    p.discount_pct = 100 - round2(100 * p.line_total / g);
  }
}

// One receipt line from the current KT3000 row; `la` stands on its article when `found`.
PosZeile stored_line(dbf::Table* kt3, dbf::Table* la, bool found, bool copy) {
  PosZeile p;
  p.article = kt3->get("KT05").as_integer();
  // Trimmed only to test for text; when KT12 holds any, the line text becomes KT12 as stored,
  // untrimmed.
  std::string own = trim(optional_text(kt3, "KT12"));
  // The serial flag counts only when it holds something: a blank flag field (or the blank of a line whose
  // article is gone) is no flag, else F3 and the merge would refuse the line.
  p.serial_flag = found ? trim(la->get("LA27").as_text()) : std::string();
  // A copy names a line whose article is gone "DIVERSE"; a loaded receipt leaves its text blank.
  if (copy) {
    p.text = found ? la->get("LA06").as_text() : pad("DIVERSE", 30);
  } else {
    p.text = found ? la->get("LA06").as_text() : std::string();
  }
  if (!own.empty()) p.text = optional_text(kt3, "KT12");
  p.quantity = kt3->get("KT06").as_number();
  p.price_unit = kt3->get("KT07").as_number();
  p.unit_price = kt3->get("KT08").as_number();
  p.line_total = kt3->get("KT09").as_number();
  p.vat_group = kt3->get("KT10").as_integer();
  p.serial = kt3->get("KT11").as_text();
  p.memo = optional_text(kt3, "KT13");
  reconstruct_discount(p);
  return p;
}

void empty_receipt(ReceiptState& r) {
  // One blank line with NPOS 1, the shape the sales screen counts as an empty receipt.
  r.APOS.assign(1, PosZeile{});
  r.NPOS = 1;
}

}  // namespace

int64_t next_order_number(int64_t kasse) {
  KeepSelected keep;
  OpenTable kt6;
  // Returns 0 when KT6000 cannot open; the number is not reserved, and BON2ARC finds its own.
  if (!kt6.open("KT6000", {"KT6001"})) return 0;
  return first_free(kt6.t, kasse);
}

void BON2ARC() {
  ReceiptState& r = ctx().receipt;
  int64_t n = 0;
  bool stored = true;
  {
    KeepSelected keep;
    OpenTable kt6;
    if (!kt6.open("KT6000", {"KT6001"})) return;
    n = first_free(kt6.t, ctx().settings.NKASSE);
    std::vector<uint32_t> written;
    for (const PosZeile& p : r.APOS) {
      bool ok = kt6.t->append().ok();
      // The record number is kept as soon as the append succeeds, so a row whose fields then fail
      // is removed too.
      if (ok) written.push_back(kt6.t->recno());
      // Each line becomes one row: KT00 the order number, KT01 0 as not yet sent, KT02 the
      // article, KT03 the quantity fitted to the decimals of field KT03.
      ok = ok && kt6.t->put("KT00", Value(n)).ok() && kt6.t->put("KT01", Value(int64_t{0})).ok() &&
           kt6.t->put("KT02", Value(p.article)).ok() &&
           kt6.t->put("KT03", Value(stored_quantity(p.quantity, kt6.t->field(kt6.t->field_index("KT03")).decimals))).ok();
      if (!ok) {
        stored = false;
        break;
      }
    }
    if (stored) stored = kt6.t->commit().ok();
    if (!stored) {
      // Nothing of a half-stored order may stay: the number would come back with lines missing.
      for (uint32_t rec : written) {
        // Only rows that can be reached, are not yet deleted and can be locked are removed.
        if (kt6.t->go_to(rec).ok() && !kt6.t->deleted() && kt6.t->lock_record()) kt6.t->delete_record();
      }
      kt6.t->commit();
      shared::ERRBUCH("APPEND KT6000 " + std::to_string(n));
    }
  }
  if (!stored) {
    shared::ui().alert("Auftrag " + std::to_string(n) + " nicht gespeichert!", {"OK"});
    return;
  }
  // Only a fully stored order reaches EXTARC and a new receipt.
  EXTARC(n);
  shared::ui().alert("Auftrag " + std::to_string(n) + " gespeichert!", {"OK"});
  POSNEW();
  SCRNEW();
  POSAKT();
}

bool ARC2BON(int64_t n) {
  ReceiptState& r = ctx().receipt;
  {
    KeepSelected keep;
    OpenTable la, kt6;
    if (!la.open("LA1000", {"LA1004"}) || !kt6.open("KT6000", {"KT6001"})) return false;
    // Fails with the receipt untouched when a table cannot open or no row has number n.
    if (!has_row(kt6.t, n)) return false;
    std::vector<PosZeile> lines;
    // Only article and quantity are stored: text, price unit and VAT group come from LA1000 now, a
    // row whose article is gone is dropped, and prices come from BONPREIS(0) afterwards.
    while (!kt6.t->eof() && kt6.t->get("KT00").as_integer() == n) {
      int64_t article = kt6.t->get("KT02").as_integer();
      if (has_row(la.t, article)) {
        PosZeile p;
        p.article = la.t->get("LA04").as_integer();
        p.text = la.t->get("LA06").as_text();
        p.quantity = kt6.t->get("KT03").as_number();
        p.price_unit = la.t->get("LA20").as_number();
        p.vat_group = la.t->get("LA26").as_integer();
        lines.push_back(p);
      }
      if (!kt6.t->skip(1).ok()) break;
    }
    // With all articles gone the receipt becomes empty rather than staying as it was.
    if (lines.empty()) {
      empty_receipt(r);
    } else {
      r.APOS = std::move(lines);
      r.NPOS = static_cast<int64_t>(r.APOS.size());
    }
  }
  BONPREIS(0);
  POSBETRAG(true);
  SCRNEW();
  POSAKT();
  return true;
}

bool ARC2URL() {
  KeepSelected keep;
  OpenTable kt6;
  if (!kt6.open("KT6000", {"KT6001"})) return false;
  xbase::List rows;
  std::vector<uint32_t> recnos;
  for (kt6.t->go_top(); !kt6.t->eof(); kt6.t->skip(1)) {
    // A KT01 other than 0 marks a row already sent.
    if (kt6.t->get("KT01").as_integer() != 0) continue;
    rows.push_back(Value::list({kt6.t->get("KT00"), kt6.t->get("KT02"), kt6.t->get("KT03")}));
    recnos.push_back(kt6.t->recno());
  }
  // Nothing to send counts as success.
  if (rows.empty()) return true;
  // A long backlog goes in several requests; each accepted one marks exactly its own rows.
  size_t first = 0;
  for (size_t count : payload_batches(rows)) {
    // The next count rows from first, matched to recnos by the same index.
    xbase::List batch(rows.begin() + static_cast<std::ptrdiff_t>(first),
                      rows.begin() + static_cast<std::ptrdiff_t>(first + count));
    std::string payload = xbase::base64_encode(shared::serialize_value(Value::list(std::move(batch))));
    // A failed send returns false at once: earlier batches stay marked, while this and later ones
    // keep KT01 0 and go again next run.
    if (!DATSEND("http://" + ctx().settings.CWSHOST + "/dat/data.html?type=996&wert=" + payload)) return false;
    for (size_t i = first; i < first + count; ++i) {
      if (!kt6.t->go_to(recnos[i]).ok()) continue;
      if (!kt6.t->lock_record()) continue;  // once, without waiting: the row goes again next run
      kt6.t->put("KT01", Value(int64_t{1}));
      kt6.t->commit();
      kt6.t->unlock_all();
    }
    first += count;
  }
  return true;
}

namespace {

// Loads the booked receipt `number` of this register from the open tables into the receipt on screen;
// the alert names what is missing. True when it was loaded.
bool load_receipt(int64_t number, dbf::Table* la, dbf::Table* kt2, dbf::Table* kt3, dbf::Table* gu, dbf::Table* gp) {
  ReceiptState& r = ctx().receipt;
  // Both seeks come before anything is written, so a missing header or line set leaves the receipt
  // on screen as it was.
  if (!seek_receipt(kt2, number, "KT16")) {
    shared::ui().alert("ERROR BON", {"OK"});
    return false;
  }
  if (!seek_receipt(kt3, number, "KT14")) {
    shared::ui().alert("ERROR POS", {"OK"});
    return false;
  }
  // The rates of the receipt's date only now that it is really loaded.
  ST_DAT(kt2->get("KT05").as_date());
  r.NPOSNUM = kt2->get("KT04").as_integer();
  r.NPOSKUN = kt2->get("KT07").as_integer();
  r.CPOSKUN = KSNAME(r.NPOSKUN);
  r.CPOSTYP = ZATEXT(kt2->get("KT08").as_integer());
  r.CPOSLAG = LUTEXT(kt2->get("KT09").as_integer());
  r.CPOSPER = kt2->field_index("KT15") >= 0 ? kt2->get("KT15").as_text() : std::string(30, ' ');
  r.APOS.clear();
  // The walk runs while KT04 is the number; lines of other registers sharing it are skipped.
  while (!kt3->eof() && kt3->get("KT04").as_integer() == number) {
    if (own_document(kt3, kLineRegister)) {
      bool found = has_row(la, kt3->get("KT05").as_integer());
      r.APOS.push_back(stored_line(kt3, la, found, false));
    }
    if (!kt3->skip(1).ok()) break;
  }
  r.NPOS = static_cast<int64_t>(r.APOS.size());
  r.AGUT[1] = r.AGUT[2] = r.AGUT[3] = 0;
  gp->set_order(2);  // by receipt number
  if (has_row(gp, number)) {
    // Over own redemption rows, AGUT[1] adds up GP07, AGUT[2] keeps the GP04 voucher number of the
    // last row, and AGUT[3] becomes GU06 minus GU07 of that voucher, or 0 when it is not found;
    // without a redemption row all three stay 0.
    while (!gp->eof() && gp->get("GP05").as_integer() == number) {
      if (own_document(gp, kRedemptionRegister)) {
        r.AGUT[1] += gp->get("GP07").as_number();
        r.AGUT[2] = static_cast<double>(gp->get("GP04").as_integer());
      }
      if (!gp->skip(1).ok()) break;
    }
    gu->set_order(1);
    r.AGUT[3] = has_row(gu, static_cast<int64_t>(r.AGUT[2])) ? gu->get("GU06").as_number() - gu->get("GU07").as_number()
                                                           : 0;
  }
  return true;
}

// The tables a booked receipt is loaded from.
struct ReceiptTables {
  // keep is declared first, so it is destroyed after the five tables and the selection comes back
  // once they are gone.
  KeepSelected keep;
  OpenTable la, kt2, kt3, gu, gp;
  bool open() {
    // Each open is tried even after one has failed, since the new open comes before && ok; the
    // result is false when any failed.
    bool ok = la.open("LA1000", {"LA1004"});
    ok = kt2.open("KT2000", {"KT2001", "KT2002"}) && ok;
    ok = kt3.open("KT3000", {"KT3001"}) && ok;
    ok = gu.open("GU1000", {"GU1001", "GU1002"}) && ok;
    ok = gp.open("GP1000", {"GP1001", "GP1002"}) && ok;
    return ok;
  }
  bool load(int64_t number) { return load_receipt(number, la.t, kt2.t, kt3.t, gu.t, gp.t); }
};

}  // namespace

bool load_booked_receipt(int64_t number) {
  ReceiptTables tb;
  return tb.open() && tb.load(number);
}

bool POSAUFTRAG() {
  bool loaded = false;
  int64_t number = 0;
  {
    ReceiptTables tb;
    const bool open = tb.open();
    console::Screen& s = console::con().screen();
    s.write(21, 35, "BONNR");
    // Up to seven digits after "BONNR"; the prompt is blanked again after entry.
    console::NumberEntry e = console::get_number(21, 41, 0, "9999999");
    s.write(21, 35, std::string(26, ' '));
    number = static_cast<int64_t>(std::llround(e.value));
    // 0 loads nothing; a positive number loads a booked receipt only when all tables opened.
    if (number > 0 && open) loaded = tb.load(number);
  }
  // A stored order is loaded after the table scope has ended; ARC2BON redraws by itself, and the
  // result stays false, so callers redraw only for a booked receipt.
  if (number < 0) ARC2BON(number);
  return loaded;
}

bool POSCOPY(bool cancel) {
  ReceiptState& r = ctx().receipt;
  KeepSelected keep;
  OpenTable la, kt2, kt3;
  bool open = la.open("LA1000", {"LA1004"});
  open = kt2.open("KT2000", {"KT2001", "KT2002"}) && open;
  open = kt3.open("KT3000", {"KT3001"}) && open;
  int64_t source = r.NPOSNUM;
  // Needs a positive receipt number on screen and its header; otherwise false with nothing
  // changed.
  if (source <= 0 || !open || !seek_receipt(kt2.t, source, "KT16")) return false;
  // The copy is priced at today's rates and gets a new number from BONIDNR(false); the customer
  // number comes from the header, while CPOSKUN keeps the name on screen.
  ST_DAT(xbase::Date::today());
  r.NPOSNUM = BONIDNR(false);
  r.NPOSKUN = kt2.t->get("KT07").as_integer();
  r.CPOSTYP = ZATEXT(kt2.t->get("KT08").as_integer());
  r.CPOSLAG = LUTEXT(kt2.t->get("KT09").as_integer());
  r.CPOSPER = kt2.t->field_index("KT15") >= 0 ? kt2.t->get("KT15").as_text() : std::string(30, ' ');
  r.APOS.clear();
  if (seek_receipt(kt3.t, source, "KT14")) {
    while (!kt3.t->eof() && kt3.t->get("KT04").as_integer() == source) {
      if (own_document(kt3.t, kLineRegister)) {
        bool found = has_row(la.t, kt3.t->get("KT05").as_integer());
        PosZeile p = stored_line(kt3.t, la.t, found, true);
        // A cancellation negates each quantity.
        if (cancel) p.quantity = -p.quantity;
        r.APOS.push_back(p);
      }
      if (!kt3.t->skip(1).ok()) break;
    }
  }
  // True even when no line of this register was found; the copy is then an empty receipt.
  if (r.APOS.empty()) {
    empty_receipt(r);
  } else {
    r.NPOS = static_cast<int64_t>(r.APOS.size());
  }
  return true;
}

}  // namespace reg
