/*
 * Issues, withdraws, redeems and uploads the gift vouchers of one register, kept in two tables.
 * GU1000 holds one row per voucher, keyed by its number, plus a counter row keyed by the negated
 * register number. GP1000 holds the redemption rows, reached either by voucher number (order 1) or
 * by receipt (order 2). GUTSCAN records a pending redemption (GP08 = 2) on the open receipt;
 * GUTBUCH later books it into the voucher's redeemed amount, or GUTDELE removes the receipt's
 * redemptions. Rows written while the path setting is 1 carry mark 1, and GUTSEND uploads them and
 * resets the mark to 0 once the server accepts.
 */
#include "register/voucher/voucher.h"

#include <cmath>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/entry.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/number.h"
#include "register/pricing/totals.h"
#include "register/request/exchange.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "shared/dbfopen.h"
#include "shared/field_texts.h"
#include "shared/logs.h"
#include "shared/screen.h"
#include "shared/serialize.h"
#include "shared/ui.h"

namespace reg {

namespace {

using xbase::Value;

// Register n owns the numbers n*100000 to n*100000+99999; for example, register 3 issues 300000 to
// 399999.
constexpr int64_t kRange = 100000;  // numbers per register

// Upload hook set through set_voucher_sender; while it is empty, GUTSEND falls back to
// send_to_server.
std::function<bool(const VoucherPayload&)>& sender() {
  static std::function<bool(const VoucherPayload&)> s;
  return s;
}

// The exchange request of one voucher upload: the header's three values travel as numbers, every row as
// the list of its field texts.
bool send_to_server(const VoucherPayload& payload) {
  xbase::List lists;
  for (size_t i = 0; i < payload.size(); ++i) {
    xbase::List rows;
    for (const auto& row : payload[i]) {
      xbase::List values;
      for (const auto& text : row) {
        // Only the header (index 0) holds numeric texts, built by GUTSEND from integers, so stoll
        // parses them.
        values.push_back(i == 0 ? Value(static_cast<int64_t>(std::stoll(text))) : Value(text));
      }
      // The header becomes a flat list of its three numbers, while the other parts become lists of
      // row lists.
      if (i == 0) {
        rows = std::move(values);
      } else {
        rows.push_back(Value::list(std::move(values)));
      }
    }
    lists.push_back(Value::list(std::move(rows)));
  }
  // The nested list is serialized and base64-encoded into the query of a type 995 request; the
  // call's result counts as acceptance.
  return DATSEND("http://" + ctx().settings.CWSHOST + "/dat/data.html?type=995&wert=" +
                 xbase::base64_encode(shared::serialize_value(Value::list(std::move(lists)))));
}

std::string register_text() { return "KASSE " + std::to_string(ctx().settings.NKASSE); }
// Mark 1 flags a row for upload by GUTSEND; mark 0 leaves nothing to send.
int64_t mark() { return ctx().paths.NPATH == 1 ? 1 : 0; }
// Uploads happen at once only on path 1, with the online setting at 1 and no export configured.
bool immediate_upload() {
  return ctx().paths.NPATH == 1 && ctx().settings.NONLINE == 1 && ctx().settings.CEXPORT.empty();
}
std::string trimmed(double v, int decimals) { return xbase::num_to_trimmed(v, decimals); }
// Rounds to cents, e.g. 0.1 + 0.2 = 0.30000000000000004 gives 30.000000000000004, which rounds to
// 30 and returns 0.3.
double round_cents(double v) { return std::round(v * 100) / 100; }

// One table opened through DBFOPEN with its indexes; the destructor gives it back and selects what was
// selected before.
class Open {
 public:
  // If DBFOPEN fails, both st_ and t_ stay empty. If the index or the order cannot be set, only t_
  // is cleared, and the open table is still closed by the destructor. Either way the object tests
  // false.
  Open(const char* name, std::initializer_list<std::string_view> indexes, int order) {
    before_ = dbf::workspace().selected();
    st_ = shared::DBFOPEN(name);
    if (st_.empty()) return;
    dbf::workspace().select(st_.area);
    t_ = dbf::workspace().current();
    if (!t_ || !shared::DBFINDEX(indexes).ok() || !t_->set_order(order).ok()) t_ = nullptr;
  }
  // Locks are released before the table is closed, and the earlier selection is restored last, so
  // nested Open objects leave the work area as they found it.
  ~Open() {
    if (!st_.empty()) {
      if (t_) t_->unlock_all();
      shared::DBFCLOSE(st_);
    }
    dbf::workspace().select(before_);
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  dbf::Table* operator->() const { return t_; }
  explicit operator bool() const { return t_ != nullptr; }
  // Selects this table and locks its current record with the operator's wait and question.
  bool lock() {
    // RECLOCK works on the selected area, which another Open may have changed since construction.
    dbf::workspace().select(st_.area);
    return shared::RECLOCK();
  }

 private:
  int before_ = 0;
  shared::DBFSTATUS st_;
  dbf::Table* t_ = nullptr;
};

// Voucher table in order 1, so seeks go by voucher number, and the counter key -n sorts below
// every number.
Open gu_table() { return Open("GU1000", {"GU1001", "GU1002"}, 1); }

// Stops at the first field that fails; fields written before it stay in the record buffer.
bool put_all(dbf::Table* t, std::initializer_list<std::pair<const char*, Value>> fields) {
  for (const auto& [name, v] : fields) {
    if (!t->put(name, v).ok()) return false;
  }
  return true;
}

// The field texts of the current record.
std::vector<std::string> row_texts(dbf::Table* t) {
  std::vector<std::string> out;
  for (int i = 0; i < t->field_count(); ++i) {
    const dbf::FieldDef& f = t->field(i);
    // Each value is formatted by its field's type, length and decimals, so the upload carries the
    // stored layout.
    out.push_back(shared::field_text(f.type, f.length, f.decimals, t->get(i)));
  }
  return out;
}

// Writes an appended record's fields and commits it; on failure the reserved record is left deleted, so
// that no partly written row becomes visible.
bool write_new(dbf::Table* t, std::initializer_list<std::pair<const char*, Value>> fields) {
  if (put_all(t, fields) && t->commit().ok()) return true;
  // The commit after the delete makes the deletion of the reserved record persist.
  t->delete_record();
  t->commit();
  return false;
}

// The history lines of a voucher's redemptions; `own` tells whether one belongs to `receipt`.
std::string history(dbf::Table* gp, int64_t number, int64_t receipt, bool& own) {
  std::string out;
  own = false;
  // Seeks by voucher number, so gp must be in order 1, as GUTSCAN opens it. Each line starts with
  // ";" so it can be appended directly to an alert text.
  gp->seek(Value(number), dbf::SeekMode::kExact);
  if (!gp->found()) return out;
  while (!gp->eof() && gp->get("GP04").as_integer() == number) {
    if (!gp->deleted()) {
      const int64_t bon = gp->get("GP05").as_integer();
      if (bon == receipt && own_document(gp, kRedemptionRegister)) own = true;
      out += ";BON " + std::to_string(bon) + " " + xbase::date_to_dmy(gp->get("GP01").as_date()) +
             xbase::num_to_text(gp->get("GP07").as_number(), 7, 2) + " EUR";
    }
    // A failed skip ends the walk and returns the lines gathered so far.
    if (!gp->skip(1).ok()) break;
  }
  return out;
}

// Record numbers of the receipt's redemption rows (this register's receipt of the number), in GP1002 order.
std::vector<uint32_t> receipt_rows(dbf::Table* gp, int64_t receipt) {
  std::vector<uint32_t> out;
  // Needs order 2 (by receipt). Record numbers are collected first, so callers can move to, change
  // or delete rows without disturbing this walk.
  gp->seek(Value(receipt), dbf::SeekMode::kExact);
  if (!gp->found()) return out;
  while (!gp->eof() && gp->get("GP05").as_integer() == receipt) {
    if (!gp->deleted() && own_document(gp, kRedemptionRegister)) out.push_back(gp->recno());
    if (!gp->skip(1).ok()) break;
  }
  return out;
}

}  // namespace

// Passing an empty function restores the default upload.
void set_voucher_sender(std::function<bool(const VoucherPayload&)> s) { sender() = std::move(s); }

// Returns the new voucher number as text, or "" when nothing was issued. The counter row's lock,
// taken before the number is chosen, is held until the final unlock_all.
std::string GUTSAVE(int64_t receipt, double value) {
  Open gu = gu_table();
  if (!gu) return "";
  const int64_t n = ctx().settings.NKASSE;
  const int64_t first = kRange * n, last = first + kRange - 1;
  const xbase::Date today = xbase::Date::today();
  uint32_t counter = 0;
  int64_t number = first;
  // The counter row's GU05 holds the last number handed out. Example: GU05 = 200041 on register 2
  // gives 200042.
  gu->seek(Value(-n), dbf::SeekMode::kExact);
  if (gu->found()) {
    counter = gu->recno();
    if (!gu.lock()) return "";
    number = gu->get("GU05").as_integer() + 1;
  } else {
    // No counter row: continue after the highest number of the range that exists.
    gu->seek(Value(last + 1), dbf::SeekMode::kExact, true);
    if (gu->eof()) {
      gu->go_bottom();
    } else {
      gu->skip(-1);
    }
    // bof or eof after the step back means no lower key exists.
    if (!gu->bof() && !gu->eof()) {
      const int64_t high = gu->get("GU04").as_integer();
      // A key outside the range (the counter row or another register's voucher) leaves number at
      // first.
      if (high >= first && high <= last) number = high + 1;
    }
  }
  // A number already on a row is never handed out again (a counter that fell behind).
  if (number < first) number = first;
  while (number <= last && gu->seek(Value(number), dbf::SeekMode::kExact).ok() && gu->found()) ++number;
  if (number > last) return "";  // the range is used up: the next register's numbers are not ours
  // The voucher row first: when it cannot be written nothing is issued and the counter stays.
  if (!gu->append().ok()) return "";
  if (!write_new(gu.operator->(), {{"GU00", Value(register_text())},
                                   {"GU01", Value(today)},
                                   {"GU04", Value(number)},
                                   {"GU05", Value(receipt)},
                                   {"GU06", Value(value)},
                                   {"GU07", Value(0.0)},
                                   {"GU08", Value(mark())}})) {
    return "";
  }
  // Then the counter. Should it not be advanced now, the existence check above keeps the next issue from
  // taking this number again.
  if (counter == 0) {
    if (gu->append().ok()) {
      write_new(gu.operator->(), {{"GU00", Value(register_text())},
                                  {"GU01", Value(today)},
                                  {"GU04", Value(-n)},
                                  {"GU05", Value(number)},
                                  {"GU06", Value(value)},
                                  {"GU07", Value(0.0)},
                                  {"GU08", Value(mark())}});
    }
  } else if (gu->go_to(counter).ok() && gu.lock()) {
    const double issued = gu->get("GU06").as_number();
    const int64_t before = gu->get("GU05").as_integer();
    if (put_all(gu.operator->(), {{"GU02", Value(register_text())},
                                  {"GU03", Value(today)},
                                  {"GU05", Value(std::max(before, number))},
                                  {"GU06", Value(round_cents(issued + value))},
                                  {"GU08", Value(mark())}})) {
      gu->commit();
    }
  }
  gu->unlock_all();
  // The upload collects the counter row and this voucher if they carry mark 1.
  if (immediate_upload()) GUTSEND(number);
  return std::to_string(number);
}

// Uses the same positioning as GUTSAVE's fallback to return the highest number in this register's
// range, with its receipt and value. It returns 0, with both outputs zeroed, when the table cannot
// be opened or the range is empty.
int64_t newest_voucher(int64_t& receipt, double& value) {
  Open gu = gu_table();
  receipt = 0;
  value = 0;
  if (!gu) return 0;
  const int64_t first = kRange * ctx().settings.NKASSE, last = first + kRange - 1;
  gu->seek(Value(last + 1), dbf::SeekMode::kExact, true);
  if (gu->eof()) {
    gu->go_bottom();
  } else {
    gu->skip(-1);
  }
  if (gu->bof() || gu->eof()) return 0;
  const int64_t number = gu->get("GU04").as_integer();
  if (number < first || number > last) return 0;
  receipt = gu->get("GU05").as_integer();
  value = gu->get("GU06").as_number();
  return number;
}

// A missing voucher counts as withdrawn and returns true. A value already at 0 also returns true
// without changing the counter again.
bool withdraw_voucher(int64_t number) {
  Open gu = gu_table();
  if (!gu) return false;
  if (!gu->seek(Value(number), dbf::SeekMode::kExact).ok() || !gu->found()) return true;
  if (!gu.lock()) return false;
  const double value = gu->get("GU06").as_number();
  if (value == 0) return true;
  const xbase::Date today = xbase::Date::today();
  if (!put_all(gu.operator->(), {{"GU02", Value(register_text())},
                                 {"GU03", Value(today)},
                                 {"GU06", Value(0.0)},
                                 {"GU08", Value(mark())}}) ||
      !gu->commit().ok()) {
    return false;
  }
  // The voucher's lock is released before the pointer moves to the counter row.
  gu->unlock_all();
  // The counter row's issued total.
  if (gu->seek(Value(-ctx().settings.NKASSE), dbf::SeekMode::kExact).ok() && gu->found() && gu.lock()) {
    const double issued = gu->get("GU06").as_number();
    // Example: an issued total of 50.00 minus a withdrawn value of 20.00 stores 30.00.
    if (put_all(gu.operator->(), {{"GU06", Value(round_cents(issued - value))}, {"GU08", Value(mark())}})) {
      gu->commit();
    }
  }
  gu->unlock_all();
  shared::ERRBUCH("GUTSCHEIN " + std::to_string(number) + " ZURUECKGENOMMEN");
  if (immediate_upload()) GUTSEND(number);
  return true;
}

// With an empty from date, sums the outstanding balance (value minus redeemed) of all of this
// register's vouchers. Otherwise it sums the values issued between from and to inclusive. Example:
// a 50.00 voucher with 20.00 redeemed adds 30.00 in the first mode and 50.00 in the second.
double GUTREAD(xbase::Date from, xbase::Date to) {
  Open gu = gu_table();
  if (!gu) return 0;
  const int64_t first = kRange * ctx().settings.NKASSE, last = first + kRange - 1;
  double sum = 0;
  // The soft seek starts at the register's first number, so the negative counter row is never
  // read. The walk stops at the first key past last.
  gu->seek(Value(first), dbf::SeekMode::kExact, true);
  while (!gu->eof()) {
    const int64_t number = gu->get("GU04").as_integer();
    if (number > last) break;
    if (!gu->deleted() && number >= first) {
      if (from.empty()) {
        sum += gu->get("GU06").as_number() - gu->get("GU07").as_number();
      } else {
        const xbase::Date issued = gu->get("GU01").as_date();
        if (issued >= from && issued <= to) sum += gu->get("GU06").as_number();
      }
    }
    if (!gu->skip(1).ok()) break;
  }
  return round_cents(sum);
}

// Returns false if any of the receipt's redemption rows could not be locked, deleted or committed.
// The inner block closes GP1000 before the receipt totals are recomputed.
bool GUTDELE(int64_t receipt) {
  bool all = true;
  {
    Open gp("GP1000", {"GP1001", "GP1002"}, 2);
    if (gp) {
      for (;;) {
        // Rows are collected again after each deletion. Deleted rows drop out of receipt_rows, so
        // the loop ends once none remain.
        std::vector<uint32_t> rows = receipt_rows(gp.operator->(), receipt);
        if (rows.empty()) break;
        if (!gp->go_to(rows.front()).ok() || !gp.lock()) {
          all = false;
          break;
        }
        put_all(gp.operator->(), {{"GP02", Value(register_text())}, {"GP03", Value(xbase::Date::today())}});
        if (!gp->delete_record().ok() || !gp->commit().ok()) {
          all = false;
          break;
        }
      }
    }
  }
  auto& a = ctx().receipt.AGUT;
  if (a.size() < 4) a.resize(4, 0);
  // Clears the redeemed sum, voucher number and remaining balance that GUTSCAN stores in slots 1
  // to 3; slot 0 is left as it is.
  a[1] = a[2] = a[3] = 0;
  POSBETRAG(true);
  return all;
}

// Returns the number that was entered, or 0 when there is no amount due, the entry was cancelled
// or the number was not positive. Callers get the number back even when nothing was redeemed.
int64_t GUTSCAN(int64_t receipt) {
  ReceiptState& r = ctx().receipt;
  const double due = r.ASUM.size() > 5 ? r.ASUM[5] : 0;
  if (due <= 0) {
    shared::ui().alert("Gutschein ohne Betrag nicht m\x94glich!", {"OK"});
    return 0;
  }
  auto& s = console::con().screen();
  const uint8_t c1 = console::parse_color(shared::FARBE1);
  s.write(21, 31, "GUTSCHEIN", c1);
  const console::NumberEntry e = console::get_number(21, 41, 0, "9999999999");
  s.write(21, 31, std::string(30, ' '), c1);
  const int64_t number = static_cast<int64_t>(std::llround(e.value));
  if (e.key == console::kEsc || number <= 0) return 0;
  Open gu = gu_table();
  Open gp("GP1000", {"GP1001", "GP1002"}, 1);
  // If a table cannot be opened, no redemption is recorded.
  if (!gu || !gp) return number;
  gu->seek(Value(number), dbf::SeekMode::kExact);
  if (!gu->found() || gu->eof()) {
    shared::ui().alert("Gutschein " + std::to_string(number) + " nicht gefunden!", {"OK"});
    return number;
  }
  const double value = gu->get("GU06").as_number();
  const double rest = round_cents(value - gu->get("GU07").as_number());
  const xbase::Date issued = gu->get("GU01").as_date();
  const std::string id = std::to_string(gu->get("GU04").as_integer());
  bool own = false;
  const std::string lines = history(gp.operator->(), number, receipt, own);
  // A redemption of this voucher already exists on this receipt, so only its amount and history
  // are shown, and it cannot be redeemed twice on one receipt.
  if (own) {
    shared::ui().alert("Gutschein " + id + " Betrag " + trimmed(value, 2) + " EUR" + lines, {"OK"});
    return number;
  }
  if (rest <= 0) {
    shared::ui().alert("Gutschein " + id + " Betrag " + trimmed(value, 2) + " EUR bereits eingel\x94st!" + lines,
                       {"OK"});
    return number;
  }
  const std::string text = "Gutschein " + std::to_string(number) + " vom " + xbase::date_to_dmy(issued) +
                           " Betrag " + trimmed(rest, 2) + " EUR" + lines;
  // Button 2 is the redeem choice; any other answer leaves the receipt unchanged.
  if (shared::ui().alert(text, {"Abbruch", "Einl\x94sen"}) != 2) return number;
  // Example: a remaining balance of 30.00 against 12.50 due records 12.50 and leaves 17.50 in slot
  // 3.
  const double amount = round_cents(std::min(rest, due));
  if (!gp->append().ok()) return number;
  if (!write_new(gp.operator->(), {{"GP00", Value(register_text())},
                                   {"GP01", Value(xbase::Date::today())},
                                   {"GP04", Value(number)},
                                   {"GP05", Value(receipt)},
                                   {"GP06", Value(ctx().settings.NKASSE)},
                                   {"GP07", Value(amount)},
                                   {"GP08", Value(int64_t{2})}})) {
    return number;
  }
  gp->unlock_all();
  auto& a = r.AGUT;
  if (a.size() < 4) a.resize(4, 0);
  // Slot 1 accumulates across several vouchers on one receipt, while slot 2 keeps only the latest
  // voucher number.
  a[1] = round_cents(a[1] + amount);
  a[2] = static_cast<double>(number);
  a[3] = round_cents(rest - amount);
  POSBETRAG(true);
  return number;
}

// Shows one line per redemption on the receipt, with the voucher number and amount. Returns false
// when the receipt has none.
bool GUTWERT(int64_t receipt) {
  Open gp("GP1000", {"GP1001", "GP1002"}, 2);
  if (!gp) return false;
  std::string text;
  for (uint32_t rec : receipt_rows(gp.operator->(), receipt)) {
    gp->go_to(rec);
    if (!text.empty()) text += ";";
    text += "BON " + std::to_string(gp->get("GP04").as_integer()) + " " +
            xbase::num_to_text(gp->get("GP07").as_number(), 7, 2) + " EUR";
  }
  if (text.empty()) return false;
  shared::ui().alert(text, {"OK"});
  return true;
}

// Returns whether the last row processed was booked; a failure on the final row makes it false
// even if earlier rows succeeded.
bool GUTBUCH(int64_t receipt) {
  Open gu = gu_table();
  Open gp("GP1000", {"GP1001", "GP1002"}, 2);
  if (!gu || !gp) return false;
  bool last = false;
  const std::string who = register_text();
  const xbase::Date today = xbase::Date::today();
  for (uint32_t rec : receipt_rows(gp.operator->(), receipt)) {
    if (!gp->go_to(rec).ok() || gp->deleted()) continue;
    // A row that is booked already counts against its voucher already.
    if (gp->get("GP08").as_integer() != 2) continue;
    const int64_t number = gp->get("GP04").as_integer();
    const double amount = gp->get("GP07").as_number();
    // The voucher's row first, then the redemption's: both are held before either changes.
    gu->seek(Value(number), dbf::SeekMode::kExact);
    // A redemption whose voucher row is missing is still marked booked, without any voucher amount
    // changing.
    const bool voucher = gu->found() && !gu->eof();
    bool held = !voucher || gu.lock();
    // The state is read again after locking, in case the row was booked between collection and
    // lock.
    if (held) held = gp->go_to(rec).ok() && gp.lock() && gp->get("GP08").as_integer() == 2;
    if (!held) {
      gu->unlock_all();
      gp->unlock_all();
      shared::ERRBUCH("BON " + std::to_string(receipt) + " GUTSCHEIN " + std::to_string(number) +
                      " GESPERRT, NICHT GEBUCHT");
      last = false;
      continue;
    }
    // The voucher's redeemed amount is written before the redemption is marked booked; should the mark
    // not be written, the amount is taken back.
    double redeemed = 0;
    if (voucher) {
      redeemed = gu->get("GU07").as_number();
      if (!put_all(gu.operator->(), {{"GU02", Value(who)},
                                     {"GU03", Value(today)},
                                     {"GU07", Value(round_cents(redeemed + amount))},
                                     {"GU08", Value(mark())}}) ||
          !gu->commit().ok()) {
        gu->unlock_all();
        gp->unlock_all();
        shared::ERRBUCH("BON " + std::to_string(receipt) + " GUTSCHEIN " + std::to_string(number) +
                        " NICHT GEBUCHT");
        last = false;
        continue;
      }
    }
    if (!put_all(gp.operator->(), {{"GP02", Value(who)}, {"GP03", Value(today)}, {"GP08", Value(mark())}}) ||
        !gp->commit().ok()) {
      if (voucher) {
        // Restores the redeemed amount read before the booking, so the voucher no longer counts
        // this redemption.
        gu->put("GU07", Value(redeemed));
        gu->commit();
      }
      gu->unlock_all();
      gp->unlock_all();
      shared::ERRBUCH("BON " + std::to_string(receipt) + " GUTSCHEIN " + std::to_string(number) +
                      " NICHT GEBUCHT");
      last = false;
      continue;
    }
    gu->unlock_all();
    gp->unlock_all();
    if (voucher) {
      shared::LOGBUCH("BON " + std::to_string(receipt) + " GUTSCHEIN " + std::to_string(number) + " BETRAG " +
                      trimmed(amount, 2));
    }
    last = true;
    if (immediate_upload()) GUTSEND(number);
  }
  return last;
}

// Sums the receipt's own redemption amounts, whether pending or booked.
double GUT2BON(int64_t receipt) {
  Open gp("GP1000", {"GP1001", "GP1002"}, 2);
  if (!gp) return 0;
  double sum = 0;
  for (uint32_t rec : receipt_rows(gp.operator->(), receipt)) {
    gp->go_to(rec);
    sum += gp->get("GP07").as_number();
  }
  return round_cents(sum);
}

// Builds a three-part payload: a header with 1, the number and the register; the counter row and
// voucher row while they carry mark 1; and this register's marked redemptions of the number. It
// returns false when nothing is marked or the server declines.
bool GUTSEND(int64_t number) {
  Open gu = gu_table();
  Open gp("GP1000", {"GP1001", "GP1002"}, 1);
  if (!gu || !gp) return false;
  const int64_t n = ctx().settings.NKASSE;
  VoucherPayload payload(3);
  payload[0].push_back({"1", std::to_string(number), std::to_string(n)});
  std::vector<uint32_t> gu_rows, gp_rows;
  for (int64_t key : {-n, number}) {
    gu->seek(Value(key), dbf::SeekMode::kExact);
    if (gu->found() && !gu->eof() && gu->get("GU08").as_integer() == 1) {
      payload[1].push_back(row_texts(gu.operator->()));
      gu_rows.push_back(gu->recno());
    }
  }
  // A number of 0 or below sends only the counter row.
  if (number > 0) {
    gp->seek(Value(number), dbf::SeekMode::kExact);
    while (!gp->eof() && gp->get("GP04").as_integer() == number) {
      if (!gp->deleted() && gp->get("GP08").as_integer() == 1 && own_document(gp.operator->(), kRedemptionRegister)) {
        payload[2].push_back(row_texts(gp.operator->()));
        gp_rows.push_back(gp->recno());
      }
      if (!gp->skip(1).ok()) break;
    }
  }
  if (payload[1].empty() && payload[2].empty()) return false;
  bool accepted = false;
  {
    // The screen area under the progress message is saved and restored around the upload.
    const console::SavedArea saved = console::con().screen().save(11, 15, 13, 55);
    WEBINFO(number > 0 ? "Gutschein " + std::to_string(number) + " synchronisieren..." : "Gutschein synchronisieren...");
    accepted = sender() ? sender()(payload) : send_to_server(payload);
    console::con().screen().restore(saved);
  }
  if (!accepted) return false;
  const std::string who = register_text();
  const xbase::Date today = xbase::Date::today();
  // After acceptance, rows are revisited by the record numbers captured earlier. Only rows still
  // marked 1 are reset to 0.
  for (uint32_t rec : gu_rows) {
    if (gu->go_to(rec).ok() && gu->get("GU08").as_integer() == 1 && gu.lock()) {
      put_all(gu.operator->(), {{"GU02", Value(who)}, {"GU03", Value(today)}, {"GU08", Value(int64_t{0})}});
      gu->commit();
    }
  }
  for (uint32_t rec : gp_rows) {
    if (gp->go_to(rec).ok() && gp->get("GP08").as_integer() == 1 && gp.lock()) {
      put_all(gp.operator->(), {{"GP02", Value(who)}, {"GP03", Value(today)}, {"GP08", Value(int64_t{0})}});
      gp->commit();
    }
  }
  return true;
}

}  // namespace reg
