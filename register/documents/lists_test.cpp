#include "register/documents/lists.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/console/console.h"
#include "register/documents/spreadsheet.h"
#include "register/documents/test_tables.h"
#include "register/testing/demo_register.h"
#include "shared/testing/tmux_session.h"
#include "shared/ui.h"
#include "tools/demo_data.h"

namespace {

using namespace documents_test;
using testing_support::run_command;
using testing_support::slurp;
using testing_support::spit;

std::string q(const std::string& s) { return "'" + s + "'"; }

// Runs of blanks as one: the text tool spaces a grid line by its own measure.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// A register 1 with a cash book over three days, receipts, lines, one voucher redemption, vouchers of
// registers 1 and 2, stored orders, and the list forms 42, 43 and 45.
struct ListInstall : Install {
  explicit ListInstall(bool with_forms = true) {
    spit(dir.file("kasse.ini"), "[SYSTEM]\r\nPDFPASS=qwertzui\r\n");
    auto& c = reg::ctx();
    c.receipt.NARTBAR = 1;
    c.receipt.NARTEC = 2;
    table("KT1000", {{{"KT04", I(1003)}, {"KT06", T("001-Bar")}}});
    table("KT5000",
          {{{"KT04", I(100)}, {"KT01", D(2026, 11, 30)}, {"KT06", I(3)}, {"KT07", T("Anfang")}, {"KT11", N(50)},
            {"KT12", N(150)}, {"KT13", I(1)}},
           {{"KT04", I(101)}, {"KT01", D(2026, 12, 1)}, {"KT05", T("08:00:00")}, {"KT06", I(3)},
            {"KT07", T("Wechselgeld")}, {"KT11", N(100)}, {"KT12", N(250)}, {"KT13", I(1)}},
           // An old row without a register: register 1 claims it.
           {{"KT04", I(1001)}, {"KT01", D(2026, 12, 1)}, {"KT05", T("09:10:00")}, {"KT06", I(1)},
            {"KT07", T("Kassenbon")}, {"KT10", N(0.59)}, {"KT11", N(23.5)}, {"KT12", N(273.5)}, {"KT13", I(0)}},
           {{"KT04", I(1002)}, {"KT01", D(2026, 12, 1)}, {"KT05", T("09:20:00")}, {"KT06", I(1)},
            {"KT07", T("Kassenbon")}, {"KT11", N(10)}, {"KT12", N(273.5)}, {"KT13", I(1)}},
           {{"KT04", I(102)}, {"KT01", D(2026, 12, 1)}, {"KT05", T("12:00:00")}, {"KT06", I(4)},
            {"KT07", T("B\x81romaterial & <Porto>")}, {"KT11", N(-12.3)}, {"KT12", N(261.2)}, {"KT13", I(1)}},
           {{"KT04", I(1003)}, {"KT01", D(2026, 12, 2)}, {"KT05", T("10:00:00")}, {"KT06", I(1)},
            {"KT07", T("Kassenbon")}, {"KT11", N(5)}, {"KT12", N(266.2)}, {"KT13", I(1)}},
           {{"KT04", I(1004)}, {"KT01", D(2026, 12, 2)}, {"KT06", I(1)}, {"KT11", N(7)}, {"KT12", N(7)},
            {"KT13", I(2)}}});
    table("KT2000", {{{"KT04", I(1001)}, {"KT08", I(1)}},
                     {{"KT04", I(1002)}, {"KT08", I(2)}},
                     {{"KT04", I(1003)}, {"KT08", I(1)}}});
    table("KT3000", {{{"KT04", I(1001)}, {"KT06", I(1)}, {"KT09", N(9)}, {"KT10", I(2)}},
                     {{"KT04", I(1001)}, {"KT06", I(1)}, {"KT09", N(14.5)}, {"KT10", I(1)}}});
    table("GP1000", {{{"GP04", I(100005)}, {"GP05", I(1003)}, {"GP07", N(5)}}});
    table("GU1000", {{{"GU00", T("KASSE 1")}, {"GU01", D(2026, 12, 1)}, {"GU04", I(100005)}, {"GU06", N(20)},
                      {"GU07", N(5)}},
                     {{"GU00", T("KASSE 1")}, {"GU01", D(2026, 12, 1)}, {"GU04", I(100006)}, {"GU06", N(10)},
                      {"GU07", N(10)}},
                     {{"GU00", T("KASSE 2")}, {"GU01", D(2026, 12, 1)}, {"GU04", I(200000)}, {"GU06", N(30)},
                      {"GU07", N(0)}}});
    table("LA1000", {{{"LA04", I(1001)}, {"LA05", T("4001")}, {"LA06", T("K\x84se & Brot")}}});
    table("KT6000", {{{"KT00", I(-100001)}, {"KT01", I(0)}, {"KT02", I(1001)}, {"KT03", I(2)}},
                     {{"KT00", I(-100000)}, {"KT01", I(0)}, {"KT02", I(1001)}, {"KT03", I(1)}},
                     {{"KT00", I(-100002)}, {"KT01", I(1)}, {"KT02", I(1001)}, {"KT03", I(9)}},
                     {{"KT00", I(-200000)}, {"KT01", I(0)}, {"KT02", I(4711)}, {"KT03", I(5)}}});
    std::vector<Row> forms;
    if (with_forms) {
      forms = {
          {{"FM04", I(42)},
           {"FM05", T("Kassenbuch")},
           {"FM10", T("&B_NAME. Kassenbuch Seite &SNR.\r\nPos    Eingang    Ausgang    Bestand\r\n")},
           {"FM13", T("STR(SATZ->NUM,3)+' '+SATZ->EIN+' '+SATZ->AUS+' '+STR(SATZ->EUR,10,2)+' '+"
                      "DTOC(SATZ->TAG)+' '+SATZ->INF")},
           {"FM14", T("Ein &SUM1. Aus &SUM2. Anfang &SUM3. Ende &SUM4.\r\nSummen &SUM5./&SUM6.\r\n")}},
          {{"FM04", I(43)},
           {"FM05", T("Gutscheine")},
           {"FM10", T("Gutscheine Seite &PNR.\r\n")},
           {"FM13", T("STR(SATZ->IDNR,7)+' '+SATZ->DATE+' '+SATZ->INFO+STR(SATZ->EUR2,10,2)")},
           {"FM14", T("")}},
          {{"FM04", I(45)},
           {"FM05", T("Kassenjournal")},
           {"FM10", T("Journal &TD.\r\n")},
           {"FM13", T("STR(SATZ->IDNR,7)+' '+SATZ->TYPE+' '+SATZ->INFO+STR(SATZ->EUR1,10,2)+STR(SATZ->BEST,10,2)")},
           {"FM14", T("Ende\r\n")}}};
    }
    table("FM1000", forms);
  }

  std::string pdf() const { return dir.file("export.pdf"); }
  std::string pdf_text() const { return squeeze(run_command("pdftotext -layout " + q(pdf()) + " - 2>&1")); }
  std::string xml() const { return dir.file("kasse.xml"); }
};

TEST(ListExport, CashBookOfAPeriodIsAProtectedListPdf) {
  ListInstall in;
  documents::KT2BUCH(xbase::Date::from_ymd(2026, 12, 1), xbase::Date::from_ymd(2026, 12, 2));
  ASSERT_EQ(in.opened, std::vector<std::string>{in.pdf()});
  const std::string check = run_command("qpdf --check " + q(in.pdf()) + " 2>&1; echo rc=$?");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
  const std::string enc = run_command("qpdf --show-encryption " + q(in.pdf()) + " 2>&1");
  EXPECT_NE(enc.find("R = 3"), std::string::npos) << enc;
  EXPECT_NE(enc.find("User password = \n"), std::string::npos) << enc;
  EXPECT_NE(enc.find("print high resolution: allowed"), std::string::npos) << enc;
  EXPECT_NE(enc.find("modify other: not allowed"), std::string::npos) << enc;
  EXPECT_NE(run_command("qpdf --password=qwertzui --show-encryption " + q(in.pdf()) + " 2>&1")
                .find("Supplied password is owner password"),
            std::string::npos);

  const std::string text = in.pdf_text();
  // Opening balance 150.00; day 1: 114.50 at 19 % and 9.00 at 7 % cash, the card sale is not listed,
  // the payout; day 2: the 5.00 paid in cash (the voucher redeemed on it brought no cash): the list ends
  // at the drawer's balance.
  EXPECT_NE(text.find("Poskasse Kassenbuch Seite 1"), std::string::npos) << text;
  EXPECT_NE(text.find("1 114.50 264.50 01.12.26 Bareinnahme"), std::string::npos) << text;
  EXPECT_NE(text.find("2 9.00 273.50 01.12.26 Bareinnahme"), std::string::npos) << text;
  EXPECT_NE(text.find("3 -12.30 261.20 01.12.26 B\xc3\xbcromaterial & <Porto>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("4 5.00 266.20 02.12.26 Bareinnahme"), std::string::npos) << text;
  EXPECT_EQ(text.find("Karteneinnahme"), std::string::npos) << text;
  EXPECT_NE(text.find("Ein 128.50 Aus 12.30 Anfang 150.00 Ende 266.20\nSummen 278.50/ 278.50"),
            std::string::npos)
      << text;
  // The row without a register now belongs to register 1; the temporary table is gone.
  std::unique_ptr<dbf::Table> kt5;
  ASSERT_TRUE(dbf::Table::open(in.data + "/KT5000.DBF", false, kt5).ok());
  kt5->go_to(3);
  EXPECT_EQ(kt5->get("KT13").as_integer(), 1);
  EXPECT_FALSE(sys::exists(in.dir.file("kasse.dbf")));
  // The password is never logged.
  EXPECT_EQ(in.log().find("qwertzui"), std::string::npos);
  EXPECT_NE(in.log().find("Beleg 42"), std::string::npos);
}

// A voucher sold for cash is cash in the drawer: the list takes it in, and ends at the drawer's balance.
TEST(ListExport, CashBookTakesVoucherSalesAndEndsAtTheDrawersBalance) {
  ListInstall in;
  for (const char* f : {"KT5000.DBF", "KT5001.NTX", "KT5002.NTX"}) std::remove((in.data + "/" + f).c_str());
  in.table("KT5000",
           {{{"KT04", I(1)}, {"KT01", D(2026, 12, 1)}, {"KT06", I(3)}, {"KT07", T("Wechselgeld")}, {"KT11", N(100)},
             {"KT12", N(100)}, {"KT13", I(1)}},
            {{"KT04", I(2)}, {"KT01", D(2026, 12, 1)}, {"KT06", I(5)}, {"KT07", T("GUTSCHEIN 100007")},
             {"KT11", N(20)}, {"KT12", N(120)}, {"KT13", I(1)}},
            {{"KT04", I(1003)}, {"KT01", D(2026, 12, 1)}, {"KT06", I(1)}, {"KT07", T("Kassenbon")}, {"KT11", N(5)},
             {"KT12", N(125)}, {"KT13", I(1)}}});
  documents::KT2BUCH(xbase::Date::from_ymd(2026, 12, 1), xbase::Date::from_ymd(2026, 12, 1));
  const std::string text = in.pdf_text();
  EXPECT_NE(text.find("1 105.00 105.00 01.12.26 Bareinnahme"), std::string::npos) << text;
  EXPECT_NE(text.find("2 20.00 125.00 01.12.26 GUTSCHEIN 100007"), std::string::npos) << text;
  EXPECT_NE(text.find("Anfang 0.00 Ende 125.00"), std::string::npos) << text;
}

TEST(ListExport, LongerListHasHeaderAndFooterOnEveryPageAndTheSumsOnlyAtTheEnd) {
  ListInstall in;
  for (const char* f : {"KT5000.DBF", "KT5001.NTX", "KT5002.NTX"}) std::remove((in.data + "/" + f).c_str());
  std::vector<Row> rows = {{{"KT04", I(1)}, {"KT01", D(2026, 12, 1)}, {"KT06", I(3)}, {"KT07", T("Wechselgeld")},
                            {"KT11", N(100)}, {"KT12", N(100)}, {"KT13", I(1)}}};
  for (int i = 0; i < 80; ++i) {
    rows.push_back({{"KT04", I(2 + i)}, {"KT01", D(2026, 12, 1)}, {"KT06", I(4)}, {"KT07", T("Porto")},
                    {"KT11", N(-1)}, {"KT12", N(99 - i)}, {"KT13", I(1)}});
  }
  in.table("KT5000", rows);
  documents::KT2BUCH(xbase::Date::from_ymd(2026, 12, 1), xbase::Date::from_ymd(2026, 12, 1));
  EXPECT_EQ(run_command("qpdf --show-npages " + q(in.pdf()) + " 2>&1"), "2\n");
  const std::string page1 = squeeze(run_command("pdftotext -layout -f 1 -l 1 " + q(in.pdf()) + " - 2>&1"));
  const std::string page2 = squeeze(run_command("pdftotext -layout -f 2 -l 2 " + q(in.pdf()) + " - 2>&1"));
  // 72 rows at 12 points, budget 70: 2 header lines, rows up to line 69, then the two footer lines.
  EXPECT_NE(page1.find("Kassenbuch Seite 1"), std::string::npos) << page1;
  EXPECT_NE(page1.find("\n 67 -1.00 34.00 01.12.26 Porto"), std::string::npos) << page1;
  EXPECT_EQ(page1.find(" 68 -1.00"), std::string::npos) << page1;
  EXPECT_NE(page1.find("Ein Aus Anfang Ende\nSummen /\n"), std::string::npos) << page1;
  EXPECT_NE(page2.find("Kassenbuch Seite 2"), std::string::npos) << page2;
  EXPECT_NE(page2.find("81 -1.00 20.00 01.12.26 Porto"), std::string::npos) << page2;
  EXPECT_NE(page2.find("Ein 100.00 Aus 80.00 Anfang 0.00 Ende 20.00\nSummen 100.00/ 100.00"), std::string::npos)
      << page2;
}

TEST(ListExport, JournalAndVouchersAsListPdfs) {
  ListInstall in;
  documents::KT2DBF(xbase::Date::from_ymd(2026, 12, 1), xbase::Date::from_ymd(2026, 12, 2));
  std::string text = in.pdf_text();
  // The journal: 1003 takes 5.00 in cash, as its balance shows, after the voucher that shows as
  // " GUT 100005"; umlauts come back.
  EXPECT_NE(text.find(" 101 Einzahlung Wechselgeld 100.00 250.00"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" 1003 Kassenbon Kassenbon GUT 100005 5.00 266.20"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" 102 Auszahlung B\xc3\xbcromaterial & <Porto> 0.00 261.20"), std::string::npos) << text;
  EXPECT_EQ(text.find(" 1004 "), std::string::npos) << text;
  EXPECT_NE(text.find("Ende"), std::string::npos) << text;
  const std::string check = run_command("qpdf --check " + q(in.pdf()) + " 2>&1; echo rc=$?");
  EXPECT_NE(check.find("rc=0"), std::string::npos) << check;

  // Vouchers of register 1 only; with order 2 only those with a remaining value.
  documents::GU2DBF(1);
  text = in.pdf_text();
  EXPECT_NE(text.find("100005 01.12.26 KASSE 1 15.00"), std::string::npos) << text;
  EXPECT_NE(text.find("100006 01.12.26 KASSE 1 0.00"), std::string::npos) << text;
  EXPECT_EQ(text.find("200000"), std::string::npos) << text;
  documents::GU2DBF(2);
  text = in.pdf_text();
  EXPECT_NE(text.find("100005"), std::string::npos) << text;
  EXPECT_EQ(text.find("100006"), std::string::npos) << text;
}

// The journal's cash columns explain its balance column, as the drawer counts: a voucher sold for cash is
// cash income, a voucher redeemed is none (it stays in the voucher column). A day of a deposit, a cash
// receipt of 30.00 paid 20.00 after a voucher of 10.00, a card receipt of 11.90 with a voucher of 5.00, a
// voucher sold for 25.00, a delivery note, a payout and a cash receipt; read back from the spreadsheet, in
// every row but the delivery note's the cash income and the payouts are the change of the balance.
TEST(ListExport, JournalCashColumnsExplainItsBalance) {
  ListInstall in(false);
  // This day's cash book, headers and redemptions in place of the installation's.
  for (const auto& f : std::filesystem::directory_iterator(in.data)) {
    const std::string name = f.path().filename().string();
    for (const char* family : {"KT50", "KT20", "GP10"}) {
      if (name.rfind(family, 0) == 0) std::filesystem::remove(f.path());
    }
  }
  auto row = [](int64_t number, int64_t kind, const char* text, double amount, double balance) {
    return Row{{"KT04", I(number)}, {"KT01", D(2026, 12, 3)}, {"KT05", T("10:00:00")}, {"KT06", I(kind)},
               {"KT07", T(text)},   {"KT11", N(amount)},      {"KT12", N(balance)},    {"KT13", I(1)}};
  };
  in.table("KT5000", {row(2001, 3, "Wechselgeld", 100.00, 100.00), row(2002, 1, "Kassenbon", 20.00, 120.00),
                      row(2003, 1, "Kassenbon", 6.90, 120.00), row(2004, 5, "Gutschein 100007", 25.00, 145.00),
                      row(2005, 1, "Lieferschein", 16.99, 145.00), row(2006, 4, "Porto", -5.00, 140.00),
                      row(2007, 1, "Kassenbon", 11.90, 151.90)});
  in.table("KT2000", {{{"KT04", I(2002)}, {"KT08", I(1)}},
                      {{"KT04", I(2003)}, {"KT08", I(2)}},
                      {{"KT04", I(2005)}, {"KT08", I(5)}, {"KT10", I(3)}},
                      {{"KT04", I(2007)}, {"KT08", I(1)}}});
  in.table("GP1000", {{{"GP04", I(100005)}, {"GP05", I(2002)}, {"GP07", N(10)}},
                      {{"GP04", I(100006)}, {"GP05", I(2003)}, {"GP07", N(5)}}});
  documents::KT2DBF(xbase::Date::from_ymd(2026, 12, 3), xbase::Date::from_ymd(2026, 12, 3));
  ASSERT_EQ(in.opened, std::vector<std::string>{in.xml()});
  // The rows of the workbook: number, date, time, type, text, cash income, card, delivery note, payout,
  // voucher, balance.
  const std::string x = slurp(in.xml());
  std::vector<std::vector<std::string>> rows;
  for (size_t at = x.find("<Row>"); at != std::string::npos; at = x.find("<Row>", at + 1)) {
    const size_t end = x.find("</Row>", at);
    std::vector<std::string> cells;
    for (size_t d = x.find("<Data", at); d < end; d = x.find("<Data", d + 1)) {
      const size_t open = x.find('>', d) + 1;
      cells.push_back(x.substr(open, x.find("</Data>", open) - open));
    }
    if (cells.size() == 11 && cells[0] != "Nummer") rows.push_back(cells);
  }
  ASSERT_EQ(rows.size(), 7u) << x;
  auto cents = [](const std::string& s) { return std::llround(std::stod(s) * 100); };
  struct Expected {
    const char* number;
    int64_t cash, card, delivery, payout, voucher;
  } expected[] = {{"2001", 10000, 0, 0, 0, 0},  {"2002", 2000, 0, 0, 0, -1000}, {"2003", 0, 690, 0, 0, -500},
                  {"2004", 2500, 0, 0, 0, 2500}, {"2005", 0, 0, 1699, 0, 0},     {"2006", 0, 0, 0, -500, 0},
                  {"2007", 1190, 0, 0, 0, 0}};
  int64_t balance = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(r[0] + " " + r[3]);
    EXPECT_EQ(r[0], e.number);
    EXPECT_EQ((std::vector<int64_t>{cents(r[5]), cents(r[6]), cents(r[7]), cents(r[8]), cents(r[9])}),
              (std::vector<int64_t>{e.cash, e.card, e.delivery, e.payout, e.voucher}));
    if (e.delivery == 0) EXPECT_EQ(cents(r[5]) + cents(r[8]), cents(r[10]) - balance);
    balance = cents(r[10]);
  }
  EXPECT_EQ(balance, 15190);
}

// In a shared installation the receipt numbers of the registers overlap: the journal's payment and voucher
// columns and the cash book's receipts take this register's header, lines and redemptions of a number,
// never another register's rows of it (rows of register field 0 are register 1's).
TEST(ListExport, AnotherRegistersRowsOfTheSameNumberLeaveTheListsAsTheyAre) {
  ListInstall in;
  reg::ctx().paths.NPATH = 2;
  reg::ctx().settings.NKASSE = 1;
  const xbase::Date from = xbase::Date::from_ymd(2026, 12, 1), to = xbase::Date::from_ymd(2026, 12, 2);
  auto lists = [&] {
    documents::KT2DBF(from, to);
    std::string text = in.pdf_text();
    documents::KT2BUCH(from, to);
    return text + in.pdf_text();
  };
  const std::string alone = lists();
  ASSERT_NE(alone.find("GUT 100005"), std::string::npos) << alone;
  // Register 2's receipts 1001 and 1003 (a card sale with a reduced-rate line and a redemption), made first.
  auto with_others = [&](const std::string& name, std::vector<Row> others) {
    std::vector<Row> rows = in.rows(name);
    rows.insert(rows.begin(), others.begin(), others.end());
    dbf::workspace().close_all();
    // The table and its index files (KT2000, KT2001.NTX, ...) are made anew.
    for (const auto& e : std::filesystem::directory_iterator(in.data)) {
      if (e.path().filename().string().rfind(name.substr(0, 3), 0) == 0) std::filesystem::remove(e.path());
    }
    in.table(name, rows);
  };
  with_others("KT2000", {{{"KT04", I(1001)}, {"KT08", I(2)}, {"KT16", I(2)}},
                         {{"KT04", I(1003)}, {"KT08", I(2)}, {"KT16", I(2)}}});
  with_others("KT3000", {{{"KT04", I(1001)}, {"KT06", I(1)}, {"KT09", N(40)}, {"KT10", I(2)}, {"KT14", I(2)}}});
  with_others("GP1000", {{{"GP04", I(200009)}, {"GP05", I(1003)}, {"GP06", I(2)}, {"GP07", N(3)}}});
  const std::string shared = lists();
  EXPECT_EQ(shared, alone);
  EXPECT_EQ(shared.find("200009"), std::string::npos) << shared;
}

TEST(ListExport, EmptyOwnerPasswordStillProtectsAndAnEmptyPeriodHasNoPages) {
  ListInstall in;
  spit(in.dir.file("kasse.ini"), "[SYSTEM]\r\nPDFPASS=\r\n");
  documents::KT2DBF(xbase::Date::from_ymd(2026, 12, 20), xbase::Date::from_ymd(2026, 12, 31));
  ASSERT_EQ(in.opened, std::vector<std::string>{in.pdf()});
  EXPECT_NE(in.log().find("PDFPASS leer"), std::string::npos) << in.log();
  const std::string enc = run_command("qpdf --show-encryption " + q(in.pdf()) + " 2>&1");
  EXPECT_NE(enc.find("modify other: not allowed"), std::string::npos) << enc;
  EXPECT_EQ(run_command("qpdf --show-npages " + q(in.pdf()) + " 2>&1"), "0\n");
}

struct RecordingUi : shared::Ui {
  std::vector<std::string> alerts;
  int alert(const std::string& text, const std::vector<std::string>&) override {
    alerts.push_back(text);
    return 1;
  }
  int wait_line(int, const std::string&, const std::string&, double) override { return 0; }
  void pause(double) override {}
};

TEST(ListExport, EveryListSaysWhichFileItWrote) {
  ListInstall in;
  const xbase::Date from = xbase::Date::from_ymd(2026, 12, 1), to = xbase::Date::from_ymd(2026, 12, 2);
  const std::vector<std::pair<const char*, std::function<void()>>> lists = {
      {"cash book", [&] { documents::KT2BUCH(from, to); }},
      {"journal", [&] { documents::KT2DBF(from, to); }},
      {"vouchers", [] { documents::GU2DBF(1); }}};
  for (const auto& [name, make] : lists) {
    RecordingUi ui;
    shared::set_ui(&ui);
    make();
    shared::set_ui(nullptr);
    EXPECT_EQ(ui.alerts, std::vector<std::string>{"Liste gespeichert: " + in.pdf()}) << name;
  }
}

// Each list shows in the status box that it is being made and which page it writes, from the reading of
// the rows to the saved file; the box is gone afterwards.
TEST(ListExport, EveryListShowsItsProgressAndClearsIt) {
  ListInstall in;
  const xbase::Date from = xbase::Date::from_ymd(2026, 12, 1), to = xbase::Date::from_ymd(2026, 12, 2);
  const std::vector<std::pair<const char*, std::function<void()>>> lists = {
      {"cash book", [&] { documents::KT2BUCH(from, to); }},
      {"journal", [&] { documents::KT2DBF(from, to); }},
      {"vouchers", [] { documents::GU2DBF(1); }}};
  console::Headless& h = console::start_headless();
  for (const auto& [name, make] : lists) {
    testing_support::StatusBoxTexts shown(h);
    make();
    EXPECT_EQ(shown.texts, (std::vector<std::string>{"Liste wird erstellt...", "Liste: Seite 1"})) << name;
    EXPECT_FALSE(testing_support::StatusBoxTexts::shown(console::con().screen())) << name;
  }
}

TEST(ListExport, NoVoucherFoundIsShown) {
  ListInstall in;
  reg::ctx().settings.NKASSE = 3;
  RecordingUi ui;
  shared::set_ui(&ui);
  documents::GU2DBF(1);
  shared::set_ui(nullptr);
  EXPECT_EQ(ui.alerts, std::vector<std::string>{"Achtung keine Gutscheine gefunden!"});
  EXPECT_TRUE(in.opened.empty());
}

TEST(ListExport, DemoJournalShowsEveryColumnOnThePage) {
  ListInstall in;
  // The demo installation's own list forms replace the small ones of the fixture.
  const tools::TableDef* def = tools::demo_table("FM1000");
  ASSERT_NE(def, nullptr);
  std::vector<Row> forms;
  tools::generate_rows(*def, {}, [&](const std::vector<xbase::Value>& values) {
    Row row;
    for (size_t i = 0; i < values.size(); ++i) row[def->fields[i].name] = values[i];
    forms.push_back(row);
    return true;
  });
  for (const char* f : {"FM1000.DBF", "FM1000.DBT", "FM1001.NTX"}) std::remove((in.data + "/" + f).c_str());
  in.table("FM1000", forms);
  documents::KT2DBF(xbase::Date::from_ymd(2026, 12, 1), xbase::Date::from_ymd(2026, 12, 2));
  const std::string text = in.pdf_text();
  // The header on one line, and the last row up to its balance, the rightmost column.
  EXPECT_NE(text.find("Beleg Datum Zeit Art Text Bar Karte Auszahl. Sonstige Gutschein Bestand\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" 1003 02.12.26 10:00:00 Kassenbon Kassenbon GUT 100005 5.00 0.00 0.00 0.00 -5.00 266,20"),
            std::string::npos)
      << text;
  // Every word ends inside the page (text off the page would not be extracted at all).
  const std::string boxes = run_command("pdftotext -bbox " + q(in.pdf()) + " - 2>&1");
  const auto number_after = [&](const std::string& key, size_t from) {
    return std::stod(boxes.substr(boxes.find(key, from) + key.size()));
  };
  const size_t page = boxes.find("<page ");
  ASSERT_NE(page, std::string::npos) << boxes;
  const double width = number_after("width=\"", page);
  int words = 0;
  for (size_t at = boxes.find("<word ", page); at != std::string::npos; at = boxes.find("<word ", at + 1)) {
    ++words;
    const double right = number_after("xMax=\"", at);
    const size_t end = boxes.find("</word>", at);
    EXPECT_LE(right, width) << boxes.substr(at, end - at);
  }
  EXPECT_GT(words, 20);
}

// Parses the workbook with an XML parser: true when it is well-formed.
bool well_formed(const std::string& path) {
  return run_command("xmllint --noout " + q(path) + " 2>&1; echo rc=$?") == "rc=0\n";
}

TEST(ListExport, StoredOrdersAlwaysGoToTheSpreadsheet) {
  ListInstall in;
  documents::ARC2DBF();
  ASSERT_EQ(in.opened, std::vector<std::string>{in.xml()});
  EXPECT_TRUE(well_formed(in.xml()));
  const std::string x = slurp(in.xml());
  // Newest order number first, sent and deleted-article orders left out; the umlaut in windows-1252.
  const std::string row1 = "      <Row>\r\n        <Cell>\r\n          <Data ss:Type=\"Number\">-100000</Data>\r\n"
                           "        </Cell>\r\n        <Cell>\r\n          <Data ss:Type=\"String\">4001           "
                           "</Data>\r\n        </Cell>\r\n        <Cell>\r\n          <Data ss:Type=\"String\">"
                           "K\xe4se &amp; Brot                   </Data>\r\n        </Cell>\r\n        <Cell>\r\n"
                           "          <Data ss:Type=\"Number\">1</Data>\r\n        </Cell>\r\n      </Row>\r\n";
  const size_t first = x.find(row1);
  EXPECT_NE(first, std::string::npos) << x;
  const size_t second = x.find("<Data ss:Type=\"Number\">-100001</Data>");
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(x.find("-100002"), std::string::npos);
  EXPECT_EQ(x.find("-200000"), std::string::npos);
  EXPECT_NE(x.find("    <Column ss:Index=\"2\" ss:Width=\"90\"/>\r\n    <Column ss:Index=\"3\" ss:Width=\"180\"/>\r\n"
                   "      <Row>\r\n        <Cell ss:StyleID=\"Fett\">\r\n          <Data ss:Type=\"String\">IDNR"),
            std::string::npos);
  EXPECT_EQ(x.substr(0, 47), "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n");
  EXPECT_EQ(x.substr(x.size() - 13), "</Workbook>\r\n");
}

TEST(ListExport, MissingFormGivesAWellFormedSpreadsheet) {
  ListInstall in(false);
  documents::KT2BUCH(xbase::Date::from_ymd(2026, 12, 1), xbase::Date::from_ymd(2026, 12, 2));
  ASSERT_EQ(in.opened, std::vector<std::string>{in.xml()});
  EXPECT_TRUE(well_formed(in.xml()));
  const std::string x = slurp(in.xml());
  EXPECT_NE(x.find("<Data ss:Type=\"String\">B\xfcromaterial &amp; &lt;Porto&gt;        </Data>"),
            std::string::npos)
      << x;
  EXPECT_NE(x.find("<Data ss:Type=\"String\">    -12.30</Data>"), std::string::npos);
  EXPECT_NE(x.find("<Data ss:Type=\"Number\">266.20</Data>"), std::string::npos);  // the drawer's balance
  EXPECT_NE(x.find("<Data ss:Type=\"String\">02.12.26</Data>"), std::string::npos);
  EXPECT_NE(x.find("    <Column ss:Index=\"2\" ss:Width=\"60\"/>\r\n    <Column ss:Index=\"3\" ss:Width=\"60\"/>\r\n"
                   "    <Column ss:Index=\"4\" ss:StyleID=\"Betrag\"/>\r\n    <Column ss:Index=\"8\" ss:Width=\"180\"/>\r\n"),
            std::string::npos);
  EXPECT_FALSE(sys::exists(in.pdf()));
  // scripts/check-spreadsheet.sh opens this workbook in a spreadsheet program.
  if (const char* keep = std::getenv("KASSE_KEEP_SPREADSHEET")) spit(keep, x);
}

TEST(Spreadsheet, TextsStayWellFormedAndNumbersUseTheWholeField) {
  Install in;
  ASSERT_TRUE(dbf::Table::create(in.dir.file("kasse.dbf"),
                                 {{"idnr", 'N', 7, 0}, {"date", 'C', 8, 0}, {"info", 'C', 20, 0},
                                  {"eur1", 'N', 10, 2}, {"eur2", 'N', 10, 2}, {"eur3", 'N', 10, 2}})
                  .ok());
  auto& ws = dbf::workspace();
  ws.select(ws.first_free());
  ASSERT_TRUE(ws.open(in.dir.file("kasse.dbf"), "SATZ", true).ok());
  dbf::Table* t = ws.find("SATZ");
  ASSERT_TRUE(t->append().ok());
  t->put("idnr", I(100001));
  // Control characters, a sign without a windows-1252 form (box drawing), markup characters.
  t->put("info", T("a\x01" "b\tc\xc9\xcd<&>\"'"));
  t->put("eur1", N(1234567.5));
  t->put("eur2", N(-5));
  ASSERT_TRUE(t->commit().ok());
  ASSERT_TRUE(documents::XMLXLS(3));
  EXPECT_TRUE(well_formed(in.dir.file("kasse.xml")));
  const std::string x = slurp(in.dir.file("kasse.xml"));
  EXPECT_NE(x.find("<Data ss:Type=\"String\">a b c??&lt;&amp;&gt;\"'        </Data>"), std::string::npos) << x;
  EXPECT_NE(x.find("<Data ss:Type=\"Number\">1234567.50</Data>"), std::string::npos) << x;
  EXPECT_NE(x.find("<Data ss:Type=\"Number\">-5.00</Data>"), std::string::npos) << x;
  EXPECT_NE(x.find("    <Column ss:Index=\"4\" ss:StyleID=\"Betrag\"/>"), std::string::npos);
  EXPECT_FALSE(documents::XMLXLS(9));
}

}  // namespace
