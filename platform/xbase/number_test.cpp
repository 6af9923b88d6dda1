/*
 * Checks the number helpers on values where binary floating point and decimal text disagree. It
 * covers rounding of halves such as 2.675 and 1.005, exact multiply-divide on the operands'
 * decimal values, fixed-width text with overflow stars, and reading text as the system does. It
 * also tests the int64 range at the exact doubles next to ±2^63.
 */
#include "platform/xbase/number.h"

#include <gtest/gtest.h>

#include <cmath>

namespace xbase {
namespace {

// 0.1 + 0.2 and 19.99 * 3 carry binary error, yet they must round to 0.3 and 59.97.
TEST(RoundTo, CommercialRoundingIsExactForDecimalHalves) {
  struct Case {
    double in;
    int dec;
    double out;
  } cases[] = {
      {2.675, 2, 2.68},   {1.005, 2, 1.01},   {-2.675, 2, -2.68}, {-1.005, 2, -1.01},
      {0.125, 2, 0.13},   {0.124999, 2, 0.12}, {2.5, 0, 3},        {-2.5, 0, -3},
      {1.0049999, 2, 1.0}, {99.995, 2, 100.0}, {0.1 + 0.2, 2, 0.3}, {1234567.885, 2, 1234567.89},
      {0.0, 2, 0.0},      {19.99 * 3, 2, 59.97}, {1.15, 1, 1.2},   {8.345, 2, 8.35},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.in, c.dec), c.out) << c.in << " to " << c.dec;
  }
  // -0.004 rounds to the digits "000". format_fixed writes no sign for an all-zero result, and
  // strtod reads that back as +0.0, which signbit confirms.
  EXPECT_EQ(round_cents(-0.004), 0.0);
  EXPECT_FALSE(std::signbit(round_cents(-0.004)));
}

// 10/3 and 20/3 check that a remainder rounds down and up, with either sign.
TEST(RoundMulDiv, ExactOnTheDecimalValuesOfTheOperands) {
  struct Case {
    double a, b, c;
    int dec;
    double out;
  } cases[] = {
      {0.35, 1.5, 1, 2, 0.53},      // 0.525 exactly: the binary product lies just below the half
      {-0.35, 1.5, 1, 2, -0.53},    {0.35, -1.5, 1, 2, -0.53},   {1.15, 0.5, 1, 2, 0.58},
      {9.99, 100, 119, 2, 8.39},    {100.0, 19, 100, 2, 19.0},   {11.9, 100, 119, 2, 10.0},
      {1.05, 0.5, 1, 2, 0.53},      {0.7, 0.75, 1, 2, 0.53},     {2.5, 1, 1, 0, 3},
      {10, 1, 3, 2, 3.33},          {20, 1, 3, 2, 6.67},         {-20, 1, 3, 2, -6.67},
      {1, 1, 0, 2, 0},              {0, 5, 1, 2, 0},             {1234567.89, 3, 1, 2, 3703703.67},
      {4.2, 0.125, 1, 2, 0.53},     {0.1, 0.1, 1, 2, 0.01},      {0.015, 1, 1, 2, 0.02},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_muldiv(c.a, c.b, c.c, c.dec), c.out) << c.a << " x " << c.b << " / " << c.c;
  }
  // round_muldiv returns 0.0 whenever the rounded quotient is zero, so the sign of -0.001 is
  // dropped.
  EXPECT_FALSE(std::signbit(round_muldiv(-0.001, 1, 1, 2)));
  // Operands beyond the exact range still give the rounded binary result.
  EXPECT_EQ(round_muldiv(1e30, 2, 1, 2), 2e30);
  EXPECT_EQ(round_muldiv(1.5e-30, 1, 1, 2), 0.0);
}

TEST(NumToText, WidthDecimalsAndOverflow) {
  EXPECT_EQ(num_to_text(5, 10, 2), "      5.00");
  EXPECT_EQ(num_to_text(12, 7, 0), "     12");
  EXPECT_EQ(num_to_text(-3.456, 8, 2), "   -3.46");
  EXPECT_EQ(num_to_text(2.675, 6, 2), "  2.68");
  EXPECT_EQ(num_to_text(123456, 5, 0), "*****");
  EXPECT_EQ(num_to_text(99.995, 5, 2), "*****");  // rounds to 100.00, six characters
  // The digits round to all zeros, so no minus sign is written.
  EXPECT_EQ(num_to_text(-0.001, 5, 2), " 0.00");
  EXPECT_EQ(num_to_trimmed(5, 2), "5.00");
  EXPECT_EQ(num_to_trimmed(-12, 0), "-12");
  EXPECT_EQ(num_to_plain(19.0), "19");
  EXPECT_EQ(num_to_plain(0.1), "0.1");
  EXPECT_EQ(num_to_plain(-2.675), "-2.675");
  EXPECT_EQ(num_to_plain(1e20), "100000000000000000000");
  EXPECT_EQ(num_to_plain(1.5e-7), "0.00000015");
}

TEST(TextToNum, ReadsLikeTheSystem) {
  EXPECT_EQ(text_to_num("12abc"), 12);
  EXPECT_EQ(text_to_num("  -3.5x"), -3.5);
  EXPECT_EQ(text_to_num("1.2.3"), 1.2);
  EXPECT_EQ(text_to_num("abc"), 0);
  EXPECT_EQ(text_to_num(""), 0);
  EXPECT_EQ(text_to_num("+7"), 7);
  EXPECT_EQ(text_to_num(".5"), 0.5);
  EXPECT_EQ(safe_div(1, 0), 0);
  EXPECT_EQ(safe_div(1, 4), 0.25);
}

// -2^63 itself converts and +2^63 does not. NaN and both infinities fail.
TEST(FitsInt64, OnlyNumbersWhoseConversionIsDefined) {
  struct Case {
    double value;
    bool fits;
  } cases[] = {
      {0, true},
      {-12.75, true},
      {9223372036854774784.0, true},  // the largest double below 2^63
      {9223372036854775808.0, false},  // 2^63
      {-9223372036854775808.0, true},
      {-9223372036854777856.0, false},  // the next double below -2^63
      {1e20, false},
      {-1e300, false},
      {HUGE_VAL, false},
      {-HUGE_VAL, false},
      {std::nan(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(fits_int64(c.value), c.fits) << c.value;
}

}  // namespace
}  // namespace xbase
