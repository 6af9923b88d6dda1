#include "register/booking/stock_steps.h"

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
#include <vector>

#include "platform/system/paths.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "register/booking/journal.h"
#include "register/booking/lock_set.h"
#include "register/booking/recovery.h"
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

std::string rjust(std::string s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

std::string qty_text(double q) {
  char buf[64];
  if (q == std::floor(q)) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(q));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", q);
  }
  return buf;
}

bool same(double a, double b) { return std::fabs(a - b) < 0.0005; }  // stock fields keep 3 decimals

int64_t location_number() {
  const std::string& l = ctx().receipt.CPOSLAG;
  return std::atoll(l.substr(0, 3).c_str());
}

bool shared_mode() { return ctx().paths.NPATH == 2; }



void log_refused(const StockStep& s, const char* what) {
  shared::ERRBUCH("LAID" + rjust(std::to_string(s.article), 10) + " LMID" + rjust(std::to_string(s.location), 3) +
                  " ZAHL" + rjust(qty_text(s.qty), 10) + " " + what);
}

// Writes the five booked fields of a serial row (LS14 as DTOS text, LS15, LS16, LS17, LS18).
bool put_serial(dbf::Table* t, const std::string (&v)[5]) {
  return t->put("LS14", Value(xbase::date_from_dtos(v[0]))).ok() &&
         t->put("LS15", Value(static_cast<int64_t>(std::atoll(v[1].c_str())))).ok() &&
         t->put("LS16", Value(std::atof(v[2].c_str()))).ok() && t->put("LS17", Value(v[3])).ok() &&
         t->put("LS18", Value(v[4])).ok();
}

void log_refused(const VoucherStep& v, const char* what) {
  shared::ERRBUCH("GUTSCHEIN " + std::to_string(v.voucher) + " " + what);
}

// Whether the serial row `t` stands on holds the five booked fields `v` (as the booking wrote them).
bool serial_holds(dbf::Table* t, const std::string (&v)[5]) {
  auto rtrim = [](std::string x) {
    x.erase(x.find_last_not_of(' ') + 1);
    return x;
  };
  return xbase::date_to_dtos(t->get("LS14").as_date()) == v[0] &&
         t->get("LS15").as_integer() == std::atoll(v[1].c_str()) &&
         std::fabs(t->get("LS16").as_number() - std::atof(v[2].c_str())) < 0.005 &&
         rtrim(t->get("LS17").as_text()) == rtrim(v[3]) && rtrim(t->get("LS18").as_text()) == rtrim(v[4]);
}

}  // namespace booking_internal

using namespace booking_internal;

bool POSBUCH() {
  KeepSelected keep;
  ReceiptState& r = ctx().receipt;
  OpenTable la, lm, ls, kt2;
  // The serial table only for a receipt with serial numbers; the location rows with the two orders the
  // choice reads (the others are attached before a new row is appended).
  const bool serials = std::any_of(r.APOS.begin(), r.APOS.end(), [](const PosZeile& p) {
    return p.serial.find_first_not_of(' ') != std::string::npos;
  });
  // The vouchers' tables only for a receipt with vouchers redeemed: their debit is part of the booking.
  const bool vouchers = r.AGUT.size() > 1 && r.AGUT[1] > 0;
  OpenTable gu, gp;
  if (!la.open("LA1000", {"LA1004"}) || !lm.open("LM1000", {"LM1003", "LM1001"}) ||
      (serials && !ls.open("LS1000", {"LS1002", "LS1001", "LS1003"})) || !kt2.open("KT2000", {"KT2001", "KT2002"}) ||
      (vouchers && (!gu.open("GU1000", {"GU1001", "GU1002"}) || !gp.open("GP1000", {"GP1001", "GP1002"})))) {
    return false;
  }
  auto all_lm_indexes = [&] {
    if (lm.t->index_count() > 2) return true;
    for (const char* name : {"LM1002", "LM1004"}) {
      const std::string path = shared::DBFFIND(name, ".NTX");
      dbf::Status st = path.empty() ? dbf::Status::not_found(std::string(name) + ".NTX") : lm.t->add_index(path);
      if (!st.ok()) {
        shared::ERRBUCH("INDEX LM1000 " + st.message());
        return false;
      }
    }
    return true;
  };
  if (seek_receipt(kt2.t, r.NPOSNUM, "KT16")) return true;
  Journal& j = journal();
  if (j.active()) roll_back();  // a booking left unfinished in this process is given back first
  g_images.clear();
  const int64_t loc = location_number();
  const size_t n = r.APOS.size();
  auto refused_article = [](int64_t article) {
    shared::ERRBUCH("LAID" + rjust(std::to_string(article), 10) + " ERROR RLOCK");
  };
  auto refused_location = [&](const PosZeile& p) {
    shared::ERRBUCH("LAID" + rjust(std::to_string(p.article), 10) + " LMID" + rjust(std::to_string(loc), 3) +
                    " ZAHL" + rjust(qty_text(p.quantity), 10));
  };
  // Lines sold over serial numbers whose items are all sold: logged once the stock is booked.
  std::vector<std::string> sold_passed;
  // A receipt of many lines is booked in rounds of a limited number of lines, each with its own row
  // handles and one journal sync, so that the handles stay within the work areas and open files.
  auto book_round = [&](size_t from, size_t to) {
    HeldRows held;
    // 1. The article rows, locked.
    std::vector<uint32_t> la_rec(n, 0);
    {
      HeldReads reads(la.t);
      for (size_t i = from; i < to; ++i) {
        const PosZeile& p = r.APOS[i];
        if (p.article <= 0) continue;  // the empty line of an empty receipt
        if (!la.t->seek(Value(p.article), dbf::SeekMode::kExact).ok() || !la.t->found()) {
          refused_article(p.article);
          return false;
        }
        la_rec[i] = la.t->recno();
      }
    }
    for (uint32_t rec : ascending(la_rec)) {
      if (!held.lock(la.t, rec, true, {"LA16", "LA43", "LA09"})) {
        refused_article(r.APOS[std::find(la_rec.begin(), la_rec.end(), rec) - la_rec.begin()].article);
        return false;
      }
    }
    auto stock_kept = [&](size_t i) {
      return la_rec[i] != 0 && held.value(la.t, la_rec[i], "LA43").as_integer() != 1;  // 1: no stock keeping
    };
    // 2. The location rows: a sale takes the own location when it holds enough, else the first other one that
    // does, else the own one; a return always goes back to the own location. What earlier lines of the
    // receipt take from a row counts as taken already.
    std::map<uint32_t, double> taken;
    auto holds = [&](double qty) { return lm.t->get("LM08").as_number() - taken[lm.t->recno()] >= qty; };
    std::vector<uint32_t> lm_rec(n, 0);
    {
      HeldReads reads(lm.t);
      for (size_t i = from; i < to; ++i) {
        if (!stock_kept(i)) continue;
        const PosZeile& p = r.APOS[i];
        lm.t->hold_reads();  // again after a new row let them go
        lm.t->set_order(1);
        char key[32];
        std::snprintf(key, sizeof key, "%010lld%03lld", static_cast<long long>(p.article), static_cast<long long>(loc));
        uint32_t chosen = 0;
        if (lm.t->seek(Value(std::string(key)), dbf::SeekMode::kExact).ok() && lm.t->found() &&
            (p.quantity <= 0 || holds(p.quantity))) {
          chosen = lm.t->recno();
        }
        if (chosen == 0 && p.quantity > 0) {
          uint32_t own = 0, other = 0;
          lm.t->set_order(2);
          if (lm.t->seek(Value(p.article), dbf::SeekMode::kExact).ok() && lm.t->found()) {
            while (!lm.t->eof() && lm.t->get("LM04").as_integer() == p.article) {
              if (lm.t->get("LM05").as_integer() == loc) {
                own = lm.t->recno();
              } else if (other == 0 && holds(p.quantity)) {
                other = lm.t->recno();
              }
              if (!lm.t->skip(1).ok()) break;
            }
          }
          chosen = other ? other : own;
        }
        if (chosen == 0) {
          // A new row of the own location, written complete before its stock changes; it is locked below like
          // every other row.
          write_point("append");
          bool ok = all_lm_indexes() && lm.t->append().ok() && lm.t->put("LM00", Value("POS-KASSE")).ok() &&
                    lm.t->put("LM01", Value(xbase::Date::today())).ok() && lm.t->put("LM04", Value(p.article)).ok() &&
                    lm.t->put("LM05", Value(loc)).ok() &&
                    lm.t->put("LM06", Value(r.CPOSLAG.size() > 4 ? r.CPOSLAG.substr(4) : std::string())).ok() &&
                    lm.t->put("LM08", Value(0.0)).ok() && commit(lm.t) && lm.t->unlock_all().ok();
          if (!ok) {
            refused_location(p);
            return false;
          }
          chosen = lm.t->recno();
          note_changed(lm.t, true, false);
          g_images.push_back(image_of(lm.t, "LM1000"));
        }
        taken[chosen] += p.quantity;
        lm_rec[i] = chosen;
      }
    }
    for (uint32_t rec : ascending(lm_rec)) {
      if (!held.lock(lm.t, rec, true, {"LM05", "LM08"})) {
        refused_location(r.APOS[std::find(lm_rec.begin(), lm_rec.end(), rec) - lm_rec.begin()]);
        return false;
      }
    }
    // 2b. With the first round, the provisional redemptions of the receipt and their vouchers' rows,
    // locked after the stock rows (vouchers, then redemptions): a voucher held elsewhere, or one that holds
    // less than the receipt redeemed, fails the sale.
    std::vector<VoucherStep> voucher_steps;
    if (from == 0 && vouchers) {
      std::vector<std::pair<uint32_t, double>> redemptions;  // row, amount
      std::vector<uint32_t> gu_rec, gp_rec;
      gp.t->set_order(2);
      if (gp.t->seek(Value(r.NPOSNUM), dbf::SeekMode::kExact).ok() && gp.t->found()) {
        for (; !gp.t->eof() && gp.t->get("GP05").as_integer() == r.NPOSNUM; gp.t->skip(1)) {
          if (gp.t->deleted() || !own_document(gp.t, kRedemptionRegister) || gp.t->get("GP08").as_integer() != 2) {
            continue;  // another register's redemption of its receipt of the same number is not this sale's
          }
          VoucherStep v;
          v.voucher = gp.t->get("GP04").as_integer();
          v.gp_recno = gp.t->recno();
          redemptions.emplace_back(v.gp_recno, gp.t->get("GP07").as_number());
          gu.t->set_order(1);
          if (gu.t->seek(Value(v.voucher), dbf::SeekMode::kExact).ok() && gu.t->found()) v.gu_recno = gu.t->recno();
          gu_rec.push_back(v.gu_recno);
          gp_rec.push_back(v.gp_recno);
          voucher_steps.push_back(v);
        }
      }
      auto refused_voucher = [&](int64_t voucher) {
        shared::ERRBUCH("BON " + std::to_string(r.NPOSNUM) + " GUTSCHEIN " + std::to_string(voucher) +
                        " GESPERRT, NICHT GEBUCHT");
      };
      for (uint32_t rec : ascending(gu_rec)) {
        if (!held.lock(gu.t, rec, true, {"GU06", "GU07"})) {
          refused_voucher(voucher_steps[std::find(gu_rec.begin(), gu_rec.end(), rec) - gu_rec.begin()].voucher);
          return false;
        }
      }
      for (uint32_t rec : ascending(gp_rec)) {
        if (!held.lock(gp.t, rec, true, {"GP08"})) {
          refused_voucher(voucher_steps[std::find(gp_rec.begin(), gp_rec.end(), rec) - gp_rec.begin()].voucher);
          return false;
        }
      }
      std::map<uint32_t, double> gu_now;
      std::vector<VoucherStep> still;
      for (size_t i = 0; i < voucher_steps.size(); ++i) {
        VoucherStep v = voucher_steps[i];
        if (held.value(gp.t, v.gp_recno, "GP08").as_integer() != 2) continue;  // booked since it was read
        v.gp_before = 2;
        v.gp_after = ctx().paths.NPATH == 1 ? 1 : 0;
        if (v.gu_recno) {
          v.gu_before = gu_now.count(v.gu_recno) ? gu_now[v.gu_recno] : held.value(gu.t, v.gu_recno, "GU07").as_number();
          v.gu_after = gu_now[v.gu_recno] = std::round((v.gu_before + redemptions[i].second) * 100) / 100;
          // What the voucher still holds, read under its lock: another register's sale may have used it up
          // since it was redeemed here (a provisional redemption does not count against it). A voucher
          // never pays more than it holds, so the sale is refused whole and the cashier takes another
          // payment.
          const double value = held.value(gu.t, v.gu_recno, "GU06").as_number();
          if (std::llround(v.gu_after * 100) > std::llround(value * 100)) {
            const std::string rest = xbase::num_to_trimmed(std::max(0.0, value - v.gu_before), 2);
            shared::ERRBUCH("BON " + std::to_string(r.NPOSNUM) + " GUTSCHEIN " + std::to_string(v.voucher) +
                            " RESTWERT " + rest + ", NICHT GEBUCHT");
            shared::ui().alert("Gutschein " + std::to_string(v.voucher) + " Restwert " + rest +
                                   " EUR nicht ausreichend!",
                               {"OK"});
            return false;
          }
        }
        still.push_back(v);
      }
      voucher_steps = std::move(still);
    }
    // 3. The steps, with the values read under the locks and the values of earlier lines on the same rows.
    std::map<uint32_t, double> la_now, lm_now;
    std::map<uint32_t, std::vector<std::string>> ls_now;
    std::vector<StockStep> steps;
    if (ls.t) ls.t->set_order(1);
    for (size_t i = from; i < to; ++i) {
      if (!stock_kept(i)) continue;
      const PosZeile& p = r.APOS[i];
      auto a = [&](const char* field) { return held.value(la.t, la_rec[i], field); };
      auto m = [&](const char* field) { return held.value(lm.t, lm_rec[i], field); };
      StockStep s;
      s.article = p.article;
      s.qty = p.quantity;
      s.location = m("LM05").as_integer();
      s.la_recno = la_rec[i];
      s.la_before = la_now.count(s.la_recno) ? la_now[s.la_recno] : a("LA16").as_number();
      s.la_after = la_now[s.la_recno] = s.la_before - p.quantity;
      s.lm_recno = lm_rec[i];
      s.lm_before = lm_now.count(s.lm_recno) ? lm_now[s.lm_recno] : m("LM08").as_number();
      s.lm_after = lm_now[s.lm_recno] = s.lm_before - p.quantity;
      std::string serial = p.serial;
      serial.erase(serial.find_last_not_of(' ') + 1);
      serial.erase(0, serial.find_first_not_of(' ') == std::string::npos ? serial.size() : serial.find_first_not_of(' '));
      // The rows of this article with exactly the line's number, in index order, and whether each is sold
      // (a sale date; what an earlier line of this round wrote counts).
      auto sold = [&](dbf::Table* t) {
        if (auto it = ls_now.find(t->recno()); it != ls_now.end()) {
          return !xbase::date_from_dtos(it->second[0]).empty();
        }
        return !t->get("LS14").as_date().empty();
      };
      std::vector<std::pair<uint32_t, bool>> matches;
      if (!serial.empty() && ls.t->seek(Value(serial)).ok() && ls.t->found()) {
        while (!ls.t->eof()) {
          std::string s06 = ls.t->get("LS06").as_text();
          s06.erase(s06.find_last_not_of(' ') + 1);
          s06.erase(0, s06.find_first_not_of(' ') == std::string::npos ? s06.size() : s06.find_first_not_of(' '));
          if (s06.compare(0, serial.size(), serial) != 0) break;
          if (ls.t->get("LS04").as_integer() == p.article && s06 == serial) {
            matches.emplace_back(ls.t->recno(), sold(ls.t));
          }
          if (!ls.t->skip(1).ok()) break;
        }
      }
      // A sale takes the first of them not sold yet, a return the first sold one (else the first of them),
      // each only when its lock is granted. A sale never writes over a sold item: its date, customer and
      // price stay the first sale's. When every row of the number is sold the line is booked without a
      // serial row, and that is logged.
      const bool sale = p.quantity > 0;
      std::vector<uint32_t> tries;
      for (const auto& [rec, is_sold] : matches) {
        if (is_sold != sale) tries.push_back(rec);
      }
      for (const auto& [rec, is_sold] : matches) {
        if (!sale && !is_sold) tries.push_back(rec);
      }
      bool only_sold = sale && !matches.empty();
      for (uint32_t rec : tries) {
        dbf::Table* row = held.lock(ls.t, rec, false);
        if (row == nullptr) {
          only_sold = false;  // passed over: another program holds it
          continue;
        }
        if (sale && sold(row)) continue;  // sold since it was read
        s.ls_recno = row->recno();
        if (auto it = ls_now.find(s.ls_recno); it != ls_now.end()) {
          std::copy(it->second.begin(), it->second.end(), s.ls_old);
        } else {
          s.ls_old[0] = xbase::date_to_dtos(row->get("LS14").as_date());
          s.ls_old[1] = std::to_string(row->get("LS15").as_integer());
          s.ls_old[2] = num(row->get("LS16").as_number());
          s.ls_old[3] = row->get("LS17").as_text();
          s.ls_old[4] = row->get("LS18").as_text();
        }
        s.ls_new[0] = xbase::date_to_dtos(sale ? xbase::Date::today() : xbase::Date{});
        s.ls_new[1] = std::to_string(sale ? r.NPOSKUN : int64_t{0});
        s.ls_new[2] = num(sale ? POSNETTO(p.line_total, p.vat_group) : 0.0);
        s.ls_new[3] = sale ? a("LA09").as_text() : std::string();
        s.ls_new[4] = sale ? std::string() : r.CPOSLAG;
        ls_now[s.ls_recno].assign(std::begin(s.ls_new), std::end(s.ls_new));
        note_changed(ls.t, true, true);
        break;
      }
      if (only_sold && s.ls_recno == 0) {
        sold_passed.push_back("LAID" + rjust(std::to_string(p.article), 10) + " LS06 " + serial + " ERROR SOLD");
      }
      steps.push_back(s);
    }
    // 4. The journal: every step, and (in the first round) the receipt number with the receipt tables' row
    // counts (BONSAVE takes that number next), written and synced once, before the first change.
    if (from == 0 && !j.begin()) {
      j.drop();
      return false;
    }
    const size_t first_step = j.steps.size();
    for (const StockStep& s : steps) j.add(s);
    for (const VoucherStep& v : voucher_steps) j.add(v);
    if (from == 0) {
      if (const int64_t peek = BONIDNR(false); peek > 0) {
        KeepSelected keep_kt;
        OpenTable kt3, kt5;
        if (kt3.open("KT3000", {}) && kt5.open("KT5000", {})) {
          j.add(number_step(peek, kt2.t, kt3.t, kt5.t));
        }
      }
      kt2.close();
    }
    for (const RowImage& im : g_images) j.add(im);  // new location rows, appended above
    g_images.clear();
    if (!j.flush()) return false;
    // 5. The changes, each through the handle that holds its row, each row's write marked in the journal
    // before and after it.
    for (size_t k = first_step; k < j.steps.size(); ++k) {
      StockStep& s = j.steps[k];
      dbf::Table* a = held.find(la.t, s.la_recno);
      dbf::Table* m = held.find(lm.t, s.lm_recno);
      dbf::Table* row = s.ls_recno ? held.find(ls.t, s.ls_recno) : nullptr;
      if (!j.mark(k, 'A', 1)) return false;
      s.la_done = true;
      if (!a->put("LA16", Value(s.la_after)).ok() || !commit(a)) {
        s.unsure = true;
        return false;
      }
      if (!j.mark(k, 'A', 2) || !j.mark(k, 'L', 1)) return false;
      s.lm_done = true;
      if (!m->put("LM08", Value(s.lm_after)).ok() || !commit(m)) {
        s.unsure = true;
        return false;
      }
      if (!j.mark(k, 'L', 2)) return false;
      if (row) {
        if (!j.mark(k, 'S', 1)) return false;
        s.ls_done = true;  // a partly written row is put back as well
        if (!put_serial(row, s.ls_new) || !commit(row) || !j.mark(k, 'S', 2)) return false;
      }
    }
    // The vouchers' debits: the redeemed amount, then the redemption row booked.
    const std::string who = "KASSE " + std::to_string(ctx().settings.NKASSE);
    const xbase::Date today = xbase::Date::today();
    for (size_t k = 0; from == 0 && k < j.vouchers.size(); ++k) {
      VoucherStep& v = j.vouchers[k];
      if (dbf::Table* g = v.gu_recno ? held.find(gu.t, v.gu_recno) : nullptr) {
        if (!j.mark(k, 'G', 1)) return false;
        v.gu_done = true;
        if (!g->put("GU02", Value(who)).ok() || !g->put("GU03", Value(today)).ok() ||
            !g->put("GU07", Value(v.gu_after)).ok() || !g->put("GU08", Value(static_cast<int64_t>(v.gp_after))).ok() ||
            !commit(g)) {
          v.unsure = true;
          return false;
        }
        if (!j.mark(k, 'G', 2)) return false;
      }
      dbf::Table* p = held.find(gp.t, v.gp_recno);
      if (!j.mark(k, 'P', 1)) return false;
      v.gp_done = true;
      if (!p->put("GP02", Value(who)).ok() || !p->put("GP03", Value(today)).ok() ||
          !p->put("GP08", Value(static_cast<int64_t>(v.gp_after))).ok() || !commit(p)) {
        v.unsure = true;
        return false;
      }
      if (!j.mark(k, 'P', 2)) return false;
    }
    if (from == 0 && !j.vouchers.empty()) {
      note_changed(gu.t, true, false);
      note_changed(gp.t, true, false);
    }
    return j.write_marks();
  };
  bool failed = false;
  for (size_t from = 0; from < n && !failed; from += kLinesPerRound) {
    failed = !book_round(from, std::min(n, from + kLinesPerRound));
  }
  note_changed(la.t, false, false);
  note_changed(lm.t, false, false);
  la.close();
  lm.close();
  ls.close();
  if (failed) {
    roll_back();
    return false;
  }
  for (const std::string& line : sold_passed) shared::ERRBUCH(line);
  return true;
}

}  // namespace reg
