// Line pricing through each branch of the chain, on a generated installation with rows of the tests' own
// articles and customers added.
#include "register/pricing/line_pricing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/pricing/totals.h"
#include "register/pricing/vat.h"
#include "register/state/context.h"
#include "register/testing/demo_register.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/demo_rows.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using xbase::Date;
using xbase::Value;

const char* const kMargin = " Achtung EK-Preis gr\x94\xe1" "er VK-Preis !!! ";

// The tests' own articles (ids above the demo's) and customers.
constexpr int64_t kX = 20001;   // list 10.00 / 9.00 / 0, purchase 4.00, group 3, full rate
constexpr int64_t kY = 20002;   // list 8.50, no level prices, purchase 6.00, reduced rate
constexpr int64_t kZero = 20003;  // no price at all
constexpr int64_t kDear = 20004;  // purchase 12.00 above its list price 10.00
constexpr int64_t kC = 700001, kP = 700002, kG = 700003;  // customer, its price group, that group's group
constexpr int64_t kD = 700010;  // customer with group rules
constexpr int64_t kE = 700020;  // customer with a default discount of 5 %

class PricingTest : public ::testing::Test {
 public:
  void SetUp() override {
    ui_.otherwise = 1;
    ui_.alerts.clear();
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.replace = true, .ui = &ui_, .context_paths = false, .check_tables = false}, &folder_));
    ST_DAT(Date::today());
    article(kX, 10.00, 9.00, 0, 4.00, 1, "003-Papier & Bl\x94" "cke");
    article(kY, 8.50, 0, 0, 6.00, 2, "009-Lebensmittel");
    article(kZero, 0, 0, 0, 0, 1, "003-Papier");
    article(kDear, 10.00, 0, 0, 12.00, 1, "003-Papier");
    customer(kC, "", 0);
    customer(kP, "", 0);
    customer(kG, "", 0);
    customer(kD, "", 0);
    customer(kE, "K01", 5);
    add("GR1000", {{"GR04", Value(kC)}, {"GR05", Value(kP)}});
    add("GR1000", {{"GR04", Value(kP)}, {"GR05", Value(kG)}});
  }
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }

  void add(const std::string& table, const tools::FieldValues& values) {
    ASSERT_NE(tools::append_demo_row(folder_, table, values), 0u) << table;
  }
  void article(int64_t id, double vk1, double vk2, double vk3, double ek, int vat, const char* group) {
    add("LA1000", {{"LA04", Value(id)}, {"LA05", Value("t" + std::to_string(id))}, {"LA06", Value("Testartikel")},
                   {"LA09", Value(group)}, {"LA20", Value(int64_t{1})}, {"LA22", Value(ek)}, {"LA23", Value(ek + 1)},
                   {"LA24", Value(ek + 2)}, {"LA25", Value(int64_t{1})}, {"LA26", Value(int64_t{vat})},
                   {"LA33", Value(vk1)}, {"LA36", Value(vk2)}, {"LA39", Value(vk3)}});
  }
  void customer(int64_t number, const char* cost_centre, double discount) {
    add("KS1000", {{"KS04", Value(number)}, {"KS05", Value(cost_centre)}, {"KS07", Value("Kunde")},
                   {"KS28", Value(discount)}});
  }
  void price(int64_t customer, int64_t article, double kp07, double kp10, Date from = {}, Date to = {}) {
    add("KP1000", {{"KP04", Value(customer)}, {"KP05", Value(article)}, {"KP07", Value(kp07)}, {"KP10", Value(kp10)},
                   {"KP11", Value(from)}, {"KP12", Value(to)}});
  }
  void group_rule(int64_t customer, const char* group, double percent) {
    add("KW1000", {{"KW04", Value(customer)}, {"KW05", Value(group)}, {"KW06", Value(percent)}});
  }
  // Tiers as (threshold, price) pairs from the first on.
  void tiers(int64_t customer, int64_t article, std::vector<std::pair<double, double>> t) {
    static const char* kQty[] = {"SP05", "SP07", "SP09", "SP11", "SP13", "SP15"};
    static const char* kPrice[] = {"SP06", "SP08", "SP10", "SP12", "SP14", "SP16"};
    tools::FieldValues v = {{"SP04", Value(customer)}, {"SP17", Value(article)}};
    for (size_t i = 0; i < t.size(); ++i) {
      v.push_back({kQty[i], Value(t[i].first)});
      v.push_back({kPrice[i], Value(t[i].second)});
    }
    add("SP1000", v);
  }

  static PosZeile line(int64_t article, double quantity, int64_t vat = 1) {
    PosZeile z;
    z.article = article;
    z.quantity = quantity;
    z.price_unit = 1;
    z.vat_group = vat;
    return z;
  }
  // Prices one line for a customer; the priced line.
  PosZeile priced(PosZeile z, int64_t customer = 9999999) {
    ctx().receipt.APOS = {z};
    ctx().receipt.NPOSKUN = customer;
    EXPECT_TRUE(BONPREIS(1));
    return ctx().receipt.APOS[0];
  }
  double unit(int64_t article, int64_t customer = 9999999, double quantity = 1, int64_t vat = 1) {
    return priced(line(article, quantity, vat), customer).unit_price;
  }

  testing_support::TempDir dir_;
  std::string folder_;
  testing_support::ScriptedUi ui_;
  const Date today_ = Date::today();
};

TEST_F(PricingTest, PriceLevels) {
  struct Case {
    int64_t level, article;
    double gross;
  } cases[] = {{1, kX, 11.90}, {2, kX, 10.71}, {3, kX, 11.90}, {2, kY, 9.10}, {3, kY, 9.10}};
  for (const Case& c : cases) {
    ctx().settings.NVKAUS = c.level;
    EXPECT_DOUBLE_EQ(unit(c.article, 9999999, 1, c.article == kY ? 2 : 1), c.gross) << c.level << " " << c.article;
  }
}

TEST_F(PricingTest, CustomerPricesAlongTheChainWithValidity) {
  struct Case {
    const char* what;
    std::function<void(PricingTest&)> rows;
    double gross;
  } cases[] = {
      {"own row", [](PricingTest& t) { t.price(kC, kX, 7.00, 0); }, 8.33},
      {"own row above the list price", [](PricingTest& t) { t.price(kC, kX, 12.00, 0); }, 14.28},
      {"all customers wins over the own row",
       [](PricingTest& t) {
         t.price(-1, kX, 8.00, 0);
         t.price(kC, kX, 7.00, 0);
       },
       9.52},
      {"all customers with purchase price only lets the own row decide",
       [](PricingTest& t) {
         t.price(-1, kX, 0, 3.00);
         t.price(kC, kX, 7.00, 0);
       },
       8.33},
      {"parent row", [](PricingTest& t) { t.price(kP, kX, 6.00, 0); }, 7.14},
      {"the parent's parent", [](PricingTest& t) { t.price(kG, kX, 5.00, 0); }, 5.95},
      {"valid until yesterday is ignored", [](PricingTest& t) { t.price(kC, kX, 7.00, 0, {}, t.today_ - 1); }, 11.90},
      {"valid until today counts", [](PricingTest& t) { t.price(kC, kX, 7.00, 0, t.today_ - 5, t.today_); }, 8.33},
      {"valid from today counts", [](PricingTest& t) { t.price(kC, kX, 7.00, 0, t.today_); }, 8.33},
      {"valid from tomorrow is ignored, the parent decides",
       [](PricingTest& t) {
         t.price(kC, kX, 7.00, 0, t.today_ + 1);
         t.price(kP, kX, 6.00, 0);
       },
       7.14},
  };
  for (const Case& c : cases) {
    SetUp();
    c.rows(*this);
    EXPECT_DOUBLE_EQ(unit(kX, kC), c.gross) << c.what;
    EXPECT_TRUE(ui_.alerts.empty()) << c.what;
    TearDown();
  }
}

TEST_F(PricingTest, APurchasePriceFromTheCustomerRowsRaisesTheMarginWarning) {
  price(-1, kX, 0, 20.00);  // purchase 20.00 for everybody, sales price from the list
  PosZeile z = priced(line(kX, 2), kC);
  EXPECT_DOUBLE_EQ(z.unit_price, 11.90);
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{kMargin});
}

TEST_F(PricingTest, GroupSurchargesAndDiscounts) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, double>> rules;
    double gross;
  } cases[] = {
      {"all groups -3 %, then the article's group +10 % on the purchase price",
       {{"000-Alle", -3}, {"003-Papier", 10}}, 5.24},
      {"all groups -3 % off the list price", {{"000-Alle", -3}}, 11.54},
      {"a surcharge above the list price is ignored", {{"003-Papier", 200}}, 11.90},
      {"0 % leaves the list price", {{"003-Papier", 0}}, 11.90},
      {"a rule of another group does not apply", {{"005-Elektronik", -50}}, 11.90},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const auto& [group, percent] : c.rules) group_rule(kD, group, percent);
    EXPECT_DOUBLE_EQ(unit(kX, kD), c.gross) << c.what;
    TearDown();
  }
  // The first member of the chain with an applying rule ends the search: the parent's rule counts only
  // when the customer has none.
  SetUp();
  group_rule(kP, "000-Alle", -10);
  EXPECT_DOUBLE_EQ(unit(kX, kC), 10.71);
  group_rule(kC, "000-Alle", -20);
  EXPECT_DOUBLE_EQ(unit(kX, kC), 9.52);
  // A customer price wins over a group price, even above it.
  price(kC, kX, 9.50, 0);
  EXPECT_DOUBLE_EQ(unit(kX, kC), 11.31);
}

TEST_F(PricingTest, QuantityTiers) {
  tiers(-1, kY, {{5, 8.00}, {10, 9.00}});  // list price 8.50
  tiers(-1, kX, {{1, 5.00}});
  struct Case {
    int64_t article;
    double quantity, net;
  } cases[] = {
      {kY, 12, 8.00},  // tier 2 is not below the list price, tier 1 is
      {kY, 5, 8.00}, {kY, 4, 8.50}, {kY, -12, 8.50},
      {kX, 1, 10.00},  // a quantity of 1 never gets a quantity price
      {kX, 1.5, 5.00},
  };
  for (const Case& c : cases) {
    int64_t vat = c.article == kY ? 2 : 1;
    EXPECT_DOUBLE_EQ(unit(c.article, kC, c.quantity, vat), POSBRUTTO(c.net, vat)) << c.article << " x " << c.quantity;
  }
  // A quantity price undercuts a customer price.
  price(kC, kY, 8.20, 0);
  EXPECT_DOUBLE_EQ(unit(kY, kC, 6, 2), POSBRUTTO(8.00, 2));
  EXPECT_DOUBLE_EQ(unit(kY, kC, 2, 2), POSBRUTTO(8.20, 2));
}

TEST_F(PricingTest, QuantityKeysOfPriceLevelAndCustomerZero) {
  tiers(0, kX, {{2, 7.00}});
  tiers(9000002, kY, {{2, 6.50}});
  struct Case {
    int64_t level;
    const char* stall;
    int64_t article;
    double net;
  } cases[] = {
      {1, "N", kX, 7.00},   // level 1 always tries customer 0
      {2, "N", kX, 9.00},   // level 2 tries the level customer instead
      {2, "J", kX, 7.00},   // unless STALL adds customer 0
      {2, "N", kY, 6.50},
      {1, "N", kY, 8.50},
  };
  for (const Case& c : cases) {
    ctx().settings.NVKAUS = c.level;
    ctx().settings.CSTALL = c.stall;
    int64_t vat = c.article == kY ? 2 : 1;
    EXPECT_DOUBLE_EQ(unit(c.article, kD, 3, vat), POSBRUTTO(c.net, vat)) << c.level << c.stall << c.article;
  }
}

TEST_F(PricingTest, SerialItemPrices) {
  add("LS1000", {{"LS04", Value(kX)}, {"LS06", Value("SN-TEST-1")}, {"LS12", Value(7.00)}, {"LS16", Value(20.00)}});
  add("LS1000", {{"LS04", Value(kX)}, {"LS06", Value("SN-TEST-2")}, {"LS12", Value(0.0)}, {"LS16", Value(0.0)}});
  PosZeile z = line(kX, 1);
  z.serial = "SN-TEST-1 ";
  EXPECT_DOUBLE_EQ(priced(z).unit_price, 23.80);
  z.serial = "SN-TEST-2";
  EXPECT_DOUBLE_EQ(priced(z).unit_price, 11.90);
  EXPECT_TRUE(ui_.alerts.empty());
}

TEST_F(PricingTest, DefaultDiscountAndTheCustomerSwitch) {
  ctx().receipt.NPOSKUN = kE;
  PosZeile typed = line(kX, 2);
  typed.discount_pct = 10;
  PosZeile kept = line(kY, 1, 2);
  kept.unit_price = 7.00;
  kept.line_total = 7.00;
  ctx().receipt.APOS = {line(kX, 1), typed, kept};
  EXPECT_TRUE(BONPREIS(0));
  const auto& a = ctx().receipt.APOS;
  EXPECT_DOUBLE_EQ(a[0].discount_pct, 5);
  EXPECT_DOUBLE_EQ(a[0].discount_amt, 0.60);
  EXPECT_DOUBLE_EQ(a[0].line_total, 11.30);
  EXPECT_DOUBLE_EQ(a[1].discount_pct, 10);
  EXPECT_DOUBLE_EQ(a[1].line_total, 21.42);
  EXPECT_DOUBLE_EQ(a[2].unit_price, 7.00);
  EXPECT_DOUBLE_EQ(a[2].discount_pct, 0);
  EXPECT_DOUBLE_EQ(a[2].line_total, 7.00);
  EXPECT_TRUE(ui_.alerts.empty());

  // The switch to another customer: every unit price moves into the line-total slot and is priced anew.
  price(kC, kX, 7.00, 0);
  for (auto& z : ctx().receipt.APOS) {
    z.line_total = z.unit_price;
    z.unit_price = 0;
  }
  ctx().receipt.NPOSKUN = kC;
  EXPECT_TRUE(BONPREIS(0));
  EXPECT_DOUBLE_EQ(a[0].unit_price, 8.33);
  EXPECT_DOUBLE_EQ(a[0].discount_pct, 5) << "a discount once given stays";
  EXPECT_DOUBLE_EQ(a[1].line_total, 14.99);  // 16.66 less 10 %
  EXPECT_DOUBLE_EQ(a[2].unit_price, 9.10);
}

TEST_F(PricingTest, FallbackPriceForLinesThatCannotBePriced) {
  // An article without a price keeps the previous unit price carried in the line-total slot.
  PosZeile z = line(kZero, 2);
  z.line_total = 5.55;
  z = priced(z, 9999999);
  EXPECT_DOUBLE_EQ(z.unit_price, 5.55);
  EXPECT_DOUBLE_EQ(z.line_total, 11.10);
  // So does a line whose article is gone, and a line priced while a table cannot be opened: never unit
  // price 0 with the old unit price as its total.
  z = line(99999, 3);
  z.line_total = 2.00;
  z.discount_pct = 50;
  z = priced(z);
  EXPECT_DOUBLE_EQ(z.unit_price, 2.00);
  EXPECT_DOUBLE_EQ(z.line_total, 3.00);
  fs::rename(tools::demo_table_path(folder_, "KW1000"), dir_.file("KW1000.DBF"));
  z = line(kX, 1);
  z.line_total = 4.00;
  z = priced(z);
  EXPECT_DOUBLE_EQ(z.unit_price, 4.00);
  EXPECT_DOUBLE_EQ(z.line_total, 4.00);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "Fehler bei \x94" "ffnen Datei KW1000 !");
  // Without a fallback the line stays unpriced.
  z = priced(line(kX, 1));
  EXPECT_EQ(z.unit_price, 0);
  EXPECT_EQ(z.line_total, 0);
}

TEST_F(PricingTest, MarginWarningOncePerLine) {
  PosZeile kept = line(kDear, 1);
  kept.unit_price = 20.00;  // not repriced, but its purchase price 12.00 is below: no warning
  PosZeile low = line(kDear, 1);
  low.unit_price = 5.00;    // not repriced, purchase price above: warning
  ctx().receipt.APOS = {line(kDear, 2), kept, low, line(kDear, -1)};
  EXPECT_TRUE(BONPREIS(0));
  EXPECT_DOUBLE_EQ(ctx().receipt.APOS[0].unit_price, 11.90);
  EXPECT_DOUBLE_EQ(ctx().receipt.APOS[2].unit_price, 5.00);
  EXPECT_EQ(ui_.alerts.size(), 2u);  // lines 1 and 3; a return never warns
}

TEST_F(PricingTest, ReceiptMarginCheck) {
  // Purchase value gross 12.00 x 1.19 = 14.28 against sales 11.90.
  ctx().receipt.APOS = {line(kDear, 1)};
  ctx().receipt.APOS[0].unit_price = 11.90;
  EXPECT_TRUE(BONEKTEST());
  EXPECT_EQ(ui_.alerts.size(), 1u);
  ui_.alerts.clear();
  // An out-of-date all-customers row hides the customer's own purchase price.
  price(-1, kDear, 0, 1.00, {}, today_ - 1);
  price(kC, kDear, 0, 1.00);
  ctx().receipt.NPOSKUN = kC;
  EXPECT_TRUE(BONEKTEST());
  EXPECT_EQ(ui_.alerts.size(), 1u);
  ui_.alerts.clear();
  // A valid one lowers it below the sales value.
  SetUp();
  price(-1, kDear, 0, 1.00);
  ctx().receipt.APOS = {line(kDear, 2), line(0, 0)};
  ctx().receipt.APOS[0].unit_price = 11.90;
  EXPECT_TRUE(BONEKTEST());
  EXPECT_TRUE(ui_.alerts.empty());
}

TEST_F(PricingTest, CustomerLookups) {
  EXPECT_EQ(KSKPID(kC), kP);
  EXPECT_EQ(KSKPID(kP), kG);
  EXPECT_EQ(KSKPID(kG), kG);
  EXPECT_EQ(KUNRABATT(kE), 5);
  EXPECT_EQ(KUNRABATT(123), 0);
  EXPECT_TRUE(IFKSKST(kE));
  EXPECT_FALSE(IFKSKST(kC));
  EXPECT_FALSE(IFKSKST(123));
  EXPECT_FALSE(IFKSKST(9000001)) << "pseudo-customers have no cost centre";
  fs::remove(tools::demo_table_path(folder_, "GR1000"));
  EXPECT_EQ(KSKPID(kC), kC);
}

}  // namespace
}  // namespace reg
