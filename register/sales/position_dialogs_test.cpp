// The position dialogs headless on a generated installation, opened through the key dispatcher with
// scripted keys: the quantity rule, the price and discount dialogs with their re-pricing, the quantity
// tier, the size entry with its area price and memo, the serial-number list for a sale and a return, and
// the partial cancellation of marked lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/number.h"
#include "register/pricing/line_pricing.h"
#include "register/pricing/totals.h"
#include "register/sales/key_dispatch.h"
#include "register/sales/position_dialogs.h"
#include "register/sales/sales_screen.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "tools/demo_rows.h"

namespace reg {
namespace {

namespace k = console;
using xbase::Value;

class PositionDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::open_demo_register(dir, {.articles = 60}, &folder, &headless));
    ctx().settings.CSCREEN = "";
    POSNEW();
    SCRNEW();
    POSAKT();
  }
  void TearDown() override { dbf::workspace().close_all(); }

  // An article sold without serial number and without size, with a list price, by record; `skip` picks a
  // later one.
  int64_t plain_article(int skip = 0) {
    auto rows = tools::find_demo_rows(folder, "LA1000", [](const dbf::Table& t) {
      std::string s = t.get("LA27").as_text();
      return s.find_first_not_of(' ') == std::string::npos && t.get("LA33").as_number() > 1 &&
             t.get("LA04").as_integer() > 10010;
    });
    EXPECT_GT(rows.size(), static_cast<size_t>(skip));
    auto t = tools::open_demo_table(folder, "LA1000");
    t->go_to(rows.at(skip));
    return t->get("LA04").as_integer();
  }
  // A receipt of one line of `article` and `quantity`, priced from the tables.
  PosZeile& sell(int64_t article, double quantity) {
    auto& r = ctx().receipt;
    PosZeile p;
    p.article = article;
    p.text = "ARTIKEL " + std::to_string(article);
    p.quantity = quantity;
    p.price_unit = 1;
    p.vat_group = 1;
    r.APOS.push_back(p);
    if (r.APOS.front().article == 0) r.APOS.erase(r.APOS.begin());
    r.NPOS = static_cast<int64_t>(r.APOS.size());
    BONPREIS(r.NPOS);
    POSBETRAG(false);
    return r.APOS.back();
  }
  // Types `text` into the dialog the next key opens and confirms it with Enter (Esc for an empty text
  // when `esc`).
  void type(const std::string& text, int last = k::kEnter) {
    if (!text.empty()) headless->push_text(text);
    headless->push_key(last);
  }
  PosZeile& line(size_t i) { return ctx().receipt.APOS.at(i - 1); }

  testing_support::TempDir dir;
  std::string folder;
  console::Headless* headless = nullptr;
};

TEST_F(PositionDialogsTest, QuantityRuleForSalesReturnsAndTheClientCode) {
  struct Case {
    double old;
    std::string entry;
    std::string client;
    double expected;
  };
  const std::vector<Case> cases = {
      {3, "0", "0000", 1},   {3, "0.5", "0000", 1},  {3, "-2", "0000", 1},   {3, "2.5", "0000", 2.5},
      {-3, "-1", "0000", -1}, {-3, "2", "0000", 2},  {-3, "-5", "0000", 1},  {-3, "-5", "0124", -5},
  };
  const int64_t article = plain_article();
  for (const auto& c : cases) {
    ctx().reg.CIDNR = c.client;
    ctx().receipt.APOS.clear();
    sell(article, c.old);
    type(c.entry);
    EXPECT_TRUE(POSKEY(k::F(3)));
    EXPECT_DOUBLE_EQ(line(1).quantity, c.expected) << c.old << " -> " << c.entry << " client " << c.client;
    EXPECT_GT(line(1).unit_price, 0);
  }
}

TEST_F(PositionDialogsTest, EscInTheQuantityDialogStillReplacesAManualPriceByTheArticlePrice) {
  PosZeile& l = sell(plain_article(), 2);
  const double list = l.unit_price;
  const double manual = std::floor(list) + 1.23;  // above the purchase price: no margin warning
  type(xbase::num_to_trimmed(manual, 2));
  POSKEY(k::F(5));
  EXPECT_DOUBLE_EQ(line(1).unit_price, manual);
  EXPECT_DOUBLE_EQ(line(1).line_total, xbase::round_cents(manual * 2));
  EXPECT_DOUBLE_EQ(ctx().receipt.ASUM[5], xbase::round_cents(manual * 2));
  type("", k::kEsc);
  POSKEY(k::F(3));
  EXPECT_DOUBLE_EQ(line(1).quantity, 2);
  EXPECT_DOUBLE_EQ(line(1).unit_price, list);
  // A price of 0 gives the article's own price back too.
  type(xbase::num_to_trimmed(manual, 2));
  POSKEY(k::F(5));
  type("0");
  POSKEY(k::F(5));
  EXPECT_DOUBLE_EQ(line(1).unit_price, list);
  EXPECT_DOUBLE_EQ(line(1).line_total, xbase::round_cents(list * 2));
}

TEST_F(PositionDialogsTest, QuantityTierGivesTheTierPrice) {
  const int64_t article = plain_article(1);
  PosZeile& l = sell(article, 1);
  const double list = l.unit_price;
  const double net = xbase::round_cents(list / 1.19 * 0.8);
  ASSERT_GT(tools::append_demo_row(folder, "SP1000",
                                   {{"SP04", Value(int64_t{-1})}, {"SP17", Value(article)}, {"SP05", Value(10.0)},
                                    {"SP06", Value(net)}}),
            0u);
  type("10");
  POSKEY(k::F(3));
  EXPECT_DOUBLE_EQ(line(1).quantity, 10);
  EXPECT_DOUBLE_EQ(line(1).unit_price, POSBRUTTO(net, line(1).vat_group));
  EXPECT_LT(line(1).unit_price, list);
}

TEST_F(PositionDialogsTest, LineAndReceiptDiscounts) {
  const int64_t a = plain_article(), b = plain_article(1);
  sell(a, 1);
  sell(b, 2);
  ctx().receipt.NPOS = 1;
  type("10");
  POSKEY(k::F(6));
  EXPECT_DOUBLE_EQ(line(1).discount_pct, 10);
  EXPECT_DOUBLE_EQ(line(1).line_total, xbase::round_cents(line(1).unit_price * 0.9));
  EXPECT_DOUBLE_EQ(line(2).discount_pct, 0);
  // A negative line discount clears it.
  type("-5");
  POSKEY(k::F(6));
  EXPECT_DOUBLE_EQ(line(1).discount_pct, 0);
  // Esc in the receipt discount gives every line the current line's percent; 0 removes them all.
  ctx().receipt.NPOS = 2;
  type("20");
  POSKEY(k::F(6));
  ctx().receipt.NPOS = 1;
  type("", k::kEsc);
  POSKEY(k::F(7));
  EXPECT_DOUBLE_EQ(line(1).discount_pct, 0);
  EXPECT_DOUBLE_EQ(line(2).discount_pct, 0);
  type("15");
  POSKEY(k::F(7));
  for (size_t i = 1; i <= 2; ++i) {
    EXPECT_DOUBLE_EQ(line(i).discount_pct, 15);
    EXPECT_DOUBLE_EQ(line(i).line_total, xbase::round_cents(line(i).unit_price * line(i).quantity * 0.85));
  }
  EXPECT_EQ(ctx().receipt.NPOS, 2);
  EXPECT_DOUBLE_EQ(ctx().receipt.ASUM[5], line(1).line_total + line(2).line_total);
}

TEST_F(PositionDialogsTest, SizeEntryPricesTheAreaAndWritesTheMemo) {
  const int64_t article = plain_article(2);
  auto rows = tools::find_demo_rows(folder, "LA1000", [&](const dbf::Table& t) { return t.get("LA04").as_integer() == article; });
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(tools::change_demo_row(folder, "LA1000", rows[0],
                                     {{"LA13", Value("1000")}, {"LA14", Value("1000")}, {"LA15", Value("mm")},
                                      {"LA34", Value(10.0)}, {"LA12", Value("0")}, {"LA22", Value(0.0)},
                                      {"LA23", Value(0.0)}, {"LA24", Value(0.0)}}));
  struct Case {
    std::string entry;
    double unit_price;  // 0: the article's own price
    std::string memo;
  };
  const std::vector<Case> cases = {
      {"A4x2", 0.6237, "210mm x 297mm\r\n2 Orginale mit 2 Kopien"},
      {"a3", 1.2474, "297mm x 420mm"},
      {"100x100x4", 0.1, "100mm x 100mm\r\n4 Orginale mit 1 Kopie"},
      {"-100x-100", 0, ""},  // no area: priced like an article without size, never below zero
  };
  for (const auto& c : cases) {
    ctx().receipt.APOS.clear();
    PosZeile& l = sell(article, 4);
    const double list = l.unit_price;
    type(c.entry);
    POSKEY(k::ShiftF(3));
    if (c.unit_price > 0) {
      EXPECT_DOUBLE_EQ(line(1).unit_price, c.unit_price) << c.entry;
      EXPECT_DOUBLE_EQ(line(1).line_total, xbase::round_cents(c.unit_price * 4)) << c.entry;
      EXPECT_EQ(line(1).memo, c.memo) << c.entry;
    } else {
      EXPECT_DOUBLE_EQ(line(1).unit_price, list) << c.entry;
      EXPECT_GT(line(1).line_total, 0) << c.entry;
    }
  }
  // No "x": the line stays as it was.
  ctx().receipt.APOS.clear();
  PosZeile& l = sell(article, 1);
  const double list = l.unit_price;
  type("12");
  headless->push_key(k::kEnter);  // the alert
  POSKEY(k::ShiftF(3));
  EXPECT_DOUBLE_EQ(line(1).unit_price, list);
  EXPECT_EQ(line(1).memo, "");
  // A minimum price above the area price wins.
  ASSERT_TRUE(tools::change_demo_row(folder, "LA1000", rows[0], {{"LA12", Value("5.50")}}));
  type("100x100");
  POSKEY(k::ShiftF(3));
  EXPECT_DOUBLE_EQ(line(1).unit_price, 5.5);
}

TEST_F(PositionDialogsTest, SerialListOffersUnsoldItemsForASaleAndSoldOnesForAReturn) {
  const int64_t article = plain_article();
  const xbase::Date sold_on = xbase::Date::today();
  for (const char* number : {"SN-3", "SN-1", "SN-2"}) {
    tools::FieldValues v = {{"LS04", Value(article)}, {"LS06", Value(number)}};
    if (std::string(number) == "SN-1") v.push_back({"LS14", Value(sold_on)});
    ASSERT_GT(tools::append_demo_row(folder, "LS1000", v), 0u);
  }
  auto rows = tools::find_demo_rows(folder, "LS1000", [](const dbf::Table&) { return true; });
  auto ls = tools::open_demo_table(folder, "LS1000");
  std::vector<std::string> unsold, sold;
  for (uint32_t r : rows) {
    ls->go_to(r);
    if (ls->get("LS04").as_integer() != article) continue;
    std::string s = ls->get("LS06").as_text();
    s.resize(20, ' ');
    (ls->get("LS14").as_date().empty() ? unsold : sold).push_back(s);
  }
  ls.reset();
  ASSERT_EQ(sold.size(), 1u);
  ASSERT_GE(unsold.size(), 2u);
  // A return has exactly one sold item: taken without a question.
  EXPECT_EQ(GETSERIAL(article, true), sold[0]);
  // A sale: the list offers only the unsold ones; End picks the last of them.
  headless->push_key(k::kEnd);
  headless->push_key(k::kEnter);
  EXPECT_EQ(GETSERIAL(article, false), unsold.back());
  headless->push_key(k::kEsc);
  EXPECT_EQ(GETSERIAL(article, false), std::string(20, ' '));
  EXPECT_EQ(GETSERIAL(999999999, false), std::string(20, ' '));
}

TEST_F(PositionDialogsTest, ATypedSerialNumberOfAnItemSoldAlreadyIsNotSoldAgain) {
  const int64_t article = plain_article(), other = plain_article(1);
  auto rows = tools::find_demo_rows(folder, "LA1000", [&](const dbf::Table& t) { return t.get("LA04").as_integer() == article; });
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(tools::change_demo_row(folder, "LA1000", rows[0], {{"LA27", Value("J")}}));
  std::string code;
  {
    auto la = tools::open_demo_table(folder, "LA1000");
    la->go_to(rows[0]);
    code = la->get("LA05").as_text();
  }
  const xbase::Date sold_on = xbase::Date::today();
  struct Item {
    int64_t article;
    const char* number;
    bool sold;
  };
  for (const Item& i : {Item{article, "SN-1", true}, Item{article, "SN-2", false}, Item{article, "SN-3", false},
                        Item{other, "SN-9", true}}) {
    tools::FieldValues v = {{"LS04", Value(i.article)}, {"LS06", Value(i.number)}};
    if (i.sold) v.push_back({"LS14", Value(sold_on)});
    ASSERT_GT(tools::append_demo_row(folder, "LS1000", v), 0u);
  }
  std::vector<std::string> screens;
  testing_support::record_screens(&screens);
  auto shown = [&screens](const std::string& text) { return testing_support::any_shows(screens, text); };
  const std::string refused = "Achtung Eingabe pr\x81" "fen!";
  // An alert's answer, after a pause in which the screen is read.
  auto answer = [this] {
    headless->push_pause(0.05);
    headless->push_key(k::kEnter);
  };

  // Shift-F3 on a line that holds SN-2: the number typed over it.
  struct Case {
    double quantity;
    std::string typed;
    std::string expected;
    bool alert;
  };
  const std::vector<Case> cases = {
      {1, "SN-3", "SN-3", false},   // a sale of an unsold item
      {1, "SN-1", "SN-2", true},    // a sale of a sold item: refused, the line keeps its number
      {1, "SN-7", "SN-7", false},   // a number without a row is the cashier's
      {1, "SN-9", "SN-9", false},   // sold, but as another article
      {-1, "SN-1", "SN-1", false},  // the return of a sold item
      {-1, "SN-3", "SN-3", false},  // a return is never refused
  };
  for (const auto& c : cases) {
    ctx().receipt.APOS.clear();
    PosZeile& l = sell(article, c.quantity);
    l.serial_flag = "J";
    l.serial = "SN-2";
    screens.clear();
    type(c.typed);
    if (c.alert) answer();
    EXPECT_TRUE(POSKEY(k::ShiftF(3)));
    std::string got = line(1).serial;
    got.erase(got.find_last_not_of(' ') + 1);
    EXPECT_EQ(got, c.expected) << c.quantity << " " << c.typed;
    EXPECT_EQ(shown(refused), c.alert) << c.quantity << " " << c.typed;
  }

  // The article entry: the list of the two unsold items is left with Esc and a sold number typed; the
  // line has no serial number and is dropped. Typed again with an unsold one, it is sold.
  POSNEW();
  screens.clear();
  ctx().receipt.CPOS = code;
  headless->push_key(k::kEsc);
  type("SN-1");
  answer();  // the refusal
  answer();  // the serial number is missing
  EXPECT_TRUE(POSKEY(k::kEnter));
  EXPECT_TRUE(shown(refused));
  EXPECT_TRUE(shown("Achtung Seriennummer fehlt!"));
  ASSERT_EQ(ctx().receipt.APOS.size(), 1u);
  EXPECT_EQ(line(1).article, 0);
  ctx().receipt.CPOS = code;
  headless->push_key(k::kEsc);
  type("SN-3");
  EXPECT_TRUE(POSKEY(k::kEnter));
  ASSERT_EQ(ctx().receipt.APOS.size(), 1u);
  EXPECT_EQ(line(1).article, article);
  EXPECT_EQ(line(1).serial.substr(0, 5), "SN-3 ");
}

TEST_F(PositionDialogsTest, MemoDialogSavesWithCtrlWAndKeepsTheMemoOnEsc) {
  sell(plain_article(), 1);
  line(1).memo = "alt";
  console::con().screen().set_color("W/B+");
  const uint8_t colour = console::con().screen().color();
  std::string before;
  for (int r = 0; r < console::kRows; ++r) before += console::con().screen().row_text(r) + "\n";
  std::string inside;  // the editor's top row, as the operator sees it while typing
  console::con().add_idle_task([&inside] { inside = console::con().screen().row_text(11).substr(20, 41); });
  // Typed into the memo window, the edit is thrown away with Esc.
  headless->push_text("weg");
  headless->push_pause(0.05);
  headless->push_key(k::kEsc);
  POSKEY(k::AltF(3));
  EXPECT_EQ(line(1).memo, "alt");
  EXPECT_NE(inside.find("weg"), std::string::npos) << inside;
  // Two lines saved with Ctrl-W: joined by CR LF.
  headless->push_key(k::kEnd);
  headless->push_text(" 1");
  headless->push_key(k::kEnter);
  headless->push_text("zweite");
  headless->push_key(k::kCtrlW);
  POSKEY(k::AltF(3));
  EXPECT_EQ(line(1).memo, "alt 1\r\nzweite");
  // The screen and the colour are as they were.
  std::string after;
  for (int r = 0; r < console::kRows; ++r) after += console::con().screen().row_text(r) + "\n";
  EXPECT_EQ(after, before);
  EXPECT_EQ(console::con().screen().color(), colour);
}

TEST_F(PositionDialogsTest, SellerListOffersTheSellersOfTheReceiptsStockLocation) {
  // Three sellers of location 77, one of 78, none of 79; a seller of 770 does not belong to 77.
  struct Seller {
    int64_t number;
    const char* name;
    const char* store;
  };
  for (const Seller& s : {Seller{701, "Anna", "077-Filiale"}, Seller{702, "Bernd Langername Mustermann", "077-Filiale"},
                          Seller{703, "Carla", "77"}, Seller{704, "Dora", "078-Lager"},
                          Seller{705, "Emil", "770-Anderswo"}}) {
    ASSERT_GT(tools::append_demo_row(folder, "US1000", {{"US04", Value(s.number)}, {"US06", Value(s.name)},
                                                        {"US14", Value(s.store)}}),
              0u);
  }
  const std::string fallback = "999-Terminal        ";
  struct Case {
    std::string location;
    std::vector<int> keys;  // the answer in the list
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"077-Filiale", {k::kEnter}, "701-Anna            "},
      {"077-Filiale", {k::kDown, k::kEnter}, "702-Bernd Langername"},
      {"077-Filiale", {k::kEnd, k::kEnter}, "703-Carla           "},
      {"077-Filiale", {k::kEsc}, fallback},
      {"078-Lager", {}, "704-Dora            "},  // one seller: no question
      {"079-Leer", {}, fallback},               // none: the default unchanged
  };
  for (const auto& c : cases) {
    ctx().receipt.CPOSLAG = c.location;
    for (int key : c.keys) headless->push_key(key);
    EXPECT_EQ(GETUSER(fallback), c.expected) << c.location;
    EXPECT_TRUE(headless->script_empty()) << c.location;
  }
  // Without the table the default comes back.
  dbf::workspace().close_all();
  ASSERT_EQ(std::remove((folder + "/DATEN/US1000.DBF").c_str()), 0);
  ctx().receipt.CPOSLAG = "078-Lager";
  headless->push_key(k::kEnter);  // the table layer's alert
  EXPECT_EQ(GETUSER(fallback), fallback);
  EXPECT_TRUE(headless->script_empty());
}

TEST_F(PositionDialogsTest, DelKeepsOnlyTheMarkedLinesAfterYes) {
  const int64_t a = plain_article();
  for (int i = 0; i < 5; ++i) sell(a, -(i + 1));
  // Nothing marked: nothing asked, nothing changes.
  EXPECT_TRUE(POSKEY(k::kDel));
  EXPECT_EQ(ctx().receipt.APOS.size(), 5u);
  for (int64_t n : {2, 4}) {
    ctx().receipt.NPOS = n;
    POSKEY(k::kIns);
  }
  headless->push_key(k::kEnter);  // "Nein" is the first button
  POSKEY(k::kDel);
  EXPECT_EQ(ctx().receipt.APOS.size(), 5u);
  headless->push_key(k::kRight);
  headless->push_key(k::kEnter);
  POSKEY(k::kDel);
  ASSERT_EQ(ctx().receipt.APOS.size(), 2u);
  EXPECT_DOUBLE_EQ(line(1).quantity, -2);
  EXPECT_DOUBLE_EQ(line(2).quantity, -4);
  EXPECT_EQ(line(1).keep, 0);
  EXPECT_EQ(line(2).keep, 0);
  EXPECT_EQ(ctx().receipt.NPOS, 2);
}

TEST_F(PositionDialogsTest, TextDialogsPadTheLineTextAndKeepThePersonOnEsc) {
  sell(plain_article(), 1);
  type("NEU");
  POSKEY(k::CtrlF(3));
  EXPECT_EQ(line(1).text, "NEU" + std::string(27, ' '));
  ctx().receipt.CPOSPER = "Erika";
  type("Max");
  POSNAME();
  EXPECT_EQ(ctx().receipt.CPOSPER, "Max" + std::string(27, ' '));
  type("Otto", k::kEsc);
  POSNAME();
  EXPECT_EQ(ctx().receipt.CPOSPER, "Max" + std::string(27, ' '));
}

}  // namespace
}  // namespace reg
