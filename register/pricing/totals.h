// The money arithmetic of the register: the line discount step (SUMRABATT), the receipt totals ASUM per
// VAT group (POSBETRAG), net to gross with the rounding mode NRUNDEN (POSBRUTTO), gross to net (POSNETTO)
// and the VAT of a net amount (POSMWST), at the rates NMWST1/NMWST2 current at the call. Every caller that
// shows, books, prints or exports an amount uses these, so the results are the same everywhere. Cents are
// commercial rounding (halves away from zero). One thread (the register's user-interface thread).
#pragma once

#include <cstdint>
#include <vector>

#include "register/state/context.h"

namespace reg {

// Net to gross for a VAT group (1 full, 2 reduced, other none), rounded to cents, then the last digit
// adjusted by the rounding mode (0 plain, 1 ends in 5 or 9, 2 ends in 5 or 0, 9 never ends in 9).
double POSBRUTTO(double net, int64_t vat_group);
// Gross to net, rounded to cents.
double POSNETTO(double gross, int64_t vat_group);
// The VAT of a net amount, rounded to cents.
double POSMWST(double net, int64_t vat_group);

// A line's quantity as a number field with `decimals` places holds it: rounded commercially, but a
// quantity that is not 0 never becomes 0 (tables made before quantities kept decimals): the stored
// quantity keeps the line's sign, so a return stays a return.
double stored_quantity(double quantity, int decimals);

// Shares the VAT a receipt booked for one VAT group over the signed totals of its lines: each line takes
// the VAT of its own gross (gross minus POSNETTO), and the cents the receipt booked beyond their sum go one
// at a time to the lines rounded furthest the other way (largest remainder), so the lines' VAT adds up to
// the receipt's and each line's VAT has its gross's sign and never exceeds it. Every line of a group
// without VAT takes 0.
std::vector<double> share_vat(const std::vector<double>& totals, int64_t vat_group, double vat);

// A stored line total (KT3000.KT09) with its sign on the receipt: the total is kept without the quantity's
// sign, so it counts plus for a quantity above 0 and minus otherwise. A negative price (a deposit given
// back) has a negative total and counts minus under a positive quantity, as POSBETRAG counts it.
inline double signed_line_total(double quantity, double stored_total) {
  return quantity > 0 ? stored_total : -stored_total;
}
// The gross money of a line before its discount as the discount step takes it: unit price x quantity /
// price unit in cents, its sign turned for a negative quantity (a line total carries no quantity sign).
double line_gross(const PosZeile& line);

// The line discount step on one line: gross money (rounded, without sign), then the discount amount and
// the line total after discount. A percent above 100 counts as 100; a percent of 0 or below clears it.
void line_discount(PosZeile& line);
// The line discount step on the cursor line APOS[NPOS].
void SUMRABATT();

// Recomputes the nine values of ASUM from APOS and AGUT[2]; with `show` writes them into the totals
// panel of the sales screen. Always true.
bool POSBETRAG(bool show);

}  // namespace reg
