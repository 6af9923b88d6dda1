// The stock steps of a booking (POSBUCH, booking.h): per receipt line the article's stock (LA16), the
// location's stock (LM08; a location row appended when the article has none there yet) and, for a serial
// number, its serial row (LS14 to LS18); per voucher redeemed on the receipt its redeemed amount (GU07) and
// its redemption row's state (GP08). Each step holds each row's value before and after, so that it is
// journaled before the change and can be given back after it (recovery.h). Internal to the booking. One
// thread.
//
// Order of one round of lines: every row locked (lock_set.h) and read; the steps, the receipt number the
// receipt takes next and the new location rows into the journal, synced once; then, step by step, the
// article row, the location row and the serial row, each written and committed between its two marks;
// then the vouchers' rows, the voucher before its redemption row. A write that fails or is refused ends
// the booking: the roll-back gives back every step made (recovery.h) and the receipt is not booked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dbf/table.h"
#include "platform/xbase/value.h"

namespace reg::booking_internal {

using xbase::Value;

// One stock step of a line: the rows it changes with their values before and after.
struct StockStep {
  int64_t article = 0;
  int64_t location = 0;
  double qty = 0;
  uint32_t la_recno = 0;
  double la_before = 0, la_after = 0;
  uint32_t lm_recno = 0;
  double lm_before = 0, lm_after = 0;
  uint32_t ls_recno = 0;  // 0 = no serial row
  std::string ls_old[5];  // LS14 (DTOS), LS15, LS16, LS17, LS18
  std::string ls_new[5];  // the same fields as the booking writes them
  // Known state in this process (the start-up check knows nothing and compares values).
  bool la_done = false, lm_done = false, ls_done = false;
  // A write of this step failed: whether it reached the file is told by the values, as at start-up.
  bool unsure = false;
  // What the journal's marks tell of each row's write (the start-up check): 0 not begun, 1 begun (the
  // write may or may not have reached the row), 2 written.
  int la_mark = 0, lm_mark = 0, ls_mark = 0;
};

// A voucher redeemed on the receipt: its redeemed amount (GU1000.GU07) and its redemption row's state
// (GP1000.GP08, from provisional 2 to booked), before and after.
struct VoucherStep {
  int64_t voucher = 0;
  uint32_t gu_recno = 0;  // 0 = the voucher is not in the table: only the redemption row is booked
  double gu_before = 0, gu_after = 0;
  uint32_t gp_recno = 0;
  double gp_before = 0, gp_after = 0;
  bool gu_done = false, gp_done = false, unsure = false;
  int gu_mark = 0, gp_mark = 0;  // as StockStep's marks
};

// Right-aligned in `w` characters.
std::string rjust(std::string s, size_t w);
// A quantity for the log: whole numbers without decimals, others with two.
std::string qty_text(double q);
// Equal as stock fields store them (3 decimals).
bool same(double a, double b);
// The stock location of the receipt (CPOSLAG's first three characters).
int64_t location_number();
// Registers sharing an installation (data mode 2).
bool shared_mode();
// Logs a step that could not be booked or given back, naming article, location and quantity (the voucher).
void log_refused(const StockStep& s, const char* what);
void log_refused(const VoucherStep& v, const char* what);
// Writes the five booked fields of a serial row (LS14 as DTOS text, LS15, LS16, LS17, LS18).
bool put_serial(dbf::Table* t, const std::string (&v)[5]);
// Whether the serial row `t` stands on holds the five booked fields `v` (as the booking wrote them).
bool serial_holds(dbf::Table* t, const std::string (&v)[5]);

}  // namespace reg::booking_internal
