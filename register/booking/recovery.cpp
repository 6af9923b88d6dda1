#include "register/booking/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/system/paths.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "register/booking/journal.h"
#include "register/booking/lock_set.h"
#include "register/booking/stock_steps.h"
#include "register/pricing/totals.h"
#include "register/receipt/receipt.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/voucher/voucher.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;

namespace booking_internal {

// Gives one stock field back: with `known` the change is known to be done; otherwise the field's value
// tells (after = done, before = never done, anything else = changed by another program since: left alone).
// False when the row cannot be locked or written, or its value tells nothing.
bool restore_field(dbf::Table* t, uint32_t recno, const char* field, double before, double after, bool known) {
  if (recno == 0) return true;
  if (!t->go_to(recno).ok() || t->eof()) return false;
  if (!reclock(t)) return false;
  double v = t->get(field).as_number();
  if (!known) {
    if (same(v, before)) return true;
    if (!same(v, after)) return false;
  }
  if (!t->put(field, Value(v + (before - after))).ok()) return false;
  return commit(t);
}

bool restore_serial(dbf::Table* t, const StockStep& s) {
  if (s.ls_recno == 0) return true;
  if (!t->go_to(s.ls_recno).ok() || t->eof()) return false;
  if (!reclock(t)) return false;
  return put_serial(t, s.ls_old) && commit(t);
}

// A row whose value the journal cannot read for sure: logged with `field` and `what`, and the cashier is
// told to check the article's stock (the voucher).
void undecided(const StockStep& s, const char* field, const char* what = "UNKLAR BELASSEN") {
  log_refused(s, (std::string(field) + " " + what).c_str());
  shared::ui().alert("Bestand von Artikel " + std::to_string(s.article) + " pr\x81" "fen!", {"OK"});
}
void undecided(const VoucherStep& v, const char* field, const char* what = "UNKLAR BELASSEN") {
  log_refused(v, (std::string(field) + " " + what).c_str());
  shared::ui().alert("Gutschein " + std::to_string(v.voucher) + " pr\x81" "fen!", {"OK"});
}

// Whether programs other than this register write the rows of `field`: in a shared installation other
// registers and the back office change stock (LA16, LM08) and vouchers (GU07); a redemption row is this
// register's own. There a row's value that equals one the journal expects may be another program's change
// by the same quantity, and cannot tell what this register's write did.
bool others_write(const char* field) { return shared_mode() && std::string_view(field) != "GP08"; }

// The steps of one stock row, over the journal's bookings, form a chain of values (before the first, after
// each), and the row's value tells how far they got, as long as nobody else changed it since. The row gets
// the value after its last committed step (before its first step when none is committed). A row whose
// value is none of its chain's is left as it is and its steps are logged with `what`; `moved` names rows
// that stand elsewhere now. Where other programs write the rows too, a value in the chain may be their
// change by the same quantity: the row is settled all the same, and logged and named to the cashier.
template <class Step = StockStep>
bool settle_stock(const std::vector<Section>& sections, dbf::Table* t, const char* field,
                  uint32_t Step::*recno, double Step::*before, double Step::*after,
                  const std::map<uint32_t, uint32_t>& moved, const char* what,
                  std::vector<Step> Section::*list = &Section::steps) {
  struct Chain {
    std::vector<double> values;
    double target = 0;
    bool committed = false;
    std::vector<const Step*> steps;
  };
  std::map<uint32_t, Chain> rows;
  for (const Section& sec : sections) {
    for (const Step& s : sec.*list) {
      if (s.*recno == 0) continue;
      auto mv = moved.find(s.*recno);
      Chain& c = rows[mv == moved.end() ? s.*recno : mv->second];
      if (c.values.empty()) c.values.push_back(c.target = s.*before);
      c.values.push_back(s.*after);
      if (sec.committed) c.target = s.*after, c.committed = true;
      c.steps.push_back(&s);
    }
  }
  bool ok = true;
  for (const auto& [rec, c] : rows) {
    if (!c.committed && rec > t->reccount()) continue;  // a new row of the booking in progress, lost
    bool row_ok = t->go_to(rec).ok() && !t->eof() && reclock(t);
    if (row_ok) {
      const double v = t->get(field).as_number();
      row_ok = std::any_of(c.values.begin(), c.values.end(), [&](double x) { return same(v, x); });
      if (row_ok && !same(v, c.target)) row_ok = t->put(field, Value(c.target)).ok() && commit(t);
      if (row_ok && others_write(field)) undecided(*c.steps.back(), field, "UNKLAR");
    }
    if (!row_ok) {
      for (const Step* s : c.steps) log_refused(*s, what);
      ok = false;
    }
  }
  return ok;
}
// The start-up check of an interrupted booking's stock rows: each goes back to its value before the
// booking (see settle_stock). Serial rows get the old values of each step, newest first.
bool undo_by_values(const std::vector<StockStep>& steps, dbf::Table* la, dbf::Table* lm, dbf::Table* ls) {
  bool ok = true;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!restore_serial(ls, *it)) {
      log_refused(*it, "ERROR ROLLBACK");
      ok = false;
    }
  }
  std::vector<Section> booking(1);
  booking[0].steps = steps;
  ok &= settle_stock(booking, lm, "LM08", &StockStep::lm_recno, &StockStep::lm_before, &StockStep::lm_after, {},
                     "ERROR ROLLBACK");
  ok &= settle_stock(booking, la, "LA16", &StockStep::la_recno, &StockStep::la_before, &StockStep::la_after, {},
                     "ERROR ROLLBACK");
  return ok;
}

// The start-up check of a booking killed in this boot, from the marks of its row writes: a row written
// gets exactly the booking's difference back under its lock, whatever other programs changed since; a
// row never begun is left. The row whose write was begun but not marked done (the one being written at
// the kill) tells by its value: after = written, before = not; when another program changed it since,
// nobody can tell: it is left as it is (the write counts as not made), logged, and the cashier is told
// to check the article's stock.

// Gives one field back by its journal mark (see undo_by_marks); `step` names the row when it is undecided.
template <class Step>
bool give_back(dbf::Table* t, uint32_t recno, const char* field, double before, double after, int mark,
               const Step& step) {
  if (recno == 0 || mark == 0) return true;
  if (mark == 2) return restore_field(t, recno, field, before, after, true);
  if (!t->go_to(recno).ok() || t->eof() || !reclock(t)) return false;
  const double v = t->get(field).as_number();
  // Where other programs write the row too, a value equal to before or after may be their change by the
  // same quantity: the row is taken by its value all the same, and named.
  const bool unsure = others_write(field) && !same(before, after);
  if (same(v, after) && !same(v, before)) {
    const bool ok = restore_field(t, recno, field, before, after, true);
    if (unsure) undecided(step, field, "UNKLAR");
    return ok;
  }
  if (!same(v, before)) {
    undecided(step, field);
  } else if (unsure) {
    undecided(step, field, "UNKLAR");
  }
  return true;
}

bool undo_by_marks(const std::vector<StockStep>& steps, dbf::Table* la, dbf::Table* lm, dbf::Table* ls) {
  bool ok = true;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const StockStep& s = *it;
    bool step_ok = true;
    if (s.ls_recno && s.ls_mark > 0) {
      // A serial row is given back where it holds what the booking wrote (or its write was marked done).
      step_ok &= ls->go_to(s.ls_recno).ok() && !ls->eof() && reclock(ls);
      if (step_ok && (s.ls_mark == 2 || serial_holds(ls, s.ls_new))) step_ok &= put_serial(ls, s.ls_old) && commit(ls);
    }
    step_ok &= give_back(lm, s.lm_recno, "LM08", s.lm_before, s.lm_after, s.lm_mark, s);
    step_ok &= give_back(la, s.la_recno, "LA16", s.la_before, s.la_after, s.la_mark, s);
    if (!step_ok) log_refused(s, "ERROR ROLLBACK");
    ok &= step_ok;
  }
  return ok;
}

// Deletes the rows of receipt `number` of this register appended after the first `count` rows.
bool delete_appended(const char* name, std::initializer_list<std::string_view> indexes, int64_t number,
                     uint32_t count, const char* register_field) {
  OpenTable o;
  if (!o.open(name, indexes)) return false;
  dbf::Table* t = o.t;
  t->set_order(0);
  uint32_t total = t->reccount();
  bool ok = true;
  for (uint32_t r = count + 1; r <= total; ++r) {
    if (!t->go_to(r).ok()) {
      ok = false;
      continue;
    }
    if (t->deleted() || t->get("KT04").as_integer() != number) continue;
    int ri = t->field_index(register_field);
    if (ri >= 0 && t->get(ri).as_integer() != ctx().settings.NKASSE) continue;
    if (!reclock(t) || !t->delete_record().ok() || !commit(t)) ok = false;
  }
  return ok;
}

// Undoes what the journal describes, newest first. `known` = this process knows which steps are done
// (the in-process roll-back); the start-up check reads the journal's marks (`marked`), or, for a journal
// without them, compares values.
bool undo(const std::vector<StockStep>& steps, const std::vector<VoucherStep>& vouchers,
          const std::optional<NumberStep>& number, bool known, bool marked = false) {
  KeepSelected keep;
  bool ok = true;
  if (!vouchers.empty()) {
    // The vouchers' debits, newest first: the redemption row provisional again, the amount given back.
    OpenTable gu, gp;
    if (!gu.open("GU1000", {"GU1001", "GU1002"}) || !gp.open("GP1000", {"GP1001", "GP1002"})) {
      for (const VoucherStep& v : vouchers) log_refused(v, "ERROR ROLLBACK");
      ok = false;
    } else {
      for (auto it = vouchers.rbegin(); it != vouchers.rend(); ++it) {
        const VoucherStep& v = *it;
        bool step_ok = true;
        if (known) {
          if (v.gp_done) step_ok &= restore_field(gp.t, v.gp_recno, "GP08", v.gp_before, v.gp_after, !v.unsure);
          if (v.gu_done) step_ok &= restore_field(gu.t, v.gu_recno, "GU07", v.gu_before, v.gu_after, !v.unsure);
        } else if (marked) {
          step_ok &= give_back(gp.t, v.gp_recno, "GP08", v.gp_before, v.gp_after, v.gp_mark, v);
          step_ok &= give_back(gu.t, v.gu_recno, "GU07", v.gu_before, v.gu_after, v.gu_mark, v);
        } else {
          step_ok &= restore_field(gp.t, v.gp_recno, "GP08", v.gp_before, v.gp_after, false);
          step_ok &= restore_field(gu.t, v.gu_recno, "GU07", v.gu_before, v.gu_after, false);
        }
        if (!step_ok) log_refused(v, "ERROR ROLLBACK");
        ok &= step_ok;
      }
    }
  }
  if (number) {
    const NumberStep& n = *number;
    ok &= delete_appended("KT5000", {"KT5001", "KT5002"}, n.number, n.counts[2], "KT13");
    ok &= delete_appended("KT3000", {"KT3001"}, n.number, n.counts[1], "KT14");
    ok &= delete_appended("KT2000", {"KT2001", "KT2002"}, n.number, n.counts[0], "KT16");
    OpenTable kt1;
    if (kt1.open("KT1000", {}) && kt1.t->go_to(static_cast<uint32_t>(ctx().settings.NKASSE)).ok() &&
        !kt1.t->eof()) {
      if (kt1.t->get("KT04").as_integer() == n.number) {
        ok &= reclock(kt1.t) && kt1.t->put("KT04", Value(n.old_counter)).ok() && commit(kt1.t);
      }
    } else {
      ok = false;
    }
  }
  if (!steps.empty()) {
    OpenTable la, lm, ls;
    if (!la.open("LA1000", {"LA1004"}) || !lm.open("LM1000", {"LM1003", "LM1001", "LM1002", "LM1004"}) ||
        !ls.open("LS1000", {"LS1002", "LS1001", "LS1003"})) {
      for (const StockStep& s : steps) log_refused(s, "ERROR ROLLBACK");
      return false;
    }
    if (!known) return (marked ? undo_by_marks(steps, la.t, lm.t, ls.t) : undo_by_values(steps, la.t, lm.t, ls.t)) && ok;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const StockStep& s = *it;
      bool step_ok = true;
      const bool sure = !s.unsure;
      if (!known || s.ls_done) step_ok &= restore_serial(ls.t, s);
      if (!known || s.lm_done) step_ok &= restore_field(lm.t, s.lm_recno, "LM08", s.lm_before, s.lm_after, sure);
      if (!known || s.la_done) step_ok &= restore_field(la.t, s.la_recno, "LA16", s.la_before, s.la_after, sure);
      if (!step_ok) log_refused(s, "ERROR ROLLBACK");
      ok &= step_ok;
    }
  }
  return ok;
}

// The index files of the tables a booking changes.
std::vector<std::string> booking_indexes(const std::string& table) {
  if (table == "KT2000") return {"KT2001", "KT2002"};
  if (table == "KT3000") return {"KT3001"};
  if (table == "KT5000") return {"KT5001", "KT5002"};
  if (table == "LM1000") return {"LM1001", "LM1002", "LM1003", "LM1004"};
  if (table == "LS1000") return {"LS1001", "LS1002", "LS1003"};
  if (table == "GU1000") return {"GU1001", "GU1002"};
  return {};
}

// Rebuilds the index files of `table` from its records, each from the key its own header names. An index
// whose header cannot be read, or that another program has open, is logged and left.
bool rebuild_indexes(const std::string& table) {
  KeepSelected keep;
  bool ok = true;
  for (const std::string& name : booking_indexes(table)) {
    OpenTable o;
    if (!o.open(table, {})) return false;
    const std::string path = shared::DBFFIND(name, ".NTX");
    dbf::Status s = path.empty() ? dbf::Status::not_found(name + ".NTX: not found") : o.t->add_index(path);
    if (s.ok()) {
      const dbf::NtxSpec spec = o.t->index(1).spec();
      s = o.t->clear_indexes();
      if (s.ok()) s = o.t->create_index(path, spec.key_text, spec.for_text, spec.unique, spec.descending);
    }
    if (!s.ok()) {
      shared::ERRBUCH("INDEX " + name + " " + s.message());
      ok = false;
    }
  }
  return ok;
}

// Puts back a record a booking appended, when the disk lost it: a live record of the same key (the
// receipt number, the location row's article) in its place is the record itself, kept as it is now;
// otherwise the image is appended (unless a record equal to it stands further on already). `at` is where
// the record stands afterwards.
bool redo_image(dbf::Table* t, const RowImage& im, uint32_t& at) {
  at = im.recno;
  std::string key_field = im.table.substr(0, 2) + "04";
  const int key = t->field_index(key_field);
  size_t offset = 0, key_offset = 0, key_len = 0, memo_count = 0;
  for (int i = 0; i < t->field_count(); ++i) {
    if (t->field(i).type == 'M') {
      ++memo_count;
      continue;
    }
    if (i == key) key_offset = offset, key_len = static_cast<size_t>(t->field(i).length);
    offset += static_cast<size_t>(t->field(i).length);
  }
  if (key < 0 || offset != im.fields.size() || memo_count != im.memos.size()) {
    shared::ERRBUCH("REDO " + im.table + " " + std::to_string(im.recno) + " ERROR IMAGE");
    return false;
  }
  // The record is known by its key together with the register (another register's receipt of the same
  // number may stand there now) or the stock location (another location row of the same article).
  std::vector<std::pair<int, std::string_view>> ident{{key, std::string_view(im.fields).substr(key_offset, key_len)}};
  const char* second = im.table == "KT2000"   ? kReceiptRegister
                       : im.table == "KT3000" ? kLineRegister
                       : im.table == "KT5000" ? kCashRegister
                       : im.table == "LM1000" ? "LM05"
                                              : nullptr;
  if (const int f = second ? t->field_index(second) : -1; f >= 0) {
    size_t at_field = 0;
    for (int i = 0; i < f; ++i) {
      if (t->field(i).type != 'M') at_field += static_cast<size_t>(t->field(i).length);
    }
    ident.emplace_back(f, std::string_view(im.fields).substr(at_field, static_cast<size_t>(t->field(f).length)));
  }
  if (im.recno <= t->reccount() && t->go_to(im.recno).ok() && !t->eof() && !t->deleted() &&
      std::all_of(ident.begin(), ident.end(), [&](const auto& i) { return t->raw(i.first) == i.second; })) {
    return true;
  }
  // Appended again by an earlier start-up check that could not finish: found further on, as it is.
  const uint32_t count = t->reccount();
  for (uint32_t r = im.recno + 1; r <= count; ++r) {
    if (!t->go_to(r).ok() || t->eof() || t->deleted()) continue;
    std::string stored;
    for (int i = 0; i < t->field_count(); ++i) {
      if (t->field(i).type != 'M') stored += t->raw(i);
    }
    if (stored == im.fields) {
      at = r;
      return true;
    }
  }
  write_point("append");
  if (!t->append().ok()) return false;
  offset = 0;
  size_t m = 0;
  for (int i = 0; i < t->field_count(); ++i) {
    const dbf::FieldDef& f = t->field(i);
    dbf::Status s = f.type == 'M' ? t->put(i, Value(im.memos[m++]))
                                  : t->put_raw(i, std::string_view(im.fields).substr(offset, f.length));
    if (f.type != 'M') offset += static_cast<size_t>(f.length);
    if (!s.ok()) return false;
  }
  at = t->recno();
  return commit(t) && t->unlock_all().ok();
}

// The start-up check after the operating system stopped with bookings in the journal (a power cut or a
// crash of the machine): what the disk kept of the tables is unknown. Committed bookings are redone and
// the one in progress is undone, each change only where the row shows it missing (or present), so that
// a change that did reach the disk is not made twice; the receipt tables' indexes are then rebuilt.
bool recover_lost(const std::vector<Section>& sections) {
  KeepSelected keep;
  bool ok = true;
  const Section* open_booking = !sections.empty() && !sections.back().committed ? &sections.back() : nullptr;
  // 1. The receipt rows of the booking in progress, and the counter it took.
  if (open_booking && open_booking->number) {
    const NumberStep& n = *open_booking->number;
    ok &= delete_appended("KT5000", {}, n.number, n.counts[2], "KT13");
    ok &= delete_appended("KT3000", {}, n.number, n.counts[1], "KT14");
    ok &= delete_appended("KT2000", {}, n.number, n.counts[0], "KT16");
  }
  // 2. The records the committed bookings appended; location rows may come to stand elsewhere.
  std::map<uint32_t, uint32_t> lm_moved;
  std::set<std::string> rebuild;
  int64_t last_number = 0;
  for (const Section& sec : sections) {
    if (!sec.committed) continue;
    if (sec.number) last_number = std::max(last_number, sec.number->number);
    for (const RowImage& im : sec.images) {
      OpenTable o;
      uint32_t at = im.recno;
      if (!o.open(im.table, {}) || !redo_image(o.t, im, at)) {
        shared::ERRBUCH("REDO " + im.table + " " + std::to_string(im.recno) + " ERROR");
        ok = false;
        continue;
      }
      rebuild.insert(im.table);
      if (im.table == "LM1000") lm_moved[im.recno] = at;
    }
  }
  {
    OpenTable kt1;
    if (kt1.open("KT1000", {}) && kt1.t->go_to(static_cast<uint32_t>(ctx().settings.NKASSE)).ok() &&
        !kt1.t->eof()) {
      int64_t counter = kt1.t->get("KT04").as_integer();
      int64_t want = counter;
      if (open_booking && open_booking->number && counter == open_booking->number->number) {
        want = open_booking->number->old_counter;
      }
      want = std::max(want, last_number);
      if (want != counter) ok &= reclock(kt1.t) && kt1.t->put("KT04", Value(want)).ok() && commit(kt1.t);
    } else {
      ok = false;
    }
  }
  // 3. Stock.
  OpenTable la, lm, ls;
  if (!la.open("LA1000", {}) || !lm.open("LM1000", {}) || !ls.open("LS1000", {})) return false;
  ok &= settle_stock(sections, lm.t, "LM08", &StockStep::lm_recno, &StockStep::lm_before, &StockStep::lm_after,
                     lm_moved, "ERROR REDO");
  ok &= settle_stock(sections, la.t, "LA16", &StockStep::la_recno, &StockStep::la_before, &StockStep::la_after, {},
                     "ERROR REDO");
  // Vouchers: the redeemed amount settled as a stock row; each redemption row booked by a committed
  // booking, provisional again for the one in progress, where its value shows the change missing (present).
  bool vouchers = false;
  for (const Section& sec : sections) vouchers = vouchers || !sec.vouchers.empty();
  if (vouchers) {
    OpenTable gu, gp;
    if (!gu.open("GU1000", {}) || !gp.open("GP1000", {})) {
      ok = false;
    } else {
      ok &= settle_stock(sections, gu.t, "GU07", &VoucherStep::gu_recno, &VoucherStep::gu_before,
                         &VoucherStep::gu_after, {}, "ERROR REDO", &Section::vouchers);
      ok &= settle_stock(sections, gp.t, "GP08", &VoucherStep::gp_recno, &VoucherStep::gp_before,
                         &VoucherStep::gp_after, {}, "ERROR REDO", &Section::vouchers);
    }
    rebuild.insert("GU1000");
  }
  // 4. Serial rows: the booking in progress is given back where a row holds what it wrote, newest first;
  // then each committed step is made again where a row still holds what it found.
  bool serials = false;
  auto serial_step = [&](const StockStep& s, bool forward) {
    if (s.ls_recno == 0) return;
    serials = true;
    const auto& from = forward ? s.ls_old : s.ls_new;
    const auto& to = forward ? s.ls_new : s.ls_old;
    if (!ls.t->go_to(s.ls_recno).ok() || ls.t->eof() || !reclock(ls.t)) {
      log_refused(s, "ERROR REDO");
      ok = false;
    } else if (serial_holds(ls.t, from) && !(put_serial(ls.t, to) && commit(ls.t))) {
      log_refused(s, "ERROR REDO");
      ok = false;
    }
  };
  if (open_booking) {
    for (auto it = open_booking->steps.rbegin(); it != open_booking->steps.rend(); ++it) serial_step(*it, false);
  }
  for (const Section& sec : sections) {
    if (!sec.committed) continue;
    for (const StockStep& s : sec.steps) serial_step(s, true);
  }
  la.close();
  lm.close();
  ls.close();
  // 5. The indexes of every table whose records the bookings appended or whose keys they changed.
  if (last_number > 0 || (open_booking && open_booking->number)) rebuild.insert({"KT2000", "KT3000", "KT5000"});
  if (open_booking) {
    for (const RowImage& im : open_booking->images) rebuild.insert(im.table);
  }
  if (serials) rebuild.insert("LS1000");
  for (const std::string& table : rebuild) ok &= rebuild_indexes(table);
  return ok;
}

// The in-process roll-back of a failed booking; the tables are then flushed, so that the journal no longer
// needs the booking.
void roll_back() {
  Journal& j = journal();
  if (!j.active()) return;
  j.write_marks();  // what was written, for the start-up check should the roll-back itself be cut short
  undo(j.steps, j.vouchers, j.number, true);
  j.drop();
  checkpoint(true);
}

}  // namespace booking_internal

using namespace booking_internal;

bool BUCHUNGTEST() {
  Journal& j = journal();
  if (j.active()) return true;
  std::vector<Section> sections;
  if (!j.load(sections) || sections.empty()) return true;
  const Section* open = !sections.empty() && !sections.back().committed ? &sections.back() : nullptr;
  const std::string boot = boot_id();
  const bool same_boot =
      std::all_of(sections.begin(), sections.end(), [&](const Section& sec) { return sec.boot == boot; });
  // In the same boot every write of the bookings is in the files (the operating system keeps them): only
  // a booking interrupted before its done mark is undone. After a power cut the disk may have lost any
  // of them: the journal redoes the committed ones and undoes the interrupted one.
  bool ok = same_boot ? !open || undo(open->steps, open->vouchers, open->number, false, open->marked) : recover_lost(sections);
  if (ok) ok = checkpoint(true);
  if (ok) {
    if (!same_boot) {
      for (const Section& sec : sections) {
        if (sec.committed && sec.number) shared::LOGBUCH("BUCHUNG WIEDERHERGESTELLT " + std::to_string(sec.number->number));
      }
    }
    if (open) shared::LOGBUCH("BUCHUNG ZURUECKGENOMMEN " + std::to_string(open->number ? open->number->number : 0));
  } else {
    shared::ERRBUCH("BUCHUNG NICHT ZURUECKGENOMMEN");
  }
  return ok;
}

}  // namespace reg
