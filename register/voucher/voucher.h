// Vouchers as the sales screen uses them: the open voucher balance of a new receipt, the redemption on
// the open receipt (Shift-F7), its removal (Ctrl-F7, every new receipt) and the list of a receipt's
// redemptions (Alt-F7).
// Seam: the voucher tables come with the vouchers; until then there is no balance and no redemption, and
// every call answers so. One thread (the user-interface thread).
#pragma once

#include <cstdint>

#include "platform/xbase/date.h"

namespace reg {

// The open voucher balance of this register for issues from `from` (empty = from the beginning) to `to`.
// Seam: 0.
double GUTREAD(xbase::Date from, xbase::Date to);
// Removes the provisional redemptions recorded under the receipt number, sets AGUT 2 to 4 to 0 and shows
// the totals; true when every row was removed. Seam: nothing is recorded yet, so true.
bool GUTDELE(int64_t receipt);
// Redeems a voucher on the open receipt; the voucher number entered, 0 when none. Seam: 0.
int64_t GUTSCAN(int64_t receipt);
// Issues a voucher of `amount` sold under the cash-book number `number`; the voucher number, 0 when none
// could be issued. Seam: 0.
int64_t GUTSAVE(int64_t number, double amount);
// Shows the receipt's voucher redemptions; true when it has any. Seam: false.
bool GUTWERT(int64_t receipt);

}  // namespace reg
