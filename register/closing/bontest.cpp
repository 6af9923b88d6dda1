/*
 * Repairs this register's cash book from the backup KT9999. Live backup rows are copied into
 * KT5000, over the row of the same number and register or as new rows. This register's numbers
 * from 100000 x NKASSE + 1 on are then checked for gaps, and only without a gap are the balances
 * KT12 recomputed. A failed write is logged and makes the result false without ending the run.
 */
#include "register/closing/bontest.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbf/table.h"
#include "register/documents/seams.h"
#include "register/state/context.h"
#include "register/state/open_table.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace reg {
namespace {

using xbase::Value;

// Whole cents, so balances compare exactly: 19.99 gives 1999.
int64_t cents(double v) { return std::llround(v * 100); }

// The record of register `kasse`'s cash-book row `number`, 0 when there is none.
uint32_t find_row(dbf::Table* kt5, int64_t number, int64_t kasse) {
  // Rows of one number lie together in order 1; rows that are deleted or belong to another
  // register are stepped over.
  kt5->set_order(1);
  if (!kt5->seek(Value(number), dbf::SeekMode::kExact).ok() || !kt5->found()) return 0;
  while (!kt5->eof() && kt5->get("KT04").as_integer() == number) {
    if (!kt5->deleted() && kt5->get("KT13").as_integer() == kasse) return kt5->recno();
    if (!kt5->skip(1).ok()) break;
  }
  return 0;
}

// Copies the current backup row into the cash book: over this register's row of the same number under its
// record lock, or as a new row.
bool copy_row(dbf::Table* backup, OpenTable& kt5) {
  dbf::Table* t = kt5.t;
  const int64_t number = backup->get("KT04").as_integer();
  const uint32_t at = find_row(t, number, backup->get("KT13").as_integer());
  // RECLOCK names no table, so KT5000's area is selected before it.
  dbf::workspace().select(kt5.state.area);
  dbf::Status s;
  if (at != 0) {
    // A row that cannot be reached or locked is left as it is and is not appended a second time.
    if (!t->go_to(at).ok() || !shared::RECLOCK()) {
      shared::ERRBUCH("KORREKTUR KT5000 " + std::to_string(number) + " gesperrt");
      return false;
    }
  } else {
    s = t->append();
  }
  // Only the fields the backup also has are copied, by name. The loop stops at the first refused
  // put, and the row is unlocked whether or not it was committed.
  for (int i = 0; i < t->field_count() && s.ok(); ++i) {
    const std::string& name = t->field(i).name;
    if (backup->field_index(name) >= 0) s = t->put(i, backup->get(name));
  }
  if (s.ok()) s = t->commit();
  t->unlock_all();
  if (!s.ok()) shared::ERRBUCH("KORREKTUR KT5000 " + std::to_string(number) + " " + s.message());
  return s.ok();
}

// True when register `kasse`'s receipt `number` was paid in cash.
bool paid_in_cash(dbf::Table* kt2, int64_t number, int64_t kasse) {
  if (!kt2->seek(Value(number), dbf::SeekMode::kExact).ok() || !kt2->found()) return false;
  while (!kt2->eof() && kt2->get("KT04").as_integer() == number) {
    if (!kt2->deleted() && kt2->get("KT16").as_integer() == kasse) {
      return kt2->get("KT08").as_integer() == ctx().receipt.NARTBAR;
    }
    if (!kt2->skip(1).ok()) break;
  }
  return false;
}

}  // namespace

bool BONTEST() {
  RegisterContext& c = ctx();
  const int64_t kasse = c.settings.NKASSE;
  shared::ui().alert("KORREKTUR KASSE " + std::to_string(kasse), {"OK"});
  KeepSelected keep;
  OpenTable backup, kt2, kt5;
  if (!backup.open("KT9999", {}) || !kt2.open("KT2000", {"KT2001"}) || !kt5.open("KT5000", {"KT5001", "KT5002"})) {
    return false;
  }
  bool ok = true;
  dbf::Table* b = backup.t;
  for (uint32_t r = 1; r <= b->reccount(); ++r) {
    if (!b->go_to(r).ok() || b->deleted()) continue;
    // copy_row comes first, so every row is still tried after a failure.
    ok = copy_row(b, kt5) && ok;
  }
  dbf::Table* t = kt5.t;
  t->sync();

  // This register's rows from the first number of its range, in number order.
  const int64_t start = 100000 * kasse + 1;
  std::vector<uint32_t> rows;
  t->set_order(1);
  t->seek(Value(start), dbf::SeekMode::kExact, true);
  while (!t->eof()) {
    // No upper bound on the number: every later row of this register is collected.
    if (!t->deleted() && t->get("KT13").as_integer() == kasse && t->get("KT04").as_integer() >= start) {
      rows.push_back(t->recno());
    }
    if (!t->skip(1).ok()) break;
  }
  std::vector<std::pair<int64_t, int64_t>> gaps;
  int64_t expected = start;
  for (uint32_t r : rows) {
    t->go_to(r);
    const int64_t n = t->get("KT04").as_integer();
    // Example: 300001, 300002 and 300005 give the gap 300003 to 300004. A repeated number is
    // neither a gap nor does it move `expected`.
    if (n > expected) gaps.emplace_back(expected, n - 1);
    if (n >= expected) expected = n + 1;
  }
  for (const auto& [from, to] : gaps) {
    const std::string range = std::to_string(from) + (to > from ? " - " + std::to_string(to) : "");
    shared::ERRBUCH("KORREKTUR KT5000 " + range + " fehlt");
    shared::ui().alert("KASSENBUCH " + range + " FEHLT|ERROR|", {"OK"});
  }
  // No rows means nothing to recompute, so the result is true when the copies succeeded. Any gap
  // means false, with KT12 left as it stands.
  if (!gaps.empty() || rows.empty()) return ok && gaps.empty();

  // The running balance from the first row on. A voucher sale leaves it (the voucher's value comes in when
  // it is redeemed), as the movement itself does.
  const bool vouchers = !shared::DBFFIND("GP1000", ".DBF").empty() && documents::seams().GUT2BON;
  t->go_to(rows.front());
  // The first row's stored balance is the start and is itself never rewritten.
  int64_t balance = cents(t->get("KT12").as_number());
  for (size_t i = 1; i < rows.size(); ++i) {
    t->go_to(rows[i]);
    const int64_t number = t->get("KT04").as_integer();
    const int64_t kind = t->get("KT06").as_integer();
    const int64_t amount = cents(t->get("KT11").as_number());
    // Deposits and payouts add KT11 as stored, payouts being negative. Sales (1, 2) add it only
    // when paid in cash, plus the vouchers redeemed on them; any other kind leaves the balance.
    if (kind == 3 || kind == 4) {
      balance += amount;
    } else if (kind == 1 || kind == 2) {
      if (paid_in_cash(kt2.t, number, kasse)) balance += amount;
      if (vouchers) balance += cents(documents::seams().GUT2BON(number));
    }
    // Back on the row before comparing, since the lookups above run between reading it and writing
    // it.
    t->go_to(rows[i]);
    if (cents(t->get("KT12").as_number()) == balance) continue;
    dbf::workspace().select(kt5.state.area);
    dbf::Status s;
    // A failed lock is handled like a refused write, and the running balance goes on, so later
    // rows still get the computed chain.
    if (!shared::RECLOCK()) {
      s = dbf::Status::not_found("lock");
    } else {
      s = t->put("KT12", Value(static_cast<double>(balance) / 100));
      if (s.ok()) s = t->commit();
      t->unlock_all();
    }
    if (!s.ok()) {
      shared::ERRBUCH("KORREKTUR KT5000 " + std::to_string(number) + " Bestand " + s.message());
      ok = false;
    }
  }
  t->sync();
  return ok;
}

}  // namespace reg
