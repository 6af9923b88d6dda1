// Stored orders and reloaded receipts on a generated installation: order numbers per register, an order
// stored whole or not at all, the reload priced afresh and booked, a booked receipt reloaded by number and
// cancelled, the VAT rates of a reloaded receipt, the register field of shared installations, the upload.
#include "register/sales/orders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/backoffice/sync.h"
#include "register/booking/booking.h"
#include "register/pricing/totals.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/demo_install.h"

namespace reg {
namespace {

using xbase::Value;

class OrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.otherwise = 1;
    ASSERT_TRUE(testing_support::open_demo_register(dir_, {.articles = 40, .ui = &ui_, .kasse = 1}, &folder_, &headless_));
    ctx().settings.CPORT = dir_.file("no-printer");
    ReceiptState& r = ctx().receipt;
    r.CPOSTYP = "999-Bar";
    r.CPOSLAG = "001-Laden";
    r.NPOSKUN = 9999999;
    r.APOS.clear();
  }
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
    set_datsend_sender({});
  }
  std::unique_ptr<dbf::Table> open(const std::string& name, const std::string& index = {}) {
    std::unique_ptr<dbf::Table> t;
    std::string path = name.rfind("KT", 0) == 0 ? folder_ + "/DATEN/" + name + ".DBF"
                                                 : tools::demo_table_path(folder_, name);
    EXPECT_TRUE(dbf::Table::open(path, false, t).ok()) << name;
    if (!index.empty()) {
      std::string ip = index.rfind("KT", 0) == 0 ? folder_ + "/INDEX/" + index + ".NTX"
                                                  : tools::demo_index_path(folder_, index);
      EXPECT_TRUE(t->add_index(ip).ok()) << index;
      t->set_order(1);
    }
    return t;
  }
  int64_t article(int n) { return tools::kFirstArticleId + n; }
  void add(int64_t id, double qty, double unit, double total) {
    PosZeile p;
    p.article = id;
    p.text = "Artikel";
    p.quantity = qty;
    p.price_unit = 1;
    p.unit_price = unit;
    p.line_total = total;
    p.vat_group = 1;
    ctx().receipt.APOS.push_back(p);
  }
  // The rows of the order: (article, quantity).
  std::vector<std::pair<int64_t, double>> order_rows(int64_t n) {
    std::vector<std::pair<int64_t, double>> out;
    auto t = open("KT6000", "KT6001");
    if (t->seek(Value(n), dbf::SeekMode::kExact).ok() && t->found()) {
      for (; !t->eof() && t->get("KT00").as_integer() == n; t->skip(1)) {
        out.emplace_back(t->get("KT02").as_integer(), t->get("KT03").as_number());
      }
    }
    return out;
  }
  double stock_total(int64_t id) {
    auto la = open("LA1000", "LA1004");
    EXPECT_TRUE(la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found());
    return la->get("LA16").as_number();
  }
  // Stock keeping on for the article, with a total of 100.
  void keep_stock(int64_t id) {
    auto la = open("LA1000", "LA1004");
    ASSERT_TRUE(la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found());
    ASSERT_TRUE(la->lock_record());
    la->put("LA16", Value(100.0));
    la->put("LA43", Value(int64_t{0}));
    ASSERT_TRUE(la->commit().ok());
  }
  bool book() {
    POSBETRAG(false);
    return POSBUCH() && BONSAVE(true);
  }
  void type_number(int64_t n) {
    headless_->push_text(std::to_string(n));
    headless_->push_key(console::kEnter);
  }

  console::Headless* headless_ = nullptr;
  testing_support::ScriptedUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
};

// Register 3 counts down from -300000 and takes a freed number again; a stored order is all its lines,
// the alert names it and the receipt on screen is new.
TEST_F(OrdersTest, OrderNumbersPerRegisterAndReuse) {
  ctx().settings.NKASSE = 3;
  ReceiptState& r = ctx().receipt;
  add(article(1), 2, 0, 0);
  add(article(2), 1.6, 0, 0);  // a quantity with decimals keeps them
  add(article(3), -1, 0, 0);
  BON2ARC();
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Auftrag -300000 gespeichert!"});
  EXPECT_EQ(order_rows(-300000),
            (std::vector<std::pair<int64_t, double>>{{article(1), 2}, {article(2), 1.6}, {article(3), -1}}));
  ASSERT_EQ(r.APOS.size(), 1u);
  EXPECT_EQ(r.APOS[0].article, 0);
  r.APOS.clear();
  add(article(4), 1, 0, 0);
  BON2ARC();
  EXPECT_EQ(order_rows(-300001).size(), 1u);
  EXPECT_EQ(next_order_number(3), -300002);
  EXPECT_EQ(next_order_number(1), -100000);
  {
    auto t = open("KT6000", "KT6001");
    for (uint32_t i = 1; i <= t->reccount(); ++i) {
      ASSERT_TRUE(t->go_to(i).ok());
      if (t->get("KT00").as_integer() == -300000) {
        ASSERT_TRUE(t->lock_record());
        ASSERT_TRUE(t->delete_record().ok());
      }
    }
    ASSERT_TRUE(t->commit().ok());
  }
  EXPECT_EQ(next_order_number(3), -300000);
}

// A line that cannot be written: the lines already written under the number are removed, the alert says
// the order was not stored, the receipt stays on screen.
TEST_F(OrdersTest, RefusedAppendLeavesNoPartOfTheOrder) {
  ReceiptState& r = ctx().receipt;
  add(article(1), 1, 0, 0);
  add(article(2), 1, 0, 0);
  add(article(3), 1e12, 0, 0);  // too wide for the quantity field
  BON2ARC();
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Auftrag -100000 nicht gespeichert!"});
  EXPECT_TRUE(order_rows(-100000).empty());
  EXPECT_EQ(r.APOS.size(), 3u);
  EXPECT_EQ(next_order_number(1), -100000);
}

// A stored order of three lines, one article since deleted, reloads priced for the current customer and
// books under the receipt number on screen.
TEST_F(OrdersTest, StoredOrderReloadsPricedAndBooks) {
  ReceiptState& r = ctx().receipt;
  add(article(11), 2, 0, 0);
  add(article(12), 1, 0, 0);
  add(article(13), 3, 0, 0);
  BON2ARC();
  {
    auto la = open("LA1000", "LA1004");
    ASSERT_TRUE(la->seek(Value(article(12)), dbf::SeekMode::kExact).ok() && la->found());
    ASSERT_TRUE(la->lock_record());
    ASSERT_TRUE(la->delete_record().ok());
    ASSERT_TRUE(la->commit().ok());
  }
  keep_stock(article(11));
  keep_stock(article(13));
  double before1 = stock_total(article(11)), before3 = stock_total(article(13));
  r.NPOSNUM = BONIDNR(false);
  headless_->push_text("-100000");
  headless_->push_key(console::kEnter);
  EXPECT_FALSE(POSAUFTRAG());  // a negative number reloads the order
  ASSERT_EQ(r.APOS.size(), 2u);
  EXPECT_EQ(r.APOS[0].article, article(11));
  EXPECT_EQ(r.APOS[1].article, article(13));
  EXPECT_EQ(r.APOS[1].quantity, 3);
  for (const auto& p : r.APOS) EXPECT_GT(p.unit_price, 0);
  EXPECT_GT(r.ASUM[5], 0);
  EXPECT_EQ(order_rows(-100000).size(), 3u);  // the order stays stored
  ASSERT_TRUE(book());
  EXPECT_DOUBLE_EQ(stock_total(article(11)), before1 - 2);
  EXPECT_DOUBLE_EQ(stock_total(article(13)), before3 - 3);
  EXPECT_FALSE(ARC2BON(-100005));
}

// A booked receipt reloaded by number, then cancelled: the copy books negated quantities and total under
// the next number and gives the stock back. The reload sets the rates of the receipt's date; "ERROR POS"
// and "ERROR BON" leave the receipt and its rates; another register's receipt of a shared installation
// is not found.
TEST_F(OrdersTest, ReloadByNumberAndCancel) {
  ReceiptState& r = ctx().receipt;
  int64_t a = article(1), b = article(2);
  keep_stock(a);
  keep_stock(b);
  double before_a = stock_total(a), before_b = stock_total(b);
  r.NPOSNUM = BONIDNR(false);
  add(a, 2, 10.00, 18.00);  // discounted line
  add(b, -1, 5.00, 5.00);   // a return
  ASSERT_TRUE(book());
  const int64_t booked = r.NPOSNUM;
  const double total = r.ASUM[5];
  {
    auto kt2 = open("KT2000", "KT2001");
    ASSERT_TRUE(kt2->seek(Value(booked), dbf::SeekMode::kExact).ok() && kt2->found());
    ASSERT_TRUE(kt2->lock_record());
    kt2->put("KT05", Value(xbase::Date::from_ymd(2020, 8, 15)));
    ASSERT_TRUE(kt2->commit().ok());
  }
  r.APOS.clear();
  r.NPOSNUM = 0;
  type_number(booked);
  ASSERT_TRUE(POSAUFTRAG());
  EXPECT_EQ(r.NPOSNUM, booked);
  EXPECT_EQ(ctx().reg.NMWST1, 16);
  EXPECT_EQ(ctx().reg.NMWST2, 5);
  ASSERT_EQ(r.APOS.size(), 2u);
  EXPECT_EQ(r.APOS[0].quantity, 2);
  EXPECT_DOUBLE_EQ(r.APOS[0].discount_amt, 2.00);
  EXPECT_DOUBLE_EQ(r.APOS[0].discount_pct, 10);
  EXPECT_DOUBLE_EQ(r.APOS[1].discount_amt, 0);

  // Articles without serial numbers (a blank flag field) come back without the serial flag, so that F3 may
  // change their quantity.
  for (const auto& p : r.APOS) EXPECT_EQ(p.serial_flag, "") << p.text;

  ASSERT_TRUE(POSCOPY(true));
  EXPECT_EQ(ctx().reg.NMWST1, 19);
  EXPECT_EQ(r.NPOSNUM, booked + 1);
  ASSERT_EQ(r.APOS.size(), 2u);
  EXPECT_EQ(r.APOS[0].quantity, -2);
  EXPECT_EQ(r.APOS[1].quantity, 1);
  for (const auto& p : r.APOS) EXPECT_EQ(p.serial_flag, "") << p.text;
  ASSERT_TRUE(book());
  EXPECT_DOUBLE_EQ(stock_total(a), before_a);
  EXPECT_DOUBLE_EQ(stock_total(b), before_b);
  auto kt2 = open("KT2000", "KT2001");
  ASSERT_TRUE(kt2->seek(Value(booked + 1), dbf::SeekMode::kExact).ok() && kt2->found());
  EXPECT_DOUBLE_EQ(kt2->get("KT11").as_number(), -total);

  // No lines: "ERROR POS", the receipt on screen and the rates stay.
  {
    auto kt3 = open("KT3000", "KT3001");
    ASSERT_TRUE(kt3->seek(Value(booked), dbf::SeekMode::kExact).ok() && kt3->found());
    while (!kt3->eof() && kt3->get("KT04").as_integer() == booked) {
      ASSERT_TRUE(kt3->lock_record());
      ASSERT_TRUE(kt3->delete_record().ok());
      kt3->skip(1);
    }
    ASSERT_TRUE(kt3->commit().ok());
  }
  ui_.alerts.clear();
  type_number(booked);
  EXPECT_FALSE(POSAUFTRAG());
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"ERROR POS"});
  EXPECT_EQ(ctx().reg.NMWST1, 19);
  EXPECT_EQ(r.NPOSNUM, booked + 1);

  // Shared installation: the receipt of register 1 is not register 2's.
  ctx().paths.NPATH = 2;
  ctx().settings.NKASSE = 2;
  ui_.alerts.clear();
  type_number(booked + 1);
  EXPECT_FALSE(POSAUFTRAG());
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"ERROR BON"});
  r.NPOSNUM = booked + 1;
  EXPECT_FALSE(POSCOPY(false));
}

// In a shared installation the receipt numbers of the registers overlap: the reload takes this register's
// header, lines and redemptions of the number (lines of register field 0, written before the field was
// filled, are register 1's), never another register's rows of it, which here come first.
TEST_F(OrdersTest, ReloadTakesThisRegistersRowsOfTheNumberOnly) {
  ctx().paths.NPATH = 2;
  ReceiptState& r = ctx().receipt;
  const int64_t number = BONIDNR(false);
  auto append = [&](const std::string& name, const std::vector<std::string>& indexes,
                    const std::vector<std::pair<const char*, Value>>& fields) {
    auto t = testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", name, indexes);
    ASSERT_TRUE(t->append().ok());
    for (const auto& [f, v] : fields) ASSERT_TRUE(t->put(f, v).ok()) << f;
    ASSERT_TRUE(t->commit().ok());
  };
  append("KT2000", {"KT2001", "KT2002"},
         {{"KT04", Value(number)}, {"KT05", Value(xbase::Date::today())}, {"KT08", Value(int64_t{2})},
          {"KT16", Value(int64_t{2})}});
  append("KT3000", {"KT3001"},
         {{"KT04", Value(number)}, {"KT05", Value(article(3))}, {"KT06", Value(int64_t{7})},
          {"KT09", Value(70.0)}, {"KT14", Value(int64_t{2})}});
  append("GP1000", {"GP1001", "GP1002"},
         {{"GP04", Value(int64_t{2000001})}, {"GP05", Value(number)}, {"GP06", Value(int64_t{2})},
          {"GP07", Value(7.0)}});
  r.NPOSNUM = number;
  add(article(1), 2, 10.00, 20.00);
  add(article(2), 1, 5.00, 5.00);
  ASSERT_TRUE(book());
  // This register's lines without the register, and its redemption of 10.00 on the receipt.
  {
    auto kt3 = testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", "KT3000", {"KT3001"});
    for (uint32_t rec = 1; rec <= kt3->reccount(); ++rec) {
      ASSERT_TRUE(kt3->go_to(rec).ok());
      if (kt3->get("KT04").as_integer() != number || kt3->get("KT14").as_integer() != 1) continue;
      ASSERT_TRUE(kt3->lock_record());
      ASSERT_TRUE(kt3->put("KT14", Value(int64_t{0})).ok());
      ASSERT_TRUE(kt3->commit().ok());
    }
  }
  append("GP1000", {"GP1001", "GP1002"},
         {{"GP04", Value(int64_t{1000001})}, {"GP05", Value(number)}, {"GP06", Value(int64_t{1})},
          {"GP07", Value(10.0)}});
  r.APOS.clear();
  r.NPOSNUM = 0;
  ASSERT_TRUE(load_booked_receipt(number));
  EXPECT_EQ(r.NPOSNUM, number);
  EXPECT_EQ(r.CPOSTYP.substr(0, 3), "999");
  ASSERT_EQ(r.APOS.size(), 2u);
  EXPECT_EQ(r.APOS[0].article, article(1));
  EXPECT_EQ(r.APOS[1].article, article(2));
  EXPECT_DOUBLE_EQ(r.AGUT[1], 10.00);
  EXPECT_EQ(r.AGUT[2], 1000001);
}

// Fractional quantities come back as they were sold: 1.5 x 0.35 (0.525, 0.53) reloads as 1.5 without a
// discount, a return of 0.30 stays a return, and the cancellation copy refunds exactly the receipt.
TEST_F(OrdersTest, FractionalQuantitiesReloadAndCancelAsSold) {
  ReceiptState& r = ctx().receipt;
  int64_t a = article(1), b = article(2);
  keep_stock(a);
  keep_stock(b);
  r.NPOSNUM = BONIDNR(false);
  add(a, 1.5, 0.35, 0.53);
  add(b, -0.3, 1.00, 0.30);
  ASSERT_TRUE(book());
  const int64_t booked = r.NPOSNUM;
  EXPECT_DOUBLE_EQ(r.ASUM[5], 0.23);
  r.APOS.clear();
  r.NPOSNUM = 0;
  type_number(booked);
  ASSERT_TRUE(POSAUFTRAG());
  ASSERT_EQ(r.APOS.size(), 2u);
  EXPECT_DOUBLE_EQ(r.APOS[0].quantity, 1.5);
  EXPECT_DOUBLE_EQ(r.APOS[0].discount_pct, 0);
  EXPECT_DOUBLE_EQ(r.APOS[0].discount_amt, 0);
  EXPECT_DOUBLE_EQ(r.APOS[1].quantity, -0.3);
  ASSERT_TRUE(POSCOPY(true));
  ASSERT_EQ(r.APOS.size(), 2u);
  EXPECT_DOUBLE_EQ(r.APOS[0].quantity, -1.5);
  EXPECT_DOUBLE_EQ(r.APOS[0].line_total, 0.53);
  EXPECT_DOUBLE_EQ(r.APOS[1].quantity, 0.3);
  POSBETRAG(false);
  EXPECT_DOUBLE_EQ(r.ASUM[5], -0.23);
}

// A negative price (a deposit given back) is stored with its line total negative under a positive quantity:
// it reloads as it was sold, without a discount (a 10 % discount on it as 10 %), and the copy and the
// cancellation come to the receipt's own total.
TEST_F(OrdersTest, NegativePriceLinesReloadWithoutADiscount) {
  ReceiptState& r = ctx().receipt;
  int64_t a = article(1), b = article(2);
  keep_stock(a);
  keep_stock(b);
  r.NPOSNUM = BONIDNR(false);
  add(a, 1, 10.00, 10.00);
  add(b, 1, -3.00, -3.00);   // deposit given back
  add(b, -1, -3.00, -3.00);  // a deposit refund taken back
  add(b, 1, -3.00, -2.70);   // deposit given back with 10 % off
  ASSERT_TRUE(book());
  const int64_t booked = r.NPOSNUM;
  const double total = r.ASUM[5];
  EXPECT_DOUBLE_EQ(total, 7.30);
  r.APOS.clear();
  r.NPOSNUM = 0;
  type_number(booked);
  ASSERT_TRUE(POSAUFTRAG());
  ASSERT_EQ(r.APOS.size(), 4u);
  const double pct[] = {0, 0, 0, 10}, amt[] = {0, 0, 0, -0.30};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(r.APOS[i].discount_pct, pct[i]) << i;
    EXPECT_DOUBLE_EQ(r.APOS[i].discount_amt, amt[i]) << i;
  }
  POSBETRAG(false);
  EXPECT_DOUBLE_EQ(r.ASUM[5], total);
  ASSERT_TRUE(POSCOPY(false));
  for (PosZeile& p : r.APOS) line_discount(p);  // a repriced copy keeps its figures
  POSBETRAG(false);
  EXPECT_DOUBLE_EQ(r.ASUM[5], total);
  r.NPOSNUM = booked;
  ASSERT_TRUE(POSCOPY(true));
  POSBETRAG(false);
  EXPECT_DOUBLE_EQ(r.ASUM[5], -total);
}

// The upload sends the waiting rows once and marks them; nothing waiting sends nothing.
TEST_F(OrdersTest, UploadMarksSentRows) {
  std::vector<std::string> sent;
  bool accept = false;
  set_datsend_sender([&](const std::string& address) {
    sent.push_back(address);
    return accept;
  });
  EXPECT_TRUE(ARC2URL());
  EXPECT_TRUE(sent.empty());
  add(article(1), 1, 0, 0);
  BON2ARC();
  EXPECT_FALSE(ARC2URL());
  accept = true;
  EXPECT_TRUE(ARC2URL());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].rfind("http://127.0.0.1/dat/data.html?type=996&wert=", 0), 0u);
  EXPECT_TRUE(ARC2URL());
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace reg
