// The sales screen headless on a generated installation: the start screen, the article entry with
// pricing, merging and customer cards, the key table's conditions (booked receipt, tones, the entry
// line), the browser's ends and scrolling, parking and fetching, and the customer display and scanner on
// pseudo-terminals.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/number.h"
#include "register/sales/key_dispatch.h"
#include "register/sales/sales_screen.h"
#include "register/sales/scanner.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/display_writer.h"
#include "shared/logs.h"
#include "shared/testing/pty.h"
#include "shared/testing/temp_dir.h"
#include "tools/demo_rows.h"

namespace reg {
namespace {

namespace k = console;
using xbase::Value;

// The customer display's and the scanner's lines; the test holds the slave open too.
class Pty : public testing_support::Pty {
 public:
  Pty() : testing_support::Pty(true) {}
  void write(const std::string& bytes) { ASSERT_TRUE(testing_support::Pty::write(bytes)); }
};

// A line of price unit 1 at the full VAT rate.
PosZeile make_line(int64_t article, const std::string& text, double quantity, double unit_price, double total) {
  PosZeile p;
  p.article = article;
  p.text = text;
  p.quantity = quantity;
  p.price_unit = 1;
  p.unit_price = unit_price;
  p.line_total = total;
  p.vat_group = 1;
  return p;
}

class SalesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::open_demo_register(dir, {.articles = 60}, &folder, &headless));
    ctx().settings.CSCREEN = "";  // no display unless a test gives one
    testing_support::record_screens(&screens);
    POSNEW();
    SCRNEW();
    POSAKT();
    headless->clear_tones();
  }
  void TearDown() override {
    scanner_close();
    dbf::workspace().close_all();
  }

  std::string row(int r) const { return console::con().screen().row_text(r); }
  bool shown(const std::string& text) const { return testing_support::any_shows(screens, text); }
  // Keys for the dialogs the next call opens, each after a moment in which the screen is looked at.
  void answer(std::initializer_list<int> keys) {
    for (int key : keys) {
      headless->push_pause(0.1);
      headless->push_key(key);
    }
  }
  void enter(const std::string& code) {
    ctx().receipt.CPOS = code;
    EXPECT_TRUE(POSKEY(k::kEnter));
  }
  // The EAN of a single barcode row of an article sold without serial number; `skip` picks a later one.
  std::string ean(int skip = 0) {
    std::set<int64_t> serial;
    for (uint32_t r : tools::find_demo_rows(folder, "LA1000", [](const dbf::Table& t) {
           return !t.get("LA27").as_text().empty() && t.get("LA27").as_text() != std::string(t.get("LA27").as_text().size(), ' ');
         })) {
      auto t = tools::open_demo_table(folder, "LA1000");
      t->go_to(r);
      serial.insert(t->get("LA04").as_integer());
    }
    auto rows = tools::find_demo_rows(folder, "BC1000", [&](const dbf::Table& t) {
      std::string code = t.get("BC05").as_text();
      return code.rfind("40", 0) == 0 && t.get("BC06").as_integer() <= 1 &&
             !serial.count(t.get("BC04").as_integer()) && t.get("BC04").as_integer() > 10010;
    });
    EXPECT_GT(rows.size(), static_cast<size_t>(skip));
    auto t = tools::open_demo_table(folder, "BC1000");
    t->go_to(rows[skip]);
    std::string code = t->get("BC05").as_text();
    return code.substr(0, code.find(' '));
  }
  // Appends a receipt header to KT2000 with its index files kept up to date.
  void add_header(const tools::FieldValues& values) { add_row("KT2000", {"KT2001", "KT2002"}, values); }
  void add_row(const char* table, std::initializer_list<std::string_view> indexes, const tools::FieldValues& values) {
    shared::DBFSTATUS st = shared::DBFOPEN(table);
    ASSERT_FALSE(st.empty());
    ASSERT_TRUE(shared::DBFINDEX(indexes).ok());
    dbf::Table* t = dbf::workspace().table(st.area);
    ASSERT_TRUE(t->append().ok());
    for (const auto& [field, v] : values) ASSERT_TRUE(t->put(field, v).ok());
    ASSERT_TRUE(t->commit().ok());
    shared::DBFCLOSE(st);
  }
  const PosZeile& line(size_t i) const { return ctx().receipt.APOS.at(i - 1); }
  size_t lines() const { return ctx().receipt.APOS.size(); }
  size_t tones() const { return headless->tones().size(); }

  testing_support::TempDir dir;
  std::string folder;
  console::Headless* headless = nullptr;
  std::vector<std::string> screens;
};

TEST_F(SalesTest, StartScreenShowsOneEmptyLineAndZeroTotals) {
  EXPECT_EQ(row(5).substr(0, 61),
            "\xB3  1       0                                    0.00     0.00");
  EXPECT_EQ(row(16).substr(62, 17), "SUMME        0.00");
  EXPECT_EQ(row(23).substr(62, 17), "BRUTTO       0.00");
  EXPECT_EQ(row(21).substr(1, 28), "ARTIKEL                     ");
}

TEST_F(SalesTest, ScannedEanBecomesAPricedLineWithTotalsAndTheDisplayShowsIt) {
  Pty display;
  ctx().settings.CSCREEN = display.path();
  SCRNEW();
  std::string greeting = display.drain();
  EXPECT_EQ(greeting, "\x1b=\x02\x1b@GUTEN TAG   " + xbase::date_to_dmy(xbase::Date::today()) + std::string(20, ' '));
  std::string code = ean();
  enter(code);
  ASSERT_EQ(lines(), 1u);
  EXPECT_GT(line(1).article, 0);
  EXPECT_GT(line(1).unit_price, 0);
  EXPECT_GT(ctx().receipt.ASUM[5], 0);
  EXPECT_EQ(ctx().receipt.CPOS, "");
  std::string text = line(1).text;
  text.resize(30, ' ');
  EXPECT_EQ(row(5).substr(13, 30), text);
  EXPECT_EQ(row(23).substr(69, 10), xbase::num_to_text(ctx().receipt.ASUM[5], 10, 2));
  std::string sent = display.drain();
  std::string first = line(1).text.substr(0, 20);
  first.resize(20, ' ');
  EXPECT_EQ(sent, "\x1b=\x02\x1b@" + first + "1         " + xbase::num_to_text(line(1).line_total, 10, 2));
  // A code that matches nothing: the alert, no line, the code cleared.
  answer({k::kEnter});
  enter("nix-da-0000");
  EXPECT_TRUE(shown("Achtung Artikel nicht erkannt!"));
  EXPECT_EQ(lines(), 1u);
  EXPECT_EQ(ctx().receipt.CPOS, "");
}

// The display is driven in the background: updates that come faster than the display takes them are not
// queued up behind each other; the newest one waits and is the one the display ends with.
TEST_F(SalesTest, DisplayThatFallsBehindGetsTheNewestText) {
  Pty display;
  ctx().settings.CSCREEN = display.path();
  for (const char* line : {"A", "B", "C", "D"}) EXTSCR(line, "");
  ASSERT_TRUE(shared::display_flush(10));
  std::string sent = display.drain();
  size_t updates = 0;
  for (size_t at = sent.find("\x1b=\x02"); at != std::string::npos; at = sent.find("\x1b=\x02", at + 1)) ++updates;
  EXPECT_LE(updates, 2u) << sent;
  std::string last = "D";
  last.resize(40, ' ');
  EXPECT_EQ(sent.substr(sent.size() >= 40 ? sent.size() - 40 : 0), last) << sent;
}

// A deposit in the cash-drawer menu takes the receipt number the screen showed; the screen then shows the
// number the next receipt gets, not the movement's.
TEST_F(SalesTest, AfterACashMovementTheScreenShowsTheReceiptsOwnNumber) {
  const int64_t before = ctx().receipt.NPOSNUM;
  EXPECT_EQ(row(1).substr(8, 7), xbase::num_to_text(static_cast<double>(before), 7, 0));
  ctx().settings.CPORT = dir.file("no-printer");
  headless->push_key(k::F(2));
  headless->push_text("10\rEinlage\r");
  answer({k::kEnter, k::kEnter, k::kEnter});  // whatever the signing and printing report
  EXPECT_TRUE(POSKEY(k::F(12)));
  ASSERT_GT(ctx().receipt.NPOSNUM, before);
  EXPECT_EQ(row(1).substr(8, 7), xbase::num_to_text(static_cast<double>(ctx().receipt.NPOSNUM), 7, 0));
}

TEST_F(SalesTest, MergingFollowsThePoanzAndPeanzSwitches) {
  std::string code = ean();
  struct Case {
    int64_t poanz;
    size_t lines;
    double quantity;
  } cases[] = {{0, 2, 1}, {1, 1, 2}};
  for (const auto& c : cases) {
    POSNEW();
    ctx().settings.NPOANZ = c.poanz;
    enter(code);
    double first_total = line(1).line_total;
    enter(code);
    EXPECT_EQ(lines(), c.lines) << c.poanz;
    EXPECT_EQ(line(1).quantity, c.quantity) << c.poanz;
    EXPECT_NEAR(ctx().receipt.ASUM[5], 2 * first_total, 0.011) << c.poanz;
  }
  // Packs of 6: a hit of 1 gives 6, merging another 1 gives 12.
  POSNEW();
  ctx().settings.NPOANZ = 1;
  ctx().settings.NPEANZ = 1;
  ArtTreffer hit;
  hit.article = 10020;
  hit.text = "Karton";
  hit.quantity = 1;
  hit.price_unit = 6;
  hit.vat_group = 1;
  add_article(hit);
  EXPECT_EQ(line(1).quantity, 6);
  add_article(hit);
  EXPECT_EQ(lines(), 1u);
  EXPECT_EQ(line(1).quantity, 12);
  // A price carried in the code never merges.
  hit.fixed_price = 2.5;
  add_article(hit);
  EXPECT_EQ(lines(), 2u);
  EXPECT_EQ(line(2).unit_price, 2.5);
  for (auto [q, u, want] : std::vector<std::tuple<double, double, double>>{{7, 6, 12}, {0, 6, 0}, {-3, 6, 0}, {12, 6, 12}}) {
    EXPECT_EQ(pack_quantity(q, u), want) << q;
  }
}

TEST_F(SalesTest, CustomerCardsMatchByPrefixAndRepriceBlankCodesOpenThePicker) {
  auto& g = ctx().reg;
  g.AKARTE = {{"4711", "10001", "Stammkunde"}, {"4799", "10002", "Zweitkunde"}};
  g.LKARTE = true;
  std::string code = ean();
  enter(code);
  double cash_total = line(1).line_total;
  enter("47");
  EXPECT_EQ(ctx().receipt.NPOSKUN, 10001);
  EXPECT_EQ(ctx().receipt.CPOSKUN.substr(0, 10), "Stammkunde");
  EXPECT_EQ(lines(), 1u);
  EXPECT_NE(line(1).line_total, cash_total);  // customer 10001 buys at his discount
  EXPECT_NE(row(1).find("  10001 Stammkunde"), std::string::npos) << row(1);
  // A code of blanks is no code: the picker (left with Esc, nothing chosen), never the first card, no alert.
  ctx().receipt.NPOSKUN = 9999999;
  answer({k::kEsc});
  enter("   ");
  EXPECT_EQ(ctx().receipt.NPOSKUN, 9999999);
  EXPECT_EQ(lines(), 1u);
  EXPECT_FALSE(shown("Achtung Artikel nicht erkannt!"));
  // Longer than the card code: no card, so an article look-up that fails.
  answer({k::kEnter});
  enter("47110");
  EXPECT_EQ(ctx().receipt.NPOSKUN, 9999999);
  EXPECT_TRUE(shown("Achtung Artikel nicht erkannt!"));
}

TEST_F(SalesTest, AnotherRegistersReceiptOfTheSameNumberIsNotThisRegistersBookedReceipt) {
  // Registers sharing the tables count their receipt numbers on their own.
  ctx().paths.NPATH = 2;
  ctx().settings.NKASSE = 2;
  const int64_t number = ctx().receipt.NPOSNUM;
  add_header({{"KT04", Value(number)}, {"KT10", Value(3)}, {"KT16", Value(1)}, {"KT07", Value(4711)}});
  EXPECT_FALSE(AUFFIND(number));
  EXPECT_TRUE(AUFTYPE(number));
  ctx().receipt.NPOSKUN = 10001;
  EXPECT_FALSE(KSSAVE(number));  // the other register's receipt keeps its customer
  add_header({{"KT04", Value(number)}, {"KT10", Value(3)}, {"KT16", Value(2)}, {"KT07", Value(4711)}});
  // Each register's address of its receipt: the customer change drops this register's only.
  add_row("KT4000", {"KT4001"}, {{"KT04", Value(number)}, {"KT10", Value(1)}, {"KT05", Value("Adresse eins")}});
  add_row("KT4000", {"KT4001"}, {{"KT04", Value(number)}, {"KT10", Value(2)}, {"KT05", Value("Adresse zwei")}});
  EXPECT_TRUE(AUFFIND(number));
  EXPECT_FALSE(AUFTYPE(number));
  EXPECT_TRUE(KSSAVE(number));
  shared::DBFSTATUS st = shared::DBFOPEN("KT2000");
  ASSERT_FALSE(st.empty());
  dbf::Table* t = dbf::workspace().table(st.area);
  std::vector<std::pair<int64_t, int64_t>> rows;
  for (uint32_t r = 1; r <= t->reccount(); ++r) {
    ASSERT_TRUE(t->go_to(r).ok());
    rows.emplace_back(t->get("KT16").as_integer(), t->get("KT07").as_integer());
  }
  shared::DBFCLOSE(st);
  EXPECT_EQ(rows, (std::vector<std::pair<int64_t, int64_t>>{{1, 4711}, {2, 10001}}));
  st = shared::DBFOPEN("KT4000");
  ASSERT_FALSE(st.empty());
  t = dbf::workspace().table(st.area);
  std::vector<std::string> addresses;
  for (uint32_t r = 1; r <= t->reccount(); ++r) {
    ASSERT_TRUE(t->go_to(r).ok());
    if (!t->deleted()) addresses.push_back(t->get("KT05").as_text().substr(0, 12));
  }
  shared::DBFCLOSE(st);
  EXPECT_EQ(addresses, (std::vector<std::string>{"Adresse eins"}));
  // Outside shared tables every header of the number is this register's.
  ctx().paths.NPATH = 1;
  ctx().settings.NKASSE = 1;
  EXPECT_TRUE(AUFFIND(number));
}

TEST_F(SalesTest, BookedReceiptRefusesEveryEditingKey) {
  std::string code = ean();
  enter(code);
  add_header({{"KT04", Value(ctx().receipt.NPOSNUM)}, {"KT10", Value(1)}});
  EXPECT_TRUE(AUFFIND(ctx().receipt.NPOSNUM));
  EXPECT_TRUE(AUFTYPE(ctx().receipt.NPOSNUM));
  const PosZeile before = line(1);
  for (int key : {int(k::kEnter), k::F(3), k::ShiftF(3), k::CtrlF(3), k::AltF(3), k::F(4), k::F(5), k::F(6),
                  k::F(7), k::ShiftF(7), k::CtrlF(7), k::F(9), k::F(10)}) {
    screens.clear();
    ctx().receipt.CPOS = "123";
    answer({k::kEnter});
    EXPECT_TRUE(POSKEY(key));
    EXPECT_TRUE(shown("Auftrag 1 ist verarbeitet!")) << k::key_name(key);
    EXPECT_EQ(ctx().receipt.CPOS, "123") << k::key_name(key);
    ASSERT_EQ(lines(), 1u) << k::key_name(key);
    EXPECT_EQ(line(1).line_total, before.line_total) << k::key_name(key);
    EXPECT_TRUE(headless->script_empty()) << k::key_name(key);
  }
  // F8 offers the reprint (Esc prints nothing); parking is not guarded.
  answer({k::kEsc});
  EXPECT_TRUE(POSKEY(k::F(8)));
  EXPECT_TRUE(shown("Kassenbon noch einmal drucken?"));
  EXPECT_EQ(tones(), 0u);
  answer({'J'});
  POSKEY(k::ShiftF(4));
  EXPECT_EQ(ctx().receipt.APARPOS.size(), 1u);
}

TEST_F(SalesTest, UnassignedKeysAndUnmetConditionsSoundTheTone) {
  struct Case {
    int key;
    const char* why;
  } cases[] = {{k::F(8), "empty receipt, not booked"},   {k::CtrlF(4), "nothing parked"},
               {k::CtrlF(8), "no articles"},             {k::AltF(8), "no articles"},
               {k::kIns, "quantity not below 0"},         {k::kMouseLeft, "single click"},
               {k::kLeft, "not in the table"},           {k::kTab, "control key"},
               {10, "line feed"},                        {155, "above 154"}};
  for (const auto& c : cases) {
    headless->clear_tones();
    EXPECT_TRUE(POSKEY(c.key));
    ASSERT_EQ(tones(), 1u) << c.why;
    EXPECT_EQ(headless->tones()[0], (console::Headless::Tone{125, console::kTick})) << c.why;
    EXPECT_EQ(ctx().receipt.CPOS, "") << c.why;
  }
  // Ins on a returned line toggles its mark (bright red); F3 on a serial line is no key either.
  ctx().receipt.APOS[0] = make_line(10020, "Rueckgabe", -1, 5, 5);
  headless->clear_tones();
  POSKEY(k::kIns);
  EXPECT_EQ(line(1).keep, 1);
  EXPECT_EQ(POSCOLOR(), std::make_pair(3, 4));
  POSKEY(k::kIns);
  EXPECT_EQ(line(1).keep, 0);
  ctx().receipt.APOS[0].serial_flag = "S";
  POSKEY(k::F(3));
  EXPECT_EQ(tones(), 1u);
}

TEST_F(SalesTest, EntryLineTakes25CharactersAndShowsTwenty) {
  for (int i = 0; i < 26; ++i) POSKEY('A' + i);
  EXPECT_EQ(ctx().receipt.CPOS, "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(tones(), 1u);
  EXPECT_EQ(row(21).substr(9, 21), "ABCDEFGHIJKLMNOPQRST ");
  POSKEY(225);  // the sharp s is taken, but the code is full
  EXPECT_EQ(tones(), 2u);
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {{"ab ", "a"}, {"a", ""}, {"   ", ""}, {"abc", "ab"}};
  for (const auto& c : cases) {
    ctx().receipt.CPOS = c.before;
    POSKEY(k::kBackspace);
    EXPECT_EQ(ctx().receipt.CPOS, c.after) << c.before;
  }
}

TEST_F(SalesTest, BrowserScrollsPastOneScreenAndTonesAtItsEnds) {
  auto& r = ctx().receipt;
  r.APOS.clear();
  for (int i = 1; i <= 20; ++i) {
    r.APOS.push_back(make_line(10000 + i, "Artikel " + std::to_string(i), 1, 2, 2));
  }
  r.APOS[3].discount_pct = 10;
  r.APOS[4].quantity = 2.5;
  // Up on line 1, 16 times Down, a page down that hits the end, Down on the last line; then keys typed
  // while the browser is still drawing are all taken.
  headless->push_pause(0.1);
  headless->push_key(k::kUp);
  for (int i = 0; i < 16; ++i) headless->push_key(k::kDown);
  headless->push_pause(0.1);
  headless->push_keys({k::kPgDn});
  headless->push_pause(0.1);
  headless->push_keys({k::kDown});
  headless->push_pause(0.1);
  headless->push_keys({k::kPgUp, 'X', 'Y', 'Z'});
  headless->push_pause(0.1);
  headless->push_keys({k::kEsc, 'N'});
  headless->push_pause(0.1);
  headless->push_keys({k::kEsc, 'J'});
  POSBROW();
  EXPECT_EQ(tones(), 3u);
  EXPECT_EQ(r.CPOS, "XYZ");
  EXPECT_EQ(OPOS(), nullptr);
  // The screens while waiting: after 16 Downs line 17 is at the bottom row; after the end, line 20.
  bool saw17 = false, saw20 = false;
  for (const auto& s : screens) {
    std::string bottom = s.substr(19 * 81, 80);
    saw17 |= bottom.rfind("\xB3 17", 0) == 0;
    saw20 |= bottom.rfind("\xB3 20", 0) == 0;
  }
  EXPECT_TRUE(saw17);
  EXPECT_TRUE(saw20);
  EXPECT_EQ(pos_line_text(4).substr(42, 1), "*");
  EXPECT_EQ(pos_line_text(5).substr(3, 8), "     2.5");
  EXPECT_EQ(pos_line_text(5).substr(51, 9), "     2.00");
}

TEST_F(SalesTest, QuantityColumnShowsDecimalsOnlyWhenTheQuantityIsNotWhole) {
  struct Case {
    double q;
    const char* shown;
  } cases[] = {{3, "       3"}, {2.5, "     2.5"}, {-1.25, "   -1.25"}, {0.125, "   0.125"}, {-2, "      -2"}};
  for (const auto& c : cases) {
    ctx().receipt.APOS[0] = make_line(10020, "x", c.q, 1, 0);
    EXPECT_EQ(pos_line_text(1).substr(3, 8), c.shown) << c.q;
  }
}

TEST_F(SalesTest, ParkingFetchingAndDeletingLines) {
  auto& r = ctx().receipt;
  std::string code = ean();
  enter(code);
  enter(ean(1));
  double amount = r.ASUM[5];
  r.NPOSKUN = 10001;
  r.CPOSKUN = "Stammkunde";
  answer({'J'});
  POSKEY(k::ShiftF(4));
  EXPECT_EQ(lines(), 1u);
  EXPECT_EQ(line(1).article, 0);
  EXPECT_EQ(r.APARPOS.size(), 2u);
  EXPECT_EQ(r.NPOSKUN, 9999999);
  EXPECT_EQ(r.CPARKEN, "GEPARKT" + xbase::num_to_text(amount, 10, 2));
  EXPECT_EQ(row(12).substr(62, 17), r.CPARKEN);
  // A new receipt keeps the parked one.
  answer({'J'});
  POSKEY(k::F(2));
  EXPECT_EQ(row(12).substr(62, 17), r.CPARKEN);
  enter(code);
  answer({'N'});
  POSKEY(k::CtrlF(4));
  EXPECT_EQ(lines(), 1u);
  answer({'J'});
  POSKEY(k::CtrlF(4));
  EXPECT_EQ(lines(), 2u);
  EXPECT_EQ(r.NPOSKUN, 10001);
  EXPECT_TRUE(r.APARPOS.empty());
  EXPECT_EQ(r.CPARKEN, std::string(17, ' '));
  EXPECT_NEAR(r.ASUM[5], amount, 0.001);
  // F4 removes the current line; on the only line the receipt starts anew with the defaults.
  r.NPOS = 1;
  answer({'J'});
  POSKEY(k::F(4));
  EXPECT_EQ(lines(), 1u);
  EXPECT_EQ(r.NPOS, 1);
  answer({'J'});
  POSKEY(k::F(4));
  EXPECT_EQ(line(1).article, 0);
  EXPECT_EQ(r.NPOSKUN, 9999999);
  // Esc: "Nein" goes on, "Ja" ends.
  answer({'N'});
  EXPECT_TRUE(POSKEY(k::kEsc));
  answer({'J'});
  EXPECT_FALSE(POSKEY(k::kEsc));
  // F12 on a receipt with articles refuses the cash menu.
  enter(code);
  answer({k::kEnter});
  POSKEY(k::F(12));
  EXPECT_TRUE(shown("Achtung Bon abschlie\xE1" "en!"));
}

TEST_F(SalesTest, CollectorLineAndBookedReceiptQueries) {
  int number = 700;
  for (auto [customer, total, state] : std::vector<std::tuple<int, double, int>>{
           {10001, 10.5, 3}, {10002, 4.25, 3}, {10001, 99, 1}}) {
    add_header({{"KT07", Value(customer)}, {"KT11", Value(total)}, {"KT10", Value(state)},
                {"KT04", Value(number++)}});
  }
  SAMMLER(10001);
  EXPECT_EQ(ctx().receipt.CSAMMLER, "KUNDE       10.50");
  SAMMLER(9999999);
  EXPECT_EQ(ctx().receipt.CSAMMLER, "SAMMLER     14.75");
  // A delivery note (state above 2) is no receipt; a missing header counts as one.
  EXPECT_FALSE(AUFTYPE(700));
  EXPECT_TRUE(AUFTYPE(702));
  EXPECT_TRUE(AUFTYPE(999));
  EXPECT_FALSE(AUFFIND(999));
  // KSSAVE gives the booked header the current customer.
  ctx().receipt.NPOSKUN = 4242;
  EXPECT_TRUE(KSSAVE(701));
  EXPECT_FALSE(KSSAVE(999));
  SAMMLER(4242);
  EXPECT_EQ(ctx().receipt.CSAMMLER, "KUNDE        4.25");
}

TEST(DisplayText, CutsPadsAndBlanksControlBytes) {
  EXPECT_EQ(display_text("Ein sehr langer Artikelname", ""), "Ein sehr langer Arti" + std::string(20, ' '));
  EXPECT_EQ(display_text("A\tB\x1b" "C", "1\r\n2"), "A B C               1  2                ");
  EXPECT_EQ(display_text("\x81", "x"), "\x81" + std::string(19, ' ') + "x" + std::string(19, ' '));
}

TEST(ScannerPort, SettingNamesThePort) {
  struct Case {
    const char* bscan;
    const char* port;
  } cases[] = {{"COM1", "COM1"}, {"COM12", "COM1"}, {"COM0", ""},  {"COMx", ""},
               {"LPT1", ""},     {"", ""},          {"/dev/pts/3", "/dev/pts/3"}};
  for (const auto& c : cases) EXPECT_EQ(scanner_port_name(c.bscan), c.port) << c.bscan;
}

// Polls the scanner as the idle loop does, until keys wait or `seconds` pass; the keys typed.
std::string poll_scanner(double seconds = 3) {
  auto start = std::chrono::steady_clock::now();
  while (console::con().keys_waiting() == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    SCANEAN();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string keys;
  while (int key = console::con().inkey()) keys.push_back(static_cast<char>(key));
  return keys;
}

TEST_F(SalesTest, ScannerTypesWholeCodesArrivingInPieces) {
  Pty scanner;
  ctx().settings.CBSCAN = scanner.path();
  ctx().settings.NTSCAN = 100;
  SCANEAN();  // opens the port
  ASSERT_GT(ctx().reg.NBSCAN, 0);
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> typed;  // one entry per code
  } cases[] = {
      {{"4013", "880100", "063"}, {"4013880100063\r"}},
      {{"12345678\r"}, {"12345678\r"}},
      {{"12345678\r\n"}, {"12345678\r\n"}},
      {{"111\r22", "2\r"}, {"111\r", "222\r"}},
      {{std::string(300, '7')}, {std::string(256, '7') + "\r", std::string(44, '7') + "\r"}},
      {{"  4711  "}, {"4711\r"}},
  };
  for (const auto& c : cases) {
    for (const auto& p : c.pieces) {
      scanner.write(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));  // about 14 bytes at 9600 baud
    }
    for (const auto& want : c.typed) EXPECT_EQ(poll_scanner(), want) << c.pieces[0];
    EXPECT_EQ(poll_scanner(0.3), "") << c.pieces[0];
  }
  // Keys typed but not handled when a code arrives are dropped; the code already typed stays in CPOS.
  scanner.write("99\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  console::con().push_key('q');
  SCANEAN();
  EXPECT_EQ(poll_scanner(), "99\r");
}

TEST_F(SalesTest, UnusableScannerPortIsLoggedOnceAndStaysOff) {
  for (const char* bscan : {"COMx", "/nonexistent/scanner"}) {
    scanner_close();
    ctx().settings.CBSCAN = bscan;
    for (int i = 0; i < 10; ++i) SCANEAN();
    EXPECT_EQ(ctx().reg.NBSCAN, -1) << bscan;
  }
  std::string err = testing_support::slurp(shared::log_file(".err"));
  size_t count = 0;
  for (size_t p = 0; (p = err.find("Error open port:", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2u) << err;
  // With no scanner set, nothing is opened.
  scanner_close();
  ctx().settings.CBSCAN = "";
  SCANEAN();
  EXPECT_EQ(ctx().reg.NBSCAN, 0);
}

}  // namespace
}  // namespace reg
