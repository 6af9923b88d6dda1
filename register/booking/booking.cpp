#include "register/booking/booking.h"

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
using namespace booking_internal;

struct BookingTables::Open {
  KeepSelected keep;
  OpenTable kt1, kt2, kt3, kt5;
};

BookingTables::BookingTables() : open_(std::make_unique<Open>()) {
  // A table that does not open here is opened (and its failure told) where it is needed.
  open_->kt1.open("KT1000", {});
  open_->kt2.open("KT2000", {"KT2001", "KT2002"});
  open_->kt3.open("KT3000", {"KT3001"});
  open_->kt5.open("KT5000", {"KT5001", "KT5002"});
}

BookingTables::~BookingTables() = default;

BookingSeams& booking_seams() {
  static BookingSeams seams;
  return seams;
}

bool receipt_booked(int64_t number) {
  KeepSelected keep;
  OpenTable kt2;
  return kt2.open("KT2000", {"KT2001", "KT2002"}) && seek_receipt(kt2.t, number, "KT16");
}

bool BONSAVE(bool paid) {
  KeepSelected keep;
  ReceiptState& r = ctx().receipt;
  const int64_t kasse = ctx().settings.NKASSE;
  if (r.APOS.empty()) {
    roll_back();
    return false;
  }
  // The register table stays open while the receipt is written: the receipt counter and the cash payment
  // type are read from it several times, and each reading then finds it open.
  OpenTable kt1, kt2, kt3, kt5;
  if (!kt1.open("KT1000", {}) || !kt2.open("KT2000", {"KT2001", "KT2002"}) || !kt3.open("KT3000", {"KT3001"}) ||
      !kt5.open("KT5000", {"KT5001", "KT5002"})) {
    roll_back();
    return false;
  }
  const int64_t peek = BONIDNR(false);
  r.NPOSNUM = peek;
  if (peek <= 0 || seek_receipt(kt2.t, peek, "KT16")) {
    roll_back();
    return false;
  }
  // Seller: picked from the sellers of the stock location when seller entry is on (NPOSUSE 1).
  const std::string seller =
      ctx().settings.NPOSUSE == 1 && booking_seams().GETUSER ? booking_seams().GETUSER(r.CPOSUSE) : r.CPOSUSE;
  Journal& j = journal();
  if (!j.active()) {
    g_images.clear();
    if (!j.begin()) {
      j.drop();
      return false;
    }
  }
  // The number and row counts are in the journal already when the stock booking noted the number peeked
  // now; otherwise they go there first.
  if (!j.number || j.number->number != peek) {
    j.add(number_step(peek, kt2.t, kt3.t, kt5.t));
    if (!j.flush()) {
      roll_back();
      return false;
    }
  }
  write_point("number");
  const int64_t number = BONIDNR(true);
  if (number <= 0) {
    r.NPOSNUM = peek;
    roll_back();
    return false;
  }
  r.NPOSNUM = number;
  const auto& sum = r.ASUM;
  auto asum = [&](size_t i) { return sum.size() > i ? sum[i] : 0.0; };
  const xbase::Date today = xbase::Date::today();
  const std::string now = xbase::time_now_text();
  const int64_t pay_type = std::atoll(r.CPOSTYP.substr(0, 3).c_str());
  bool ok = true;
  auto put = [&](dbf::Table* t, const char* f, const Value& v) {
    if (ok && !t->put(f, v).ok()) ok = false;
  };
  // Header.
  write_point("append");
  ok = kt2.t->append().ok();
  if (ctx().settings.NPOSUSE == 1) {
    put(kt2.t, "KT00", Value(seller));
    put(kt2.t, "KT01", Value(today));
  }
  put(kt2.t, "KT04", Value(number));
  put(kt2.t, "KT05", Value(today));
  put(kt2.t, "KT06", Value(now));
  put(kt2.t, "KT07", Value(r.NPOSKUN));
  put(kt2.t, "KT08", Value(pay_type));
  put(kt2.t, "KT09", Value(location_number()));
  if (!paid) put(kt2.t, "KT10", Value(int64_t{3}));
  put(kt2.t, "KT11", Value(asum(5)));
  put(kt2.t, "KT12", Value(r.NPOSBAR));
  if (int i = kt2.t->field_index("KT15"); i >= 0 && kt2.t->field(i).type == 'C') put(kt2.t, "KT15", Value(r.CPOSPER));
  put(kt2.t, "KT16", Value(kasse));
  ok = ok && commit(kt2.t);
  if (ok) g_images.push_back(image_of(kt2.t, "KT2000"));
  // Lines.
  const int text_field = kt3.t->field_index("KT12");
  const int memo_field = kt3.t->field_index("KT13");
  const int reg_field = kt3.t->field_index("KT14");
  for (const PosZeile& p : r.APOS) {
    if (!ok) break;
    write_point("append");
    ok = kt3.t->append().ok();
    put(kt3.t, "KT04", Value(number));
    put(kt3.t, "KT05", Value(p.article));
    put(kt3.t, "KT06", Value(stored_quantity(p.quantity, kt3.t->field(kt3.t->field_index("KT06")).decimals)));
    put(kt3.t, "KT07", Value(p.price_unit));
    put(kt3.t, "KT08", Value(p.unit_price));
    put(kt3.t, "KT09", Value(p.line_total));
    put(kt3.t, "KT10", Value(p.vat_group));
    put(kt3.t, "KT11", Value(p.serial));
    if (text_field >= 0 && kt3.t->field(text_field).type == 'C') put(kt3.t, "KT12", Value(p.text));
    if (memo_field >= 0 && kt3.t->field(memo_field).type == 'M') put(kt3.t, "KT13", Value(p.memo));
    if (reg_field >= 0) put(kt3.t, "KT14", Value(kasse));
    ok = ok && commit(kt3.t);
    if (ok) g_images.push_back(image_of(kt3.t, "KT3000"));
  }
  // Cash book, with the drawer balance after this receipt; the balance in memory changes only once the
  // row is written.
  // A redeemed voucher brings no cash: its value went into the drawer when it was sold.
  double balance = ctx().reg.NBESTAND;
  if (pay_type == BARIDNR()) balance += asum(5);
  if (ok) {
    write_point("append");
    ok = kt5.t->append().ok();
    put(kt5.t, "KT00", Value(shared_mode() ? "" : "OFFLINE"));
    put(kt5.t, "KT01", Value(today));
    put(kt5.t, "KT04", Value(number));
    put(kt5.t, "KT05", Value(now));
    put(kt5.t, "KT06", Value(int64_t{asum(5) < 0 ? 2 : 1}));
    char label[40];
    std::snprintf(label, sizeof label, "BON %lld", static_cast<long long>(number));
    put(kt5.t, "KT07", Value(label));
    put(kt5.t, "KT08", Value(asum(2)));
    put(kt5.t, "KT09", Value(asum(3)));
    put(kt5.t, "KT10", Value(asum(4)));
    put(kt5.t, "KT11", Value(asum(5)));
    put(kt5.t, "KT12", Value(balance));
    put(kt5.t, "KT13", Value(kasse));
    ok = ok && commit(kt5.t);
    if (ok) g_images.push_back(image_of(kt5.t, "KT5000"));
  }
  note_changed(kt2.t, true, false);
  note_changed(kt3.t, true, true);
  note_changed(kt5.t, true, false);
  note_changed(kt1.t, false, false);
  kt2.close();
  kt3.close();
  kt5.close();
  // The booking is complete once the journal holds the records it appended and its done mark, synced:
  // from then on it stays (a power cut before the tables reach the disk is made good from the journal at
  // the next start), and only then may the receipt print. The tables reach the disk at the checkpoint.
  const std::vector<VoucherStep> booked_vouchers = j.vouchers;
  // The note that the receipt is not printed yet comes before the done mark: a register stopped at any
  // moment after it finds the booked receipt named at the next start.
  if (ok) note_unprinted(number);
  ok = ok && j.commit(g_images);
  g_images.clear();
  if (!ok) {
    // Nothing of the receipt stays: rows appended for it, its number and the stock go back.
    roll_back();
    ::unlink(unprinted_receipt_file().c_str());
    r.NPOSNUM = peek;
    return false;
  }
  write_point("done");
  ctx().reg.NBESTAND = balance;
  // The journal station's line only for a committed booking: an undone one's number is taken again.
  EXTJOURNAL();
  for (const VoucherStep& v : booked_vouchers) {
    if (v.gu_recno == 0) continue;
    shared::LOGBUCH("BON " + std::to_string(number) + " GUTSCHEIN " + std::to_string(v.voucher) + " BETRAG " +
                    xbase::num_to_trimmed(v.gu_after - v.gu_before, 2));
    if (ctx().paths.NPATH == 1 && ctx().settings.NONLINE == 1 && ctx().settings.CEXPORT.empty()) GUTSEND(v.voucher);
  }
  if (j.committed() >= kCheckpointAfter) checkpoint(false);
  return true;
}

std::string unprinted_receipt_file() {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".p%02lld", static_cast<long long>(ctx().settings.NKASSE % 100));
  return shared::log_file(buf);
}

void note_unprinted(int64_t number) {
  const std::string text = std::to_string(number) + "\n";
  // Written over in place, then cut to its length: a file emptied on opening is written out to the disk
  // at its close by the file system, which costs the receipt a disk write. Stopped in between, a shorter
  // number is followed by the rest of the longer one before it, which the start-up check takes for no
  // note (logged), as it takes an empty file; the booking's done mark comes later anyway.
  bool foreign = false;
  int fd = sys::open_own_file(unprinted_receipt_file(), O_WRONLY | O_CREAT, 0644, &foreign);
  if (foreign) shared::ERRBUCH(unprinted_receipt_file() + " ERROR");
  if (fd < 0) return;
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<long>(text.size()) ||
      ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    shared::ERRBUCH(unprinted_receipt_file() + " ERROR");
  }
  ::close(fd);
}

bool seek_receipt(dbf::Table* t, int64_t number, const char* register_field) {
  return seek_document(t, number, "KT04", register_field);
}

}  // namespace reg
