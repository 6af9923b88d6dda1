// VAT rates by date. ST_DAT sets the register's full and reduced rate (NMWST1, NMWST2) for a date; every
// computation reads the rates current at that moment. One thread.
#pragma once

#include "platform/xbase/date.h"

namespace reg {

// Sets NMWST1 and NMWST2 for `date`: 16 and 5 from 01.07.2020 to 31.12.2020, 19 and 7 on every other day
// (also for the empty date).
void ST_DAT(xbase::Date date);

}  // namespace reg
