/*
 * Checks the date functions against known Julian day numbers, the leap-year rules, the text forms
 * and the two-digit year window, including damaged day numbers and malformed input.
 */
#include "platform/xbase/date.h"

#include <gtest/gtest.h>

namespace xbase {
namespace {

TEST(Date, JulianDayNumbersAndCalendar) {
  // 2451545 and 2440588 are the standard Julian day numbers of 1 January 2000 and 1 January 1970.
  EXPECT_EQ(Date::from_ymd(2000, 1, 1).jd, 2451545);
  EXPECT_EQ(Date::from_ymd(1970, 1, 1).jd, 2440588);
  Date d = Date::from_ymd(2024, 2, 29);
  EXPECT_FALSE(d.empty());
  EXPECT_EQ(d.year(), 2024);
  EXPECT_EQ(d.month(), 2);
  EXPECT_EQ(d.day(), 29);
  EXPECT_EQ((d + 1).month(), 3);
  EXPECT_TRUE(Date::from_ymd(2023, 2, 29).empty());
  EXPECT_TRUE(Date::from_ymd(2023, 13, 1).empty());
  // 1900 is divisible by 100 but not by 400, so it has no 29 February.
  EXPECT_TRUE(Date::from_ymd(1900, 2, 29).empty());
  EXPECT_EQ(Date::from_ymd(2026, 12, 13).dow(), 1);  // a Sunday
  // Adding days to the empty date must keep it empty rather than produce day number 5.
  EXPECT_TRUE((Date{} + 5).empty());
}

TEST(Date, TextForms) {
  Date d = Date::from_ymd(2021, 9, 13);
  EXPECT_EQ(date_to_dmy(d), "13.09.21");
  EXPECT_EQ(date_to_dmy4(d), "13.09.2021");
  EXPECT_EQ(date_to_dtos(d), "20210913");
  EXPECT_EQ(date_to_dtos(Date{}), "        ");
  EXPECT_EQ(date_to_dmy(Date{}), "  .  .  ");
  // Day numbers far outside the calendar (a damaged value) have no eight-digit form.
  for (int32_t jd : {INT32_MAX, INT32_MIN, -1, 1}) EXPECT_EQ(date_to_dtos(Date{jd}), "        ") << jd;
  EXPECT_EQ(date_from_dtos("20210913"), d);
  struct Bad {
    const char* text;
  } bad[] = {{"13.09.21"}, {"2021091"}, {"20210931"}, {"2021O913"}, {""}, {"        "}};
  for (const auto& b : bad) EXPECT_TRUE(date_from_dtos(b.text).empty()) << b.text;
}

TEST(Date, TwoDigitYearsFallInTheHundredYearsFrom1960) {
  EXPECT_EQ(date_from_dmy("01.01.60"), Date::from_ymd(1960, 1, 1));
  EXPECT_EQ(date_from_dmy("31.12.99"), Date::from_ymd(1999, 12, 31));
  EXPECT_EQ(date_from_dmy("01.01.00"), Date::from_ymd(2000, 1, 1));
  EXPECT_EQ(date_from_dmy("31.12.59"), Date::from_ymd(2059, 12, 31));
  EXPECT_EQ(date_from_dmy("1.2.2030"), Date::from_ymd(2030, 2, 1));
  // A different epoch moves the window: with 1980, "80" stays in 1980 while "79" moves forward to
  // 2079.
  EXPECT_EQ(date_from_dmy("01.01.80", 1980), Date::from_ymd(1980, 1, 1));
  EXPECT_EQ(date_from_dmy("01.01.79", 1980), Date::from_ymd(2079, 1, 1));
  EXPECT_TRUE(date_from_dmy("  .  .  ").empty());
  EXPECT_TRUE(date_from_dmy("30.02.24").empty());
  EXPECT_TRUE(date_from_dmy("13-09-21").empty());
  // A three-digit year is neither the short nor the long form and must be rejected.
  EXPECT_TRUE(date_from_dmy("13.09.123").empty());
}

TEST(Date, TimeText) {
  EXPECT_EQ(time_to_text(((13 * 60 + 5) * 60 + 9) * 1000 + 999), "13:05:09");
  EXPECT_EQ(time_now_text().size(), 8u);
}

}  // namespace
}  // namespace xbase
