// The cash book's maintenance procedure BONTEST, reached by no menu entry or key: it copies the rows of the
// backup table KT9999 (the fields of KT5000) into the cash book, checks this register's document numbers
// for gaps counted from 100000 x NKASSE + 1, and, when there is none, recomputes the running balance KT12
// of the rows after the first one by the rules the bookings keep it with: deposits and payouts add their
// amount, voucher sales leave it, sales paid in cash add their amount, and the vouchers redeemed on any
// sale add their value. Rows are overwritten only under their record lock. One thread.
#pragma once

namespace reg {

// True when every backup row was copied, no number is missing and the balances were recomputed; false
// when one of KT9999, KT2000 and KT5000 does not open (nothing done), a row could not be written, or a
// gap was reported (the balances then stay as they are).
bool BONTEST();

}  // namespace reg
