/*
 * Sets the register's two VAT rates from a date: 16 and 5 inside one fixed window, 19 and 7 on any
 * other date.
 */
#include "register/pricing/vat.h"

#include "register/state/context.h"

namespace reg {

void ST_DAT(xbase::Date date) {
  static const xbase::Date kFrom = xbase::Date::from_ymd(2020, 7, 1);
  static const xbase::Date kTo = xbase::Date::from_ymd(2020, 12, 31);
  bool reduced = !date.empty() && date >= kFrom && date <= kTo;
  ctx().reg.NMWST1 = reduced ? 16 : 19;
  ctx().reg.NMWST2 = reduced ? 5 : 7;
}

}  // namespace reg
