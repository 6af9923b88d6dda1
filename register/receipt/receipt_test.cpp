// The receipt printer documents as they arrive, decoded, at the printer stand-in on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/dbf/workspace.h"
#include "platform/serial/serial.h"
#include "platform/system/paths.h"
#include "register/receipt/receipt.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/dbfopen.h"
#include "shared/settings.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace reg {
namespace {

using tools::PrinterEvent;
using Kind = PrinterEvent::Kind;

using testing_support::ScriptedUi;

std::vector<std::string> texts(const std::vector<PrinterEvent>& ev) { return testing_support::printed_texts(ev); }

// One rendered event per line. Every check passes it as its failure message, so a failing
// expectation shows the whole stream the printer received.
std::string dump(const std::vector<PrinterEvent>& ev) {
  std::string s;
  for (const auto& e : ev) s += tools::render(e) + "\n";
  return s;
}

class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short pauses; questions are left with Esc.
    ui_.printer = &printer_;
    ui_.longest_sleep = 0.01;
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.articles = 60, .headless = false, .ui = &ui_, .printer = &printer_}, &folder_));
    ReceiptState& r = ctx().receipt;
    r.NPOSNUM = 42;
    r.CPOSTYP = "001-Bar";
    r.CPOSINF = "Vielen Dank f\x81r Ihren Einkauf";
    r.APOS.clear();
  }
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }
  // The total is taken as given, not computed from quantity and price, so a return can pass a
  // positive total and check the printed sign.
  void add(int64_t article, std::string text, double qty, double unit, double total, int64_t vat = 1) {
    PosZeile p;
    p.article = article;
    p.text = std::move(text);
    p.quantity = qty;
    p.price_unit = 1;
    p.unit_price = unit;
    p.line_total = total;
    p.vat_group = vat;
    ctx().receipt.APOS.push_back(p);
  }
  // A cut closes every receipt-roll document. On a timeout the failure is only recorded, and the
  // events gathered so far still reach the checks.
  std::vector<PrinterEvent> wait_cut() {
    EXPECT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kCut; }, 10));
    return printer_.events();
  }

  ScriptedUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
  tools::PrinterStandin printer_;
};

TEST_F(ReceiptTest, CashReceiptWithChangeQuantitiesAndCleanTexts) {
  ReceiptState& r = ctx().receipt;
  add(999000, "Kaffee\x1b@ gemahlen", 2, 4.65, 9.30);    // not in the table: DIVERSE, own text cleaned
  add(999001, "Tee", -2, 1.50, 3.00, 2);                   // a return of two
  add(999002, "K\x84se lose", 1.25, 6.40, 8.00, 2);         // a quantity with decimals
  // Slots 3 and 4 carry the two VAT amounts and slot 5 the gross total; with 20.00 paid in cash
  // the change line shows 20.00 - 14.30 = 5.70.
  r.ASUM = {0, 0, 0, 1.48, 0.34, 14.30, 0, 0, 0};
  r.NPOSBAR = 20.00;
  ASSERT_TRUE(EXTBON());
  auto ev = wait_cut();
  auto t = texts(ev);
  std::string all = dump(ev);
  auto has = [&](const std::string& line) { return std::find(t.begin(), t.end(), line) != t.end(); };
  EXPECT_EQ(ev[0].kind, Kind::kSelectDevice) << all;
  EXPECT_TRUE(has("2 x 4.65")) << all;
  // A quantity of -2 with unit price 1.50 prints the price as -1.50, and two lines below the given
  // total 3.00 as -3.00.
  EXPECT_TRUE(has("-2 x -1.50")) << all;
  EXPECT_TRUE(has("1.25 x 6.40")) << all;
  EXPECT_TRUE(has("DIVERSE                       ")) << all;
  // Receipt lines are 40 characters: the text padded to 29 columns, the VAT group digit, then the
  // amount in ten. The entry's Esc byte arrived as a blank.
  EXPECT_TRUE(has("Kaffee @ gemahlen            1      9.30")) << all;
  EXPECT_TRUE(has("Tee                          2     -3.00")) << all;
  EXPECT_TRUE(has("Käse lose                    2      8.00")) << all;
  EXPECT_TRUE(has("MWST 19% (1)                        1.48")) << all;
  EXPECT_TRUE(has("MWST  7% (2)                        0.34")) << all;
  EXPECT_TRUE(has("SUMME EUR                14.30")) << all;
  EXPECT_TRUE(has("BAR                                20.00")) << all;
  EXPECT_TRUE(has("zurück                              5.70")) << all;
  EXPECT_TRUE(has("Vielen Dank für Ihren Einkauf")) << all;
  // No control byte reached the printer as anything but a known command.
  for (const auto& e : ev) EXPECT_NE(e.kind, Kind::kUnknown) << all;
  // The number line: seven digits, sixteen blanks, a date and a time.
  bool number_line = false;
  // Seven zero-padded digits, sixteen blanks and 17 characters of date and time fill the
  // 40-character width.
  for (const auto& s : t) number_line |= s.rfind("0000042" + std::string(16, ' '), 0) == 0 && s.size() == 7 + 16 + 17;
  EXPECT_TRUE(number_line) << all;
  // The footer is centred and the alignment goes back to left before the feed and the cut.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[ev.size() - 1].kind, Kind::kCut);
  EXPECT_EQ(ev[ev.size() - 2].kind, Kind::kFeed);
  EXPECT_EQ(ev[ev.size() - 2].value, 10);
  EXPECT_EQ(ev[ev.size() - 3].kind, Kind::kAlign);
  EXPECT_EQ(ev[ev.size() - 3].value, 0);
}

TEST_F(ReceiptTest, ElevenPositionsPrintNoCodeLinesAndCardNamesThePaymentType) {
  ReceiptState& r = ctx().receipt;
  for (int i = 0; i < 11; ++i) add(999000 + i, "Pos", 1, 1, 1);
  r.ASUM = {0, 0, 0, 0, 0, 11.00, 0, 0, 0};
  r.NPOSBAR = 0;
  // The payment line names the type without its four-character prefix "002-" and carries the total
  // 11.00.
  r.CPOSTYP = "002-EC-Karte";
  r.CPOSINF.clear();
  ASSERT_TRUE(EXTBON());
  auto ev = wait_cut();
  auto t = texts(ev);
  std::string all = dump(ev);
  EXPECT_EQ(std::count(t.begin(), t.end(), "DIVERSE                       "), 0) << all;
  EXPECT_EQ(std::count(t.begin(), t.end(), "EC-Karte                           11.00"), 1) << all;
  // An empty footer leaves no centring behind the total.
  int centre = 0;
  // Counts centre alignments (value 1); the one expected stands before the total, so a centred
  // empty footer would make two.
  for (const auto& e : ev) centre += e.kind == Kind::kAlign && e.value == 1;
  EXPECT_EQ(centre, 1) << all;
}

TEST_F(ReceiptTest, JournalLineAndDrawerPulse) {
  ReceiptState& r = ctx().receipt;
  add(999000, "X", 1, 17.30, 17.30);
  r.ASUM = {0, 0, 0, 0, 0, 17.30, 0, 0, 0};
  // The journal line goes out first, then the drawer pulse; waiting for the drawer event makes
  // sure both have arrived.
  ASSERT_TRUE(EXTJOURNAL());
  ASSERT_TRUE(EXTKASSE());
  ASSERT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kDrawer; }, 10));
  auto ev = printer_.events();
  std::string all = dump(ev);
  bool journal = false;
  // Only the last text on station 1 decides the result, since each one overwrites the flag.
  for (const auto& e : ev) {
    if (e.kind == Kind::kText && e.station == 1) {
      // A blank, the seven-digit number and a blank make 9; then two eight-character fields each
      // followed by a blank, a three-character field and a ten-column amount, 40 in all.
      journal = e.text.rfind(" 0000042 ", 0) == 0 && e.text.size() == 9 + 8 + 1 + 8 + 1 + 3 + 10 &&
                e.text.substr(e.text.size() - 13) == "001     17.30";
    }
  }
  EXPECT_TRUE(journal) << all;
  EXPECT_EQ(ev.back().kind, Kind::kDrawer);
  // The pulse's byte 0 and the two bytes after it, 0x32 each, rendered in decimal as "50,50".
  EXPECT_EQ(ev.back().value, 0);
  EXPECT_EQ(ev.back().text, "50,50");
}

TEST_F(ReceiptTest, CompanyLinesFromTableOverriddenBySettings) {
  std::vector<std::string> first = DATFIRMA();
  ASSERT_EQ(first.size(), 9u);
  // DATFIRMA returns the setting with its BEL byte kept; only the printout turns it into a blank,
  // as "Laden  am Markt" below shows.
  shared::SETINI("SYSTEM", "NAME1", xbase::Value("Laden\x07 am Markt"));
  shared::SETINI("SYSTEM", "MAIL", xbase::Value("info@example.org"));
  std::vector<std::string> f = DATFIRMA();
  EXPECT_EQ(f[0], "Laden\x07 am Markt");
  EXPECT_EQ(f[8], "info@example.org");
  EXPECT_EQ(f[2], first[2]);
  add(999000, "X", 1, 1, 1);
  ctx().receipt.ASUM = {0, 0, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_TRUE(EXTBON());
  auto t = texts(wait_cut());
  EXPECT_NE(std::find(t.begin(), t.end(), "Laden  am Markt"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "MAIL:info@example.org"), t.end());
}

// In a shared installation the receipt numbers of the registers overlap: the till receipt prints this
// register's redemptions, address and cash-book time of its number, never another register's rows of it.
// A row whose register field is 0 (written before the field was filled) is register 1's.
TEST_F(ReceiptTest, AnotherRegistersRowsOfTheSameNumberAreNotOnTheReceipt) {
  // This register is number 1; rows carrying 2 in their register field (KT10, GP06, KT13) belong
  // to the other register.
  ctx().paths.NPATH = 2;
  ctx().settings.NKASSE = 1;
  using xbase::Value;
  // An ASSERT inside the lambda leaves only the lambda, so the test goes on, already marked as
  // failed.
  auto append = [&](const std::string& name, const std::vector<std::string>& indexes,
                    const std::vector<std::pair<const char*, Value>>& fields) {
    auto t = testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", name, indexes);
    ASSERT_TRUE(t->append().ok());
    for (const auto& [f, v] : fields) ASSERT_TRUE(t->put(f, v).ok()) << f;
    ASSERT_TRUE(t->commit().ok());
  };
  // Register 2's receipt 42 was made first: its rows come first under the number.
  append("KT4000", {"KT4001"},
         {{"KT04", Value(int64_t{42})}, {"KT05", Value("Fremd GmbH")}, {"KT07", Value("Weg 2")},
          {"KT08", Value("12345")}, {"KT09", Value("Anderswo")}, {"KT10", Value(int64_t{2})}});
  // Register 2's row of receipt 42, whose GP04 number must not appear after GUTSCHEIN.
  append("GP1000", {"GP1001", "GP1002"},
         {{"GP04", Value(int64_t{2000001})}, {"GP05", Value(int64_t{42})}, {"GP06", Value(int64_t{2})},
          {"GP07", Value(7.00)}});
  // Register 2's cash-book row of the number, with a date and time the receipt must not print.
  append("KT5000", {"KT5001"},
         {{"KT01", Value(xbase::Date::from_ymd(2020, 1, 1))}, {"KT04", Value(int64_t{42})},
          {"KT05", Value("11:11:11")}, {"KT06", Value(int64_t{0})}, {"KT13", Value(int64_t{2})}});
  // Register 1's own row of the same number, appended last, so the lookup has to pass over
  // register 2's earlier row.
  append("GP1000", {"GP1001", "GP1002"},
         {{"GP04", Value(int64_t{1000001})}, {"GP05", Value(int64_t{42})}, {"GP06", Value(int64_t{1})},
          {"GP07", Value(10.00)}});
  ReceiptState& r = ctx().receipt;
  add(999000, "X", 1, 30, 30);
  r.ASUM = {0, 0, 0, 0, 0, 30, 0, 0, 0};
  r.AGUT = {0, 10.00, 0, 5.00};
  r.NPOSBAR = 20.00;
  auto print = [&] {
    printer_.clear();
    EXPECT_TRUE(EXTBON());
    return dump(wait_cut());
  };
  std::string all = print();
  EXPECT_NE(all.find("GUTSCHEIN 1000001"), std::string::npos) << all;
  EXPECT_EQ(all.find("GUTSCHEIN 2000001"), std::string::npos) << all;
  EXPECT_EQ(all.find("Kunde"), std::string::npos) << all;
  EXPECT_EQ(all.find("Fremd"), std::string::npos) << all;
  EXPECT_EQ(all.find("01.01.20"), std::string::npos) << all;
  EXPECT_EQ(all.find("11:11:11"), std::string::npos) << all;
  EXPECT_TRUE(BONKUNDE().empty());
  // Register 1's own address of the number (register field 0) after register 2's.
  append("KT4000", {"KT4001"},
         {{"KT04", Value(int64_t{42})}, {"KT05", Value("Eigen KG")}, {"KT07", Value("Platz 1")},
          {"KT08", Value("54321")}, {"KT09", Value("Hier")}, {"KT10", Value(int64_t{0})}});
  all = print();
  EXPECT_NE(all.find("Eigen KG"), std::string::npos) << all;
  EXPECT_EQ(all.find("Fremd"), std::string::npos) << all;
  ASSERT_FALSE(BONKUNDE().empty());
  EXPECT_EQ(BONKUNDE()[0].substr(0, 8), "Eigen KG");
}

// Status 1 answers 0x16, then 0x12, and repeats its last reply; status 5 answers 0x40, so four
// requests give 0x16, 0x12, 0x12, 0x40.
TEST(PrinterStandin, AnswersStatusRequestsAsScripted) {
  tools::PrinterStandin printer;
  ASSERT_TRUE(printer.ok());
  printer.script_status(1, {0x16, 0x12});
  printer.set_status(5, 0x40);
  int port = serial::open(printer.port_path());
  ASSERT_GT(port, 0);
  ASSERT_TRUE(serial::init(port, serial::LineSettings{}));
  std::string replies;
  for (std::string_view request : {esc::kPrinterStatus, esc::kPrinterStatus, esc::kPrinterStatus, esc::kSlipStatus}) {
    ASSERT_EQ(serial::write_some(port, request, 1000), 3);
    char c = 0;
    ASSERT_EQ(serial::read(port, &c, 1, 5000), 1);
    replies += c;
  }
  serial::close(port);
  EXPECT_EQ(replies, std::string("\x16\x12\x12\x40"));
}

TEST(ReceiptText, WrapAndPrintable) {
  // "eins zwei" fills exactly nine columns and stays on one line; a word longer than the width is
  // cut into four-character pieces.
  EXPECT_EQ(wrap_text("eins zwei drei", 9), (std::vector<std::string>{"eins zwei", "drei"}));
  EXPECT_EQ(wrap_text("abcdefghijk", 4), (std::vector<std::string>{"abcd", "efgh", "ijk"}));
  EXPECT_EQ(wrap_text("a\r\nb", 10), (std::vector<std::string>{"a", "b"}));
  // Esc, DEL and 0x10 become blanks; the byte 0x81, above 127, passes unchanged.
  EXPECT_EQ(printable(std::string("a\x1b\x7f\x10z\x81", 6)), std::string("a   z\x81"));
  EXPECT_EQ(quantity_text(2), "2");
  EXPECT_EQ(quantity_text(-1.5), "-1.50");
  // -0.001 rounds to zero and prints without a minus sign, right-aligned in the default ten
  // columns.
  EXPECT_EQ(amount_text(-0.001), "      0.00");
  // The wait rises by half a second at steps the checks place just after 30, 60 and 90 positions.
  EXPECT_EQ(close_wait(30), 0.5);
  EXPECT_EQ(close_wait(31), 1.0);
  EXPECT_EQ(close_wait(61), 1.5);
  EXPECT_EQ(close_wait(91), 2.0);
}

TEST(PrinterDecoder, SplitCommandsAndStatusRequests) {
  tools::PrinterDecoder d;
  std::vector<PrinterEvent> ev;
  std::string bytes = std::string("\x1b=\x01\x1b" "c0\x04" "Gr\x94\xe1" "e\r\n\x0c\x10\x04\x05", 18);
  // Feeding one byte at a time checks that commands split across reads are put back together.
  for (char c : bytes) d.feed(std::string_view(&c, 1), ev);
  // The CR LF ends the text without an event of its own; the text carries station 4 from the
  // slip-station command before it.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[2].text, "Größe");
  EXPECT_EQ(ev[2].station, 4);
  EXPECT_EQ(ev[3].kind, Kind::kFormFeed);
  EXPECT_EQ(ev[4].kind, Kind::kStatusRequest);
  EXPECT_EQ(ev[4].value, 5);
}

}  // namespace
}  // namespace reg
