#include "register/documents/textjob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "register/documents/test_tables.h"

namespace {

using namespace documents_test;
using testing_support::slurp;
using testing_support::spit;

const std::string CRLF = "\r\n";
// A signature of 88 characters, as the device gives it.
const std::string kSig =
    "MEUCIQDm4d1k9Yt0vQ2a7fXo8n3J6s5ZpV1c0Rb2LwHhKyPqUgIgT3d8eN7mF5cB4aX9zW1oK6jS2rQ0vY8uL7iH5gD3fE=";

// The installation of the A4 documents: form 39 (header of 4 lines, footer of 3 lines, a main line
// template and a sub-line template that begins with SPACE), form 40's footer, a customer with copies,
// the company row, articles, and receipt 1234 (TSE row, 29 lines) and 1235 (one line, unsigned).
struct JobInstall : Install {
  JobInstall() {
    spit(dir.file("kasse.ini"), "[ONLINE]\r\nUSER=123456\r\n");
    auto& c = reg::ctx();
    c.settings.CPRINT = "GDI Laser   ";
    c.reg.CIDNR = "0000";
    c.receipt.CPOSPER = "Erika Muster                  ";
    table("FM1000",
          {{{"FM04", I(39)},
            {"FM08", I(2)},
            {"FM10", T("&B_NAME1. Seite ###/&SNR.\r\n"
                       "K A S S E N B O N       Nr. &RENR. vom &RD.\r\n"
                       "Kunde &R_KDNR. &R_NAME1.\r\n"
                       "Pos Art.   Bezeichnung         Menge   E-Preis   G-Preis\r\n")},
            {"FM12", T(" ")},
            {"FM13", T("POS+\" \"+LEFT(NUM,6)+\" \"+LEFT(TXT,20)+STR(ANZ,4)+RAB+TRANSFORM(EVP,'@E 999,999.99')+"
                       "TRANSFORM(GVP,'@E 999,999.99')")},
            {"FM14", T("Netto 19%:&A1. Netto 7%:&A2.\r\n"
                       "&MWSTZ1. &MWSTZ2.\r\n"
                       "Zu zahlen:&A7. EUR &CPOSINF.\r\n")},
            {"FM15", T("SPACE(10)+LEFT(TXT,35)")}},
           {{"FM04", I(40)}, {"FM14", T("Ware erhalten: Unterschrift\r\n")}}});
    table("MD1000", {{{"MD04", T("Musterladen GmbH")}, {"MD05", T("Inhaber")}}});
    table("KS1000", {{{"KS04", I(4711)},
                      {"KS06", T("Herr")},
                      {"KS07", T("Hans M\x81ller")},
                      {"KS09", T("Hauptstr. 1")},
                      {"KS10", T("D")},
                      {"KS11", T("12345")},
                      {"KS12", T("Berlin")}}});
    table("DK1000", {{{"DK04", I(4711)}, {"DK09", I(2)}, {"DK10", I(3)}}});
    table("LA1000", {{{"LA04", I(1001)}, {"LA05", T("4001")}, {"LA06", T("Gartenschlauch")}},
                     {{"LA04", I(1002)}, {"LA05", T("4002")}, {"LA06", T("PFLANZE \"Rose\"")},
                      {"LA07", T("im Topf")}},
                     {{"LA04", I(1003)}, {"LA05", T("4003")}, {"LA06", T("Schraube")}}});
    table("KT2000", {{{"KT04", I(1234)}, {"KT05", D(2026, 12, 14)}, {"KT07", I(4711)}, {"KT08", I(1)}},
                     {{"KT04", I(1235)}, {"KT05", D(2026, 12, 14)}, {"KT07", I(4711)}, {"KT08", I(7)}},
                     {{"KT04", I(1236)}, {"KT05", D(2026, 12, 14)}, {"KT07", I(4711)}, {"KT08", I(1)}}});
    std::vector<Row> lines = {
        {{"KT04", I(1234)}, {"KT05", I(1001)}, {"KT06", I(1)}, {"KT07", I(1)}, {"KT08", N(19.99)},
         {"KT09", N(19.99)}, {"KT10", I(1)}},
        {{"KT04", I(1234)}, {"KT05", I(1002)}, {"KT06", I(2)}, {"KT07", I(1)}, {"KT08", N(5)},
         {"KT09", N(9)}, {"KT10", I(2)}, {"KT13", T("Bitte giessen")}},
        {{"KT04", I(1234)}, {"KT05", I(9999)}, {"KT06", I(-1)}, {"KT07", I(1)}, {"KT08", N(3.5)},
         {"KT09", N(3.5)}, {"KT10", I(1)}, {"KT11", T("SN-1")}},
    };
    for (int i = 0; i < 26; ++i) {
      lines.push_back({{"KT04", I(1234)}, {"KT05", I(1003)}, {"KT06", I(1)}, {"KT07", I(1)}, {"KT08", N(0.1)},
                       {"KT09", N(0.1)}, {"KT10", I(1)}});
    }
    lines.push_back({{"KT04", I(1235)}, {"KT05", I(1001)}, {"KT06", I(1)}, {"KT07", I(1)}, {"KT08", N(19.99)},
                     {"KT09", N(19.99)}, {"KT10", I(1)}});
    // 1236: a line given away (100 % off) and one priced per 100 pieces.
    lines.push_back({{"KT04", I(1236)}, {"KT05", I(1001)}, {"KT06", I(1)}, {"KT07", I(1)}, {"KT08", N(10)},
                     {"KT09", N(0)}, {"KT10", I(1)}});
    lines.push_back({{"KT04", I(1236)}, {"KT05", I(1003)}, {"KT06", I(100)}, {"KT07", I(100)}, {"KT08", N(12)},
                     {"KT09", N(12)}, {"KT10", I(1)}});
    table("KT3000", lines);
    table("KT8000", {{{"KT00", I(1234)},
                      {"KT02", I(42)},
                      {"KT03", T("2026-12-14T10:11:12")},
                      {"KT04", T("2026-12-14T10:11:15")},
                      {"KT06", I(77)},
                      {"KT07", T(kSig)},
                      {"KT08", I(1)}}});
    c.receipt.ASUM = {0, 0, 22.06, 2.79, 0.59, 24.09, 0, 0, 0};
    c.receipt.AGUT = {0, 5, 100001, 0};
  }

  // The one job file in the job folder.
  std::string job_file() {
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("tmp"))) {
      EXPECT_TRUE(found.empty()) << "second file " << e.path();
      found = e.path().string();
    }
    return found;
  }
};

std::string pad(const std::string& s, size_t w) { return documents::pad_right(s, w); }
std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += CRLF;
  return out;
}

// One receipt line of form 39's template: position, code, text, quantity, discount, unit price, total.
std::string item(const char* pos, const char* code, const std::string& text, const char* qty, const char* rab,
                 const char* unit, const char* total) {
  return std::string(pos) + " " + pad(code, 6) + " " + pad(text, 20) + qty + rab + unit + total + CRLF;
}

TEST(TextJob, ReceiptWithTseBlockVoucherAndPageBreakIsTheFormLaidOut) {
  JobInstall in;
  documents::set_job_counter(0);
  EXPECT_TRUE(documents::TEXTJOB(2, 1234));

  const std::string header_tail =
      "K A S S E N B O N       Nr.    1234 vom 14.12.26" + CRLF + "Kunde    4711 " + pad("Hans M\x81ller", 40) +
      CRLF + "Pos Art.   Bezeichnung         Menge   E-Preis   G-Preis" + CRLF;
  std::string want;
  want += "@@ BTR Kassenbon 1234" + CRLF + "@@ IDN 0190001234" + CRLF + "@@ SDN Musterladen GmbH" + CRLF +
          "@@ NMR GDI Laser" + CRLF + "@@ MSG 1" + CRLF + "@@ FRM 1" + CRLF + "@@ WDH 3" + CRLF + "@@ BNZ 123" +
          CRLF;
  // Page 1: "###" is the page, &SNR the last page.
  want += "Poskasse Seite 1/2" + CRLF + header_tail;
  // The TSE lines behind a margin of 2.
  want += "  START/ENDE 2026-12-14 10:11:12/10:11:15 TRANSAKTION 42 SIGNATUR 77" + CRLF;
  want += "  SERIAL QW00000001 PR\x9a" "FWERT " + kSig.substr(0, 55) + CRLF;
  want += "  " + pad(kSig.substr(55), 100) + CRLF + CRLF;
  // 19.99 without discount, then the sub-template's SPACE line.
  want += item(" 1", "4001", "Gartenschlauch", "   1", "", "     19,99", "     19,99") + CRLF;
  // 10 % off; the quote became a blank; PFLANZE keeps its "ANZ"; second text, memo line, SPACE line.
  want += item(" 2", "4002", "PFLANZE  Rose ", "   2", "10", "      5,00", "      9,00");
  want += pad("", 10) + "im Topf" + pad("", 28) + CRLF;
  want += pad("", 10) + pad("Bitte giessen", 35) + CRLF + CRLF;
  // A return of an article that no longer exists: blank code, DIVERSE, negative total, the serial.
  want += item(" 3", "", "DIVERSE", "  -1", "", "      3,50", "     -3,50");
  want += pad("", 10) + "# SN-1" + CRLF + CRLF;
  // Used lines: 4 (TSE) + 2 + 4 + 3 = 13; each further line uses 2. Budget 68, header and footer 7:
  // the line that finds 13 + 2 x 24 = 61 used (61 + 7 + 2 > 68) starts page 2.
  for (int i = 4; i <= 27; ++i) {
    want += item(documents::pad_left(std::to_string(i), 2).c_str(), "4003", "Schraube", "   1", "",
                 "      0,10", "      0,10") +
            CRLF;
  }
  want += "\f";
  want += "Poskasse Seite 2/2" + CRLF + header_tail;
  for (int i = 28; i <= 29; ++i) {
    want += item(std::to_string(i).c_str(), "4003", "Schraube", "   1", "", "      0,10", "      0,10") + CRLF;
  }
  // The voucher line (no page-break test), then filler up to 68 - 7 = 61 used lines: 61 - 5 = 56.
  want += item("30", "GU", "GUTSCHEIN 100001", "   1", "", "     -5,00", "     -5,00");
  want += lines(56);
  // Net of group 1: 16.80 - 2.94 + 26 x 0.08 = 15.94; group 2: 8.41.
  want += "Netto 19%:       15,94 Netto 7%:        8,41" + CRLF;
  // "@E 99,999.99" is 9 characters wide, so both VAT lines are 12 wide like "MWST    19 %".
  want += "19%     2,79  7%     0,59" + CRLF;
  want += "Zu zahlen:       24,09 EUR Vielen Dank f\x81r Ihren Einkauf" + CRLF;
  want += "\f" + CRLF;

  const std::string path = in.job_file();
  EXPECT_EQ(path, in.dir.file("tmp/99900001"));
  const std::string got = slurp(path);
  EXPECT_EQ(got, want);
  EXPECT_NE(in.log().find("Beleg 2-1234||"), std::string::npos);
}

TEST(TextJob, DeliveryNoteHasItsTitleBlankPricesAndFormFortysFooter) {
  JobInstall in;
  reg::ctx().receipt.AGUT = {0, 0, 0, 0};
  documents::set_job_counter(41);
  EXPECT_TRUE(documents::TEXTJOB(1, 1235));
  std::string want;
  want += "@@ BTR Kassenbon 1235" + CRLF + "@@ IDN 0190001235" + CRLF + "@@ SDN Musterladen GmbH" + CRLF +
          "@@ NMR GDI Laser" + CRLF + "@@ MSG 1" + CRLF + "@@ FRM 1" + CRLF + "@@ WDH 2" + CRLF + "@@ BNZ 123" +
          CRLF;
  want += "Poskasse Seite 1/1" + CRLF + "L I E F E R S C H E I N Nr.    1235 vom 14.12.26" + CRLF +
          "Kunde    4711 " + pad("Hans M\x81ller", 40) + CRLF +
          "Pos Art.   Bezeichnung         Menge                    " + CRLF;
  // No TSE row: the line follows the header directly.
  want += item(" 1", "4001", "Gartenschlauch", "   1", "", pad("", 10).c_str(), pad("", 10).c_str()) + CRLF;
  want += lines(68 - 7 - 2);
  want += "Ware erhalten: Erika Muster" + CRLF + "\f" + CRLF;
  const std::string path = in.job_file();
  EXPECT_EQ(path, in.dir.file("tmp/99900042"));
  EXPECT_EQ(slurp(path), want);
}

TEST(TextJob, NamesOfWaitingJobsAreNeverReused) {
  JobInstall in;
  // A job of an earlier run still waits under the first name of this run.
  spit(in.dir.file("tmp/99900001"), "waiting");
  documents::set_job_counter(0);
  documents::TEXTJOB(2, 1235);
  EXPECT_EQ(slurp(in.dir.file("tmp/99900001")), "waiting");
  EXPECT_EQ(slurp(in.dir.file("tmp/99900002")).substr(0, 21), "@@ BTR Kassenbon 1235");
  // The counter wraps from 99998 to 0, skipping a waiting 00000.
  spit(in.dir.file("tmp/99900000"), "waiting too");
  documents::set_job_counter(99998);
  // 00000, 00001 and 00002 are taken, so the next free name after the wrap is 00003.
  EXPECT_EQ(documents::NAMEJOB(), in.dir.path() + "/tmp/99900003");
}

TEST(TextJob, SelfReferringFormTextAndFaultyTemplateDoNotStopTheJob) {
  JobInstall in;
  reg::ctx().receipt.AGUT = {0, 0, 0, 0};
  // The header names a variable whose value names itself, and one that names the other way round.
  reg::ctx().receipt.CPOSINF = "Dank &CPOSINF. und &CPOSPER.";
  reg::ctx().receipt.CPOSPER = "Person &CPOSINF.";
  {
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(in.data + "/FM1000.DBF", true, t).ok());
    t->go_top();
    ASSERT_TRUE(t->put("FM10", T("&CPOSINF.\r\n")).ok());
    ASSERT_TRUE(t->put("FM13", T("POS+LEFT(")).ok());  // does not compile
    t->close();
  }
  documents::set_job_counter(0);
  EXPECT_TRUE(documents::TEXTJOB(1, 1235));
  const std::string got = slurp(in.dir.file("tmp/99900001"));
  EXPECT_NE(got.find("Dank &CPOSINF. und Person &CPOSINF." + CRLF + CRLF), std::string::npos) << got;
  EXPECT_NE(in.log().find("FORMULAR FEHLER"), std::string::npos);
  EXPECT_NE(in.log().find("verweist auf sich selbst"), std::string::npos);
}

TEST(TextJob, HandOverInBothDataModes) {
  JobInstall in;
  reg::ctx().receipt.AGUT = {0, 0, 0, 0};
  int handed = 0;
  documents::seams().GDIDATA = [&] {
    ++handed;
    return true;
  };
  documents::set_job_counter(0);
  documents::TEXTJOB(2, 1235);
  EXPECT_EQ(handed, 1);  // data mode 1: handed on at once
  EXPECT_TRUE(sys::exists(in.dir.file("tmp/99900001")));
  // Data mode 2: the drop folder of the back-office installation, nothing handed on.
  std::filesystem::create_directories(in.dir.file("extra/Durvel/tmp"));
  reg::ctx().paths.NPATH = 2;
  reg::ctx().paths.CDIR = in.dir.path();
  documents::TEXTJOB(2, 1235);
  EXPECT_EQ(handed, 1);
  EXPECT_EQ(slurp(in.dir.file("extra/Durvel/tmp/99900002")).substr(0, 21), "@@ BTR Kassenbon 1235");
  // The receipt address from the receipt layouts replaces the customer's.
  documents::seams().BONKUNDE = [] {
    return std::optional<std::vector<std::string>>({"Firma Lieferadresse", "z. H. Einkauf", "Hafenweg 2", "20457",
                                                     "Hamburg"});
  };
  documents::TEXTJOB(2, 1235);
  EXPECT_NE(slurp(in.dir.file("extra/Durvel/tmp/99900003")).find("Kunde    4711 Firma Lieferadresse\r\n"),
            std::string::npos);
}

// Registers sharing an installation: register 2's receipt of the same number (another customer, line and
// signature, written before register 1's) changes nothing in register 1's receipt and invoice.
TEST(TextJob, AnotherRegistersDocumentOfTheSameNumberIsNotPrinted) {
  auto job_of = [](bool other_register) {
    JobInstall in;
    auto& c = reg::ctx();
    c.paths.NPATH = 2;
    c.paths.CDIR = in.dir.path();
    c.settings.NKASSE = 1;
    std::filesystem::create_directories(in.dir.file("extra/Durvel/tmp"));
    if (other_register) {
      auto with = [&](const char* table, const char* field, std::vector<Row> theirs) {
        for (Row& r : theirs) r[field] = I(2);
        for (Row r : in.rows(table)) {
          if (r.count(field) && r[field].as_integer() == 0) r[field] = I(1);
          theirs.push_back(std::move(r));
        }
        for (const char* ext : {".DBF", ".DBT"}) std::filesystem::remove(in.data + "/" + table + ext);
        in.table(table, theirs);
      };
      with("KT2000", "KT16", {{{"KT04", I(1234)}, {"KT05", D(2026, 12, 1)}, {"KT07", I(4712)}, {"KT08", I(1)}}});
      with("KT3000", "KT14", {{{"KT04", I(1234)}, {"KT05", I(1002)}, {"KT06", I(7)}, {"KT07", I(1)}, {"KT08", N(1)},
                              {"KT09", N(7)}, {"KT10", I(2)}}});
      with("KT8000", "KT08", {{{"KT00", I(1234)}, {"KT02", I(99)}, {"KT03", T("2026-12-01T08:00:00")},
                              {"KT04", T("2026-12-01T08:00:01")}, {"KT06", I(5)}, {"KT07", T("OTHER")}}});
    }
    documents::set_job_counter(0);
    EXPECT_TRUE(documents::TEXTJOB(2, 1234));
    return slurp(in.dir.file("extra/Durvel/tmp/99900001"));
  };
  const std::string alone = job_of(false);
  ASSERT_NE(alone.find("Nr.    1234 vom 14.12.26"), std::string::npos) << alone;
  EXPECT_EQ(job_of(true), alone);
}

TEST(TextJob, FullDiscountAndPriceUnit) {
  JobInstall in;
  reg::ctx().receipt.AGUT = {0, 0, 0, 0};
  documents::set_job_counter(0);
  documents::TEXTJOB(2, 1236);
  const std::string got = slurp(in.dir.file("tmp/99900001"));
  // 100 % does not fit 2 characters; the unit price is per piece when the price unit is above 1.
  EXPECT_NE(got.find(item(" 1", "4001", "Gartenschlauch", "   1", "**", "     10,00", "      0,00")),
            std::string::npos)
      << got;
  EXPECT_NE(got.find(item(" 2", "4003", "Schraube", " 100", "", "      0,12", "     12,00")), std::string::npos)
      << got;
}

TEST(TextJob, MissingFormOrReceiptWritesNoJob) {
  JobInstall in;
  documents::set_job_counter(0);
  EXPECT_TRUE(documents::TEXTJOB(2, 999));
  EXPECT_NE(in.log().find("FORMULAR ODER KUNDE FEHLT!"), std::string::npos);
  EXPECT_TRUE(in.job_file().empty());
  EXPECT_EQ(documents::job_counter(), 1);
}

TEST(TextJob, ForeignCustomerSplitsPostcodeFromCity) {
  JobInstall in;
  std::filesystem::remove(in.data + "/KS1000.DBF");
  std::filesystem::remove(in.data + "/KS1000.DBT");
  for (const char* idx : {"KS1001", "KS1002", "KS1003", "KS1004", "KS1005", "KS1006", "KS1007", "KS1008"}) {
    std::filesystem::remove(in.data + "/" + idx + ".NTX");
  }
  in.table("KS1000", {{{"KS04", I(4711)}, {"KS10", T("NL")}, {"KS12", T("1012 Amsterdam")}},
                      {{"KS04", I(5000001)}, {"KS05", T("A-77")}, {"KS14", T("1234")}, {"KS15", T("99999")}}});
  documents::FormVars vars;
  documents::DATKSDATA(4711, vars);
  EXPECT_EQ(vars.get("R_PLZ")->as_text(), "1012");
  EXPECT_EQ(vars.get("R_ORT")->as_text(), "Amsterdam");
  EXPECT_EQ(vars.get("R_KDNR")->as_text(), "   4711");
  documents::DATKSDATA(5000001, vars);
  EXPECT_EQ(vars.get("R_KDNR")->as_text(), "   A-77");
  EXPECT_EQ(vars.get("R_PLZ")->as_text(), pad("99999", 10));
  EXPECT_EQ(vars.get("R_STRASSE")->as_text(), pad("POSTFACH 1234", 40));
  EXPECT_EQ(vars.get("R_LAND")->as_text(), "D  ");
  documents::DATKSDATA(12, vars);
  EXPECT_EQ(vars.get("R_KDNR")->as_text(), "       ");
  EXPECT_EQ(vars.get("R_MEMO1")->as_text(), pad("", 30));
}

}  // namespace
