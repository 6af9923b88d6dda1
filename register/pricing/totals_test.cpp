// The money arithmetic: rounding modes, gross and net, the line discount step and the receipt totals.
#include "register/pricing/totals.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/console/console.h"
#include "register/pricing/vat.h"
#include "register/state/context.h"

namespace reg {
namespace {

class TotalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context();
    ST_DAT(xbase::Date::from_ymd(2024, 6, 1));
    ctx().settings.NRUNDEN = 0;
  }
  static PosZeile line(double unit, double quantity, int64_t vat, double pct = 0, double price_unit = 1) {
    PosZeile z;
    z.article = 10001;
    z.unit_price = unit;
    z.quantity = quantity;
    z.price_unit = price_unit;
    z.vat_group = vat;
    z.discount_pct = pct;
    line_discount(z);
    return z;
  }
  static void receipt(std::vector<PosZeile> lines, double voucher = 0) {
    ctx().receipt.APOS = std::move(lines);
    ctx().receipt.AGUT = {0, voucher, 0, 0};
    POSBETRAG(false);
  }
};

TEST_F(TotalsTest, GrossWithEveryRoundingMode) {
  struct Case {
    int64_t mode;
    double net;
    int64_t vat;
    double gross;
  } cases[] = {
      {0, 10, 1, 11.90},        {0, 10, 2, 10.70},         {0, 10.004, 0, 10.00},     {0, 10.005, 3, 10.01},
      {1, 0.01, 0, 0.05},       {1, 12.41, 0, 12.45},      {1, 12.46, 0, 12.49},      {1, 12.40, 0, 12.40},
      {1, -12.43, 0, -12.41},   {1, 10.43, 1, 12.45},      {1, 10.42, 1, 12.40},      {1, 12.45, 0, 12.45},
      {2, 12.43, 0, 12.45},     {2, 12.47, 0, 12.50},      {2, 9.96, 0, 10.00},       {2, 12.40, 0, 12.40},
      {9, 12.49, 0, 12.48},     {9, 0.09, 0, 0.08},        {9, 12.40, 0, 12.40},      {9, 12.48, 0, 12.48},
      {5, 12.41, 0, 12.41},     {1, 9999999.91, 0, 9999999.95}, {1, 10000000.01, 0, 10000000.01},
      {1, -1000000.01, 0, -1000000.01}, {2, -999999.99, 0, -999999.99 + 0.01},
  };
  for (const Case& c : cases) {
    ctx().settings.NRUNDEN = c.mode;
    EXPECT_DOUBLE_EQ(POSBRUTTO(c.net, c.vat), c.gross) << "mode " << c.mode << " net " << c.net << " vat " << c.vat;
  }
}

TEST_F(TotalsTest, NetAndVatFollowTheRatesOfTheDay) {
  EXPECT_DOUBLE_EQ(POSNETTO(11.90, 1), 10.00);
  EXPECT_DOUBLE_EQ(POSNETTO(10.70, 2), 10.00);
  EXPECT_DOUBLE_EQ(POSNETTO(5.005, 0), 5.01);
  EXPECT_DOUBLE_EQ(POSNETTO(1.00, 1), 0.84);
  EXPECT_DOUBLE_EQ(POSMWST(10, 1), 1.90);
  EXPECT_DOUBLE_EQ(POSMWST(10, 2), 0.70);
  EXPECT_DOUBLE_EQ(POSMWST(10, 7), 0);
  EXPECT_DOUBLE_EQ(POSMWST(0.05, 1), 0.01);
  ST_DAT(xbase::Date::from_ymd(2020, 7, 1));
  EXPECT_DOUBLE_EQ(POSNETTO(11.60, 1), 10.00);
  EXPECT_DOUBLE_EQ(POSNETTO(10.50, 2), 10.00);
  EXPECT_DOUBLE_EQ(POSBRUTTO(10, 1), 11.60);
  EXPECT_DOUBLE_EQ(POSMWST(10, 2), 0.50);
}

TEST_F(TotalsTest, LineDiscountStep) {
  struct Case {
    double unit, quantity, price_unit, pct;
    double total, amount, pct_after;
  } cases[] = {
      {2.50, 3, 1, 0, 7.50, 0, 0},
      {2.50, -3, 1, 10, 6.75, 0.75, 10},     // a return keeps an unsigned total and discount
      {1.99, 1, 1, -5, 1.99, 0, 0},          // a negative percent is cleared
      {10.00, 1, 1, 150, 0, 10.00, 100},     // more than 100 % counts as 100 %
      {10.00, 2, 1, 100, 0, 20.00, 100},
      {0.333, 7, 100, 0, 0.02, 0, 0},        // price per hundred
      {1.005, 1, 1, 0, 1.01, 0, 0},          // halves away from zero
      {0.35, 1.5, 1, 0, 0.53, 0, 0},         // 0.525 exactly, although the binary product lies below the half
      {0.35, -1.5, 1, 0, 0.53, 0, 0},
      {0.35, 1.5, 1, 10, 0.48, 0.05, 10},
      {9.99, 3, 0, 10, 0, 0, 10},            // a price unit of 0 counts as 0
      {3.33, 1, 1, 33.33, 2.22, 1.11, 33.33},
  };
  for (const Case& c : cases) {
    PosZeile z = line(c.unit, c.quantity, 1, c.pct, c.price_unit);
    EXPECT_DOUBLE_EQ(z.line_total, c.total) << c.unit << " x " << c.quantity << " " << c.pct << "%";
    EXPECT_DOUBLE_EQ(z.discount_amt, c.amount) << c.unit << " x " << c.quantity << " " << c.pct << "%";
    EXPECT_DOUBLE_EQ(z.discount_pct, c.pct_after) << c.unit << " x " << c.quantity << " " << c.pct << "%";
  }
  // SUMRABATT works on the cursor line only.
  ctx().receipt.APOS = {line(1, 1, 1), line(2, 1, 1)};
  ctx().receipt.APOS[1].discount_pct = 50;
  ctx().receipt.APOS[0].discount_pct = 50;
  ctx().receipt.NPOS = 2;
  SUMRABATT();
  EXPECT_DOUBLE_EQ(ctx().receipt.APOS[1].line_total, 1.00);
  EXPECT_DOUBLE_EQ(ctx().receipt.APOS[0].line_total, 1.00);
}

// A quantity in a field with fewer decimals keeps the line's sign: a return of 0.30 in an older table
// without decimals is a return of 1, never a quantity of 0 (which the readers would take for a return
// of a sale).
TEST_F(TotalsTest, StoredQuantityKeepsTheSign) {
  struct Case {
    double quantity;
    int decimals;
    double stored;
  } cases[] = {{1.5, 2, 1.5}, {-0.3, 2, -0.3}, {0.125, 2, 0.13}, {1.5, 0, 2}, {0.4, 0, 1}, {-0.3, 0, -1},
               {-2.5, 0, -3}, {0, 0, 0}, {0.001, 2, 0.01}, {-0.004, 2, -0.01}};
  for (const Case& c : cases) EXPECT_EQ(stored_quantity(c.quantity, c.decimals), c.stored) << c.quantity << " " << c.decimals;
}

TEST_F(TotalsTest, ShareVatGivesTheLinesTheReceiptsVat) {
  struct Case {
    std::vector<double> totals;
    int64_t group;
    double vat;
    std::vector<double> shares;
  } cases[] = {
      {{4.99, 5.00}, 1, 1.60, {0.80, 0.80}},
      {{0.01, 0.01, 0.01}, 1, 0.00, {0.00, 0.00, 0.00}},
      {{3.33, 3.33, 3.34}, 1, 1.60, {0.53, 0.53, 0.54}},          // 10.00 booked 1.60: the largest line takes the cent
      {{10.00, -10.00}, 1, 0.00, {1.60, -1.60}},                 // a sale and its return
      {{1.07, 2.14}, 2, 0.21, {0.07, 0.14}},
      {{5.00, 2.50}, 0, 0.00, {0.00, 0.00}},
      {{}, 1, 0.00, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(share_vat(c.totals, c.group, c.vat), c.shares) << c.vat;
}

// However the receipt's VAT differs from the sum of its lines' own VAT, the shares add up to it and each
// line's VAT has the sign of its gross and is never more than it: ten lines of 0.05 booked 0.08 (each line's
// own 0.01 makes 0.10) give no line a negative VAT.
TEST_F(TotalsTest, ShareVatKeepsEveryLinesVatWithinItsGross) {
  struct Case {
    std::vector<double> totals;
    int64_t group;
    double vat;
  } cases[] = {
      {std::vector<double>(10, 0.05), 1, 0.08},
      {std::vector<double>(10, -0.05), 1, -0.08},
      {{0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05, -0.05}, 1, 0.07},
      {{10.00, -3.00}, 1, 1.12},
      {{0.02, 0.02, 0.02, 100.00}, 1, 15.97},
      {{0.10, 0.10}, 1, 0.06},  // more than the lines' own VAT: within their gross all the same
      {{0.03, 0.03, 0.03}, 2, 0.00},
  };
  for (const Case& c : cases) {
    const std::vector<double> shares = share_vat(c.totals, c.group, c.vat);
    ASSERT_EQ(shares.size(), c.totals.size());
    int64_t sum = 0;
    for (size_t i = 0; i < shares.size(); ++i) {
      const int64_t vat = std::llround(shares[i] * 100), gross = std::llround(c.totals[i] * 100);
      sum += vat;
      EXPECT_TRUE(gross >= 0 ? vat >= 0 && vat <= gross : vat <= 0 && vat >= gross)
          << "line " << i << " gross " << c.totals[i] << " vat " << shares[i] << " of " << c.vat;
    }
    EXPECT_EQ(sum, std::llround(c.vat * 100)) << c.vat;
  }
}

TEST_F(TotalsTest, OneFullRateLine) {
  receipt({line(11.90, 1, 1)});
  const auto& a = ctx().receipt.ASUM;
  std::vector<double> expected = {10.00, 0, 10.00, 1.90, 0, 11.90, 11.90, 0, 0};
  ASSERT_EQ(a.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(a[i], expected[i], 1e-9) << "ASUM " << i + 1;
}

TEST_F(TotalsTest, TotalsPerVatGroupWithDiscountAndVoucher) {
  receipt({line(11.90, 1, 1), line(10.70, 1, 2, 10), line(2.50, 2, 0), line(5.00, -2, 1, 10)}, 3.00);
  // Full rate: 11.90 - 9.00 (return 10.00 less 10 %) = 2.90 after, 1.90 before discount.
  // Reduced: 10.70 less 1.07 = 9.63. None: 5.00.
  std::vector<double> expected = {
      1.60 + 10.00 + 5.00,              // net before discount: POSNETTO(1.90) + POSNETTO(10.70) + 5.00
      (11.90 + 10.70 + 5.00 - 10.00) - (2.90 + 9.63 + 5.00),  // discount, gross
      2.44 + 9.00 + 5.00,               // net after discount
      0.46,                             // 2.90 - 2.44
      0.63,                             // 9.63 - 9.00
      2.90 + 9.63 + 5.00 - 3.00,        // to pay
      2.90, 9.63, 5.00};
  const auto& a = ctx().receipt.ASUM;
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(a[i], expected[i], 1e-9) << "ASUM " << i + 1;
}

TEST_F(TotalsTest, AGroupThatNetsToZeroContributesNothing) {
  // 0.10 + 0.20 - 0.30 is not 0 in binary floating point; the group must still count as zero.
  receipt({line(0.10, 1, 1), line(0.20, 1, 1), line(0.30, -1, 1), line(1.07, 1, 2)});
  const auto& a = ctx().receipt.ASUM;
  EXPECT_EQ(a[6], 0.0);
  EXPECT_EQ(a[3], 0.0);
  EXPECT_NEAR(a[0], 1.00, 1e-9);
  EXPECT_NEAR(a[2], 1.00, 1e-9);
  EXPECT_NEAR(a[5], 1.07, 1e-9);
  EXPECT_NEAR(a[1], 0, 1e-9);
  // A sale and its return of the same amount.
  receipt({line(4.99, 3, 2), line(4.99, -3, 2)});
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(ctx().receipt.ASUM[i], 0.0) << "ASUM " << i + 1;
}

TEST_F(TotalsTest, FullDiscountReturnsAndLargeVouchers) {
  receipt({line(11.90, 1, 1, 100)});
  EXPECT_NEAR(ctx().receipt.ASUM[1], 11.90, 1e-9);
  EXPECT_EQ(ctx().receipt.ASUM[0], 0);
  EXPECT_EQ(ctx().receipt.ASUM[6], 0);
  receipt({line(5.00, -2, 1, 10)});
  EXPECT_NEAR(ctx().receipt.ASUM[5], -9.00, 1e-9);
  EXPECT_NEAR(ctx().receipt.ASUM[6], -9.00, 1e-9);
  EXPECT_NEAR(ctx().receipt.ASUM[3], -1.44, 1e-9);  // -9.00 - POSNETTO(-9.00) = -9.00 + 7.56
  receipt({line(11.90, 1, 1)}, 20.00);
  EXPECT_NEAR(ctx().receipt.ASUM[5], -8.10, 1e-9);
  receipt({PosZeile{}});
  for (double v : ctx().receipt.ASUM) EXPECT_EQ(v, 0.0);
}

TEST_F(TotalsTest, ThePanelShowsTheTotals) {
  console::start_headless();
  ctx().receipt.APOS = {line(11.90, 1, 1), line(10.70, 1, 2, 10)};
  ctx().receipt.AGUT = {0, 1.5, 0, 0};
  EXPECT_TRUE(POSBETRAG(true));
  const auto& s = console::con().screen();
  EXPECT_EQ(s.text(16, 69, 10), "     20.00");
  EXPECT_EQ(s.text(17, 69, 10), "     19.00");
  EXPECT_EQ(s.text(18, 70, 9), "     1.90");
  EXPECT_EQ(s.text(19, 70, 9), "     0.63");
  EXPECT_EQ(s.text(20, 71, 8), "    1.50");
  EXPECT_EQ(s.text(21, 69, 10), "      1.07");
  EXPECT_EQ(s.text(23, 69, 10), "     20.03");
}

}  // namespace
}  // namespace reg
