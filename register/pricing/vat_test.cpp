/*
 * Checks ST_DAT on both edges of the reduced-rate window and on the day just outside each edge,
 * and that an empty date gets the standard rates of 19 and 7.
 */
#include "register/pricing/vat.h"

#include <gtest/gtest.h>

#include "register/state/context.h"

namespace reg {
namespace {

TEST(StDat, RatesOfTheDay) {
  struct Case {
    xbase::Date date;
    double full, reduced;
  } cases[] = {
      {xbase::Date::from_ymd(2020, 6, 30), 19, 7}, {xbase::Date::from_ymd(2020, 7, 1), 16, 5},
      {xbase::Date::from_ymd(2020, 12, 31), 16, 5}, {xbase::Date::from_ymd(2021, 1, 1), 19, 7},
      {xbase::Date{}, 19, 7},
  };
  for (const auto& c : cases) {
    ST_DAT(c.date);
    EXPECT_EQ(ctx().reg.NMWST1, c.full) << xbase::date_to_dmy(c.date);
    EXPECT_EQ(ctx().reg.NMWST2, c.reduced) << xbase::date_to_dmy(c.date);
  }
}

}  // namespace
}  // namespace reg
