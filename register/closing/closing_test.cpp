// The daily closing on a generated installation with a fixture day of receipts written straight into the
// receipt tables: rows and columns against figures worked out by hand, the closing record, the printed
// report, the states afterwards; a receipt locked elsewhere; a missing closing-record table; the reprint.
// The cash-drawer menu with headless keys: deposit, payout, a refused payout, a voucher sale, the count.
#include "register/closing/closing.h"

#include "register/closing/cash_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/xbase/number.h"
#include "platform/system/paths.h"
#include "register/documents/seams.h"
#include "register/startup/context.h"
#include "register/startup/identity.h"
#include "register/startup/startup.h"
#include "register/startup/tables.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using xbase::Value;
using Kind = tools::PrinterEvent::Kind;

class TestUi : public shared::Ui {
 public:
  std::vector<std::string> alerts;
  std::deque<int> answers;  // the buttons chosen, in order; then the first
  int alert(const std::string& text, const std::vector<std::string>&) override {
    alerts.push_back(text);
    if (answers.empty()) return 1;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  int wait_line(int, const std::string&, const std::string&, double) override { return 27; }
  // The port stays open a moment after a document (the close wait of a second), so the stand-in reads it
  // before the next document opens the port and drops what is still waiting; shorter pauses pass at once.
  void pause(double s) override {
    if (s >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

struct Line {
  int64_t article;
  int64_t quantity;
  double total;
  int64_t vat;
};

class ClosingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context();
    dbf::workspace().close_all();
    console::start_headless();
    console::con().clear_keys();
    shared::set_ui(&ui_);
    sys::set_program_path(dir_.file("kasse"));
    folder_ = dir_.file("QDN");
    tools::DemoOptions o;
    o.articles = 30;
    std::string error;
    ASSERT_TRUE(tools::write_demo_installation(folder_, o, false, &error)) << error;
    shared::table_paths().CPATH_DA = folder_ + "/DATEN";
    shared::table_paths().CPATH_IN = folder_ + "/INDEX";
    ctx().paths.CPATH_DA = folder_ + "/DATEN";
    ctx().paths.CPATH_IN = folder_ + "/INDEX";
    ctx().paths.NPATH = 2;
    ctx().settings.NKASSE = 1;
    ctx().reg.AEUR = start_denominations();
    ASSERT_TRUE(DBFTEST());
    ASSERT_TRUE(printer_.ok());
    ctx().settings.CPORT = printer_.port_path();
    ReceiptState& r = ctx().receipt;
    r.NARTBAR = 999;
    r.NARTEC = 2;
    r.NARTPAL = -1;
    r.NARTMAX = -1;
    documents::reset_seams();
    documents::seams().GUT2BON = [this](int64_t n) { return vouchers_.count(n) ? vouchers_[n] : 0.0; };
  }
  void TearDown() override {
    documents::reset_seams();
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }
  std::unique_ptr<dbf::Table> open(const std::string& name, std::vector<std::string> indexes = {}) {
    std::unique_ptr<dbf::Table> t;
    EXPECT_TRUE(dbf::Table::open(folder_ + "/DATEN/" + name + ".DBF", false, t).ok()) << name;
    for (const auto& i : indexes) EXPECT_TRUE(t->add_index(folder_ + "/INDEX/" + i + ".NTX").ok()) << i;
    if (!indexes.empty()) t->set_order(1);
    return t;
  }
  // A receipt header and its lines as the booking writes them.
  void receipt(int64_t number, int64_t type, int64_t state, std::vector<Line> lines, int64_t kasse = 1,
               xbase::Date date = xbase::Date::today()) {
    auto kt2 = open("KT2000", {"KT2001", "KT2002"});
    ASSERT_TRUE(kt2->append().ok());
    kt2->put("KT04", Value(number));
    kt2->put("KT05", Value(date));
    kt2->put("KT08", Value(type));
    kt2->put("KT10", Value(state));
    kt2->put("KT16", Value(kasse));
    ASSERT_TRUE(kt2->commit().ok());
    auto kt3 = open("KT3000", {"KT3001"});
    for (const Line& l : lines) {
      ASSERT_TRUE(kt3->append().ok());
      kt3->put("KT04", Value(number));
      kt3->put("KT05", Value(l.article));
      kt3->put("KT06", Value(l.quantity));
      kt3->put("KT09", Value(l.total));
      kt3->put("KT10", Value(l.vat));
      kt3->put("KT14", Value(kasse));
      ASSERT_TRUE(kt3->commit().ok());
    }
  }
  std::string group_of(int64_t article) {
    auto la = open("LA1000", {"LA1004"});
    EXPECT_TRUE(la->seek(Value(article), dbf::SeekMode::kExact).ok() && la->found());
    std::string g = la->get("LA09").as_text();
    g.resize(3, ' ');
    return g;
  }
  std::map<int64_t, int64_t> states() {
    std::map<int64_t, int64_t> out;
    auto kt2 = open("KT2000");
    for (uint32_t r = 1; r <= kt2->reccount(); ++r) {
      kt2->go_to(r);
      out[kt2->get("KT04").as_integer()] = kt2->get("KT10").as_integer();
    }
    return out;
  }
  std::vector<std::vector<Value>> rows(const std::string& name) {
    std::vector<std::vector<Value>> out;
    auto t = open(name);
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      std::vector<Value> row;
      for (int i = 0; i < t->field_count(); ++i) row.push_back(t->get(i));
      out.push_back(row);
    }
    return out;
  }
  void keys(std::vector<std::string> items) {
    for (const auto& k : items) {
      if (k == "ENTER") {
        console::con().push_key(console::kEnter);
      } else if (k == "ESC") {
        console::con().push_key(console::kEsc);
      } else if (k.size() > 1 && k[0] == 'F') {
        console::con().push_key(console::F(std::stoi(k.substr(1))));
      } else {
        console::con().type_text(k);
      }
    }
  }
  std::vector<std::vector<Value>> closing_records() {
    std::vector<std::vector<Value>> out;
    auto t = open("KT7000");
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      std::vector<Value> row;
      for (int i = 0; i < t->field_count(); ++i) row.push_back(t->get(i));
      out.push_back(row);
    }
    return out;
  }
  std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const auto& e : printer_.events()) {
      if (e.kind == Kind::kText) out.push_back(e.text);
    }
    return out;
  }
  bool wait_cut() {
    return printer_.wait_for([](const tools::PrinterEvent& e) { return e.kind == Kind::kCut; }, 10);
  }
  // The fixture day; the figures below are worked out by hand from it.
  void fixture_day() {
    a_ = tools::kFirstArticleId + 3;
    b_ = tools::kFirstArticleId + 4;
    receipt(1001, 999, 0, {{a_, 2, 23.80, 1}, {b_, 1, 10.70, 2}});   // cash
    receipt(1002, 2, 0, {{a_, 1, 30.00, 1}});                         // card, 10.00 voucher redeemed
    vouchers_[1002] = 10.00;
    receipt(1003, 999, 0, {{b_, -1, 5.00, 2}, {b_, 1, 12.00, 2}});   // cash with a return
    receipt(1004, 999, 3, {{a_, 1, 8.00, 0}});                        // delivery note of today
    receipt(1005, 999, 0, {{999999999, 1, 1.19, 1}});                 // article gone: group 998
    receipt(1006, 999, 0, {{a_, 1, 50.00, 1}}, 2);                    // another register
    receipt(1007, 999, 3, {{a_, 1, 9.00, 0}}, 1, xbase::Date::today() - 3);  // delivery note outside the dates
  }

  TestUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
  tools::PrinterStandin printer_;
  std::map<int64_t, double> vouchers_;
  int64_t a_ = 0, b_ = 0;
};

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ClosingTest, DayIntoRowsAndColumnsRecordReportAndStates) {
  fixture_day();
  const auto today = xbase::Date::today();
  POSUMSATZ(today, today);
  ASSERT_TRUE(wait_cut());
  const auto lines = printed();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Cash: 23.80 + 1.19 full, 10.70 + 12.00 - 5.00 reduced, three receipts; card 30.00 - 10.00 voucher.
  for (const char* expected : {
           "Kasse Nummer 1001 bis 1005",
           "BARZAHLUNG            3     24.99 1",
           "BARZAHLUNG                  17.70 2",
           "EC-KARTE              1     20.00 1",
           "LIEFERUNG                    8.00 0",
           "GUTSCHEIN                   10.00 1",
           "998      1.00      0.19      1.19 1",
       }) {
    EXPECT_TRUE(has(lines, expected)) << expected << "\n" << all;
  }
  // Group of a at the full rate: 23.80 + 30.00 gross = 20.00 + 25.21 net.
  EXPECT_TRUE(has(lines, group_of(a_) + "     45.21      8.59     53.80 1")) << all;
  // Group of b at the reduced rate: 10.70 - 5.00 + 12.00 = 17.70 gross; net 10.00 - 4.67 + 11.21, VAT 0.70 - 0.33 + 0.78.
  EXPECT_TRUE(has(lines, group_of(b_) + "     16.54      1.15     17.70 2")) << all;
  EXPECT_TRUE(has(lines, "SUM     46.21      8.78     54.99 1")) << all;
  EXPECT_TRUE(has(lines, "SUM     16.54      1.15     17.70 2")) << all;
  EXPECT_FALSE(all.find("PAYPAL") != std::string::npos);

  auto rec = closing_records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0][0].as_text().substr(0, KASSENID().size()), KASSENID());
  EXPECT_EQ(rec[0][2].as_integer(), 1);
  EXPECT_EQ(rec[0][5].as_integer(), 1001);
  EXPECT_EQ(rec[0][6].as_integer(), 1005);
  EXPECT_DOUBLE_EQ(rec[0][14].as_number(), 62.69);  // 24.99 + 17.70 + 20.00
  EXPECT_DOUBLE_EQ(rec[0][15].as_number(), 42.69);
  EXPECT_EQ(rec[0][16].as_integer(), 1);  // data mode 2: written as uploaded

  auto s = states();
  for (int64_t n : {1001, 1002, 1003, 1005}) EXPECT_EQ(s[n], 1) << n;
  EXPECT_EQ(s[1004], 3);
  EXPECT_EQ(s[1006], 0);  // another register's receipt stays open

  // The second closing finds no open receipt; today's delivery note still gives a record numbered 2.
  printer_.clear();
  POSUMSATZ(today, today);
  ASSERT_TRUE(wait_cut());
  EXPECT_TRUE(has(printed(), "Kasse Nummer 0 bis 0"));
  rec = closing_records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1][2].as_integer(), 2);
  EXPECT_EQ(rec[1][5].as_integer(), 0);
}

TEST_F(ClosingTest, ReceiptLockedElsewhereGoesWholeIntoTheNextClosing) {
  fixture_day();
  const auto today = xbase::Date::today();
  auto other = open("KT2000", {"KT2001"});
  ASSERT_TRUE(other->seek(Value(int64_t{1003}), dbf::SeekMode::kExact).ok() && other->found());
  ASSERT_TRUE(other->lock_record());
  POSUMSATZ(today, today);
  ASSERT_TRUE(wait_cut());
  auto lines = printed();
  EXPECT_TRUE(has(lines, "BARZAHLUNG            2     24.99 1"));
  EXPECT_TRUE(has(lines, "BARZAHLUNG                  10.70 2"));  // without 1003's 7.00
  EXPECT_EQ(states()[1003], 0);
  EXPECT_EQ(states()[1001], 1);
  ASSERT_TRUE(other->unlock_all().ok());
  other.reset();

  printer_.clear();
  POSUMSATZ(today - 10, today - 10);  // no delivery notes in these dates
  ASSERT_TRUE(wait_cut());
  lines = printed();
  EXPECT_TRUE(has(lines, "Kasse Nummer 1003 bis 1003"));
  EXPECT_TRUE(has(lines, "BARZAHLUNG                   7.00 2"));
  EXPECT_FALSE(has(lines, "BARZAHLUNG            2     24.99 1"));  // counted once only
  EXPECT_EQ(states()[1003], 1);
  auto rec = closing_records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_DOUBLE_EQ(rec[1][15].as_number(), 7.00);
}

TEST_F(ClosingTest, WithoutClosingRecordEveryReceiptStaysOpen) {
  fixture_day();
  dbf::workspace().close_all();
  ASSERT_TRUE(fs::remove(folder_ + "/DATEN/KT7000.DBF"));
  const auto before = states();
  POSUMSATZ(xbase::Date::today(), xbase::Date::today());
  EXPECT_EQ(states(), before);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_NE(ui_.alerts[0].find("nicht gespeichert"), std::string::npos);
  EXPECT_TRUE(printed().empty());
  EXPECT_FALSE(ZBONSEND());
}

std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"/DATEN", "/INDEX"}) {
    for (const auto& e : fs::directory_iterator(folder + sub)) out[e.path().string()] = testing_support::slurp(e.path());
  }
  return out;
}

TEST_F(ClosingTest, ReprintPrintsTheSameFiguresAndChangesNoTable) {
  const auto today = xbase::Date::today();
  a_ = tools::kFirstArticleId + 3;
  receipt(2001, 999, 2, {{a_, 1, 11.90, 1}});
  receipt(2002, 2, 2, {{a_, 1, 5.35, 2}});
  receipt(2003, 999, 4, {{a_, 1, 3.00, 0}});
  receipt(2004, 999, 1, {{a_, 1, 99.00, 1}});  // closed by the register: not read
  dbf::workspace().close_all();
  const auto before = snapshot(folder_);
  std::vector<std::string> runs[2];
  for (auto& run : runs) {
    printer_.clear();
    POSWG(today, today);
    ASSERT_TRUE(wait_cut());
    for (const auto& l : printed()) {
      if (l.rfind("Datum ", 0) != 0) run.push_back(l);
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_TRUE(has(runs[0], "Kasse Nummer 2001 bis 2002"));
  EXPECT_TRUE(has(runs[0], "BARZAHLUNG            1     11.90 1"));
  EXPECT_TRUE(has(runs[0], "EC-KARTE                     5.35 2"));
  EXPECT_TRUE(has(runs[0], "LIEFERUNG                    3.00 0"));
  dbf::workspace().close_all();
  EXPECT_TRUE(snapshot(folder_) == before);
  // A period with only closed receipts: nothing to reprint.
  ui_.alerts.clear();
  POSWG(today - 5, today - 5);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "Kasse ohne Umsatz!");
}

TEST_F(ClosingTest, DepositPayoutAndRefusedPayoutMoveTheBalance) {
  ctx().reg.NBESTAND = 50;
  const size_t before = rows("KT5000").size();
  struct Case {
    std::vector<std::string> keys;
    double balance;
    double amount;  // 0: refused, no row
    int kind;
    std::string alert;
  };
  const std::vector<Case> cases = {
      {{"F2", "100", "ENTER", "Wechselgeld", "ENTER"}, 150, 100, kDeposit, ""},
      {{"F4", "20", "ENTER", "Bank", "ENTER"}, 130, -20, kPayout, ""},
      {{"F4", "130.01", "ENTER", "Bank", "ENTER"}, 130, 0, 0, "Auszahlung nicht m\x94glich!"},
      {{"F4", "0", "ENTER", "Bank", "ENTER"}, 130, 0, 0, "Zahlung ohne Betrag nicht m\x94glich!"},
      {{"F2", "5", "ENTER", "ENTER"}, 130, 0, 0, "Zahlung ohne Info nicht m\x94glich!"},
      {{"F4", "130", "ENTER", "Tresor", "ENTER"}, 0, -130, kPayout, ""},  // the whole balance is allowed
  };
  size_t expected_rows = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0] + " " + c.keys[1]);
    ui_.alerts.clear();
    printer_.clear();
    keys(c.keys);
    BESTAND();
    EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, c.balance);
    auto kt5 = rows("KT5000");
    if (c.amount == 0) {
      ASSERT_EQ(ui_.alerts.size(), 1u);
      EXPECT_EQ(ui_.alerts[0], c.alert);
      EXPECT_EQ(kt5.size(), expected_rows);
      continue;
    }
    ++expected_rows;
    ASSERT_EQ(kt5.size(), expected_rows);
    const auto& row = kt5.back();
    EXPECT_EQ(row[6].as_integer(), c.kind);
    EXPECT_DOUBLE_EQ(row[8].as_number(), c.amount);
    EXPECT_DOUBLE_EQ(row[11].as_number(), c.amount);
    EXPECT_DOUBLE_EQ(row[12].as_number(), c.balance);
    ASSERT_TRUE(wait_cut());
    const std::string text = c.keys[3];
    EXPECT_TRUE(has(printed(), text + std::string(30 - text.size(), ' ') + xbase::num_to_text(c.amount, 10, 2)));
    EXPECT_TRUE(has(printed(), "SUMME EUR           " + xbase::num_to_text(c.amount, 10, 2)));
  }
}

TEST_F(ClosingTest, VoucherSaleWithoutAnIssuedVoucherBooksNothing) {
  ctx().reg.NBESTAND = 10;
  const size_t before = rows("KT5000").size();
  // Without the voucher table no voucher can be issued.
  dbf::workspace().close_all();
  ASSERT_TRUE(fs::remove(folder_ + "/DATEN/GU1000.DBF"));
  keys({"F9", "25", "ENTER", "ENTER"});
  BESTAND();
  EXPECT_EQ(rows("KT5000").size(), before);
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 10);
  // The table layer's alert for the missing table comes first.
  ASSERT_FALSE(ui_.alerts.empty());
  EXPECT_EQ(ui_.alerts.back(), "Gutschein nicht m\x94glich!");
}

TEST_F(ClosingTest, MovementWithoutItsCashBookRowLeavesTheBalance) {
  ctx().reg.NBESTAND = 40;
  dbf::workspace().close_all();
  ASSERT_TRUE(fs::remove(folder_ + "/DATEN/KT5000.DBF"));
  EXPECT_FALSE(cash_movement(kDeposit, 10, "Einlage"));
  EXPECT_FALSE(cash_movement(kPayout, 10, "Bank"));
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 40);
  EXPECT_TRUE(printed().empty());
}

TEST_F(ClosingTest, CashCountFormAndItsLinesOnTheReport) {
  ASSERT_EQ(ctx().reg.AEUR.size(), 15u);
  for (auto& e : ctx().reg.AEUR) e.counted = 7;  // a count from before is cleared
  // One 50 note (4th row), three 2-euro coins (8th row), then Esc keeps what stands.
  keys({"ENTER", "ENTER", "ENTER", "1", "ENTER", "ENTER", "ENTER", "ENTER", "3", "ENTER", "ESC"});
  EXPECT_DOUBLE_EQ(EURBESTAND(true), 56.0);
  // Kept for the next count without clearing: Esc at once gives the same total.
  keys({"ESC"});
  EXPECT_DOUBLE_EQ(EURBESTAND(false), 56.0);

  ctx().reg.NBESTAND = 60;
  fixture_day();
  POSUMSATZ(xbase::Date::today(), xbase::Date::today());
  ASSERT_TRUE(wait_cut());
  const auto lines = printed();
  EXPECT_TRUE(has(lines, "Schein  50.00 EUR      1    50.00"));
  EXPECT_TRUE(has(lines, "Muenze   2.00 EUR      3     6.00"));
  EXPECT_TRUE(has(lines, "KASSE SOLL             " + xbase::num_to_text(60, 10, 2)));
  EXPECT_TRUE(has(lines, "KASSE DIFFERENZ        " + xbase::num_to_text(-4, 10, 2)));
}

TEST_F(ClosingTest, PrinterNotReadyForTheReportAlertsTheCashier) {
  fixture_day();
  ctx().settings.CPORT = dir_.file("no-printer");
  POSUMSATZ(xbase::Date::today(), xbase::Date::today());
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].rfind("Drucker nicht bereit!", 0), 0u);
  EXPECT_EQ(states()[1001], 1);  // the closing stands; the report can be reprinted
  EXPECT_EQ(closing_records().size(), 1u);
}

TEST_F(ClosingTest, MenuClosingAfterTheCountAndItsRefusals) {
  fixture_day();
  // "NEIN" to the question: no count, nothing written.
  ui_.answers = {2};
  keys({"F5", "ENTER", "ENTER"});
  BESTAND();
  EXPECT_EQ(states()[1001], 0);
  EXPECT_TRUE(closing_records().empty());
  EXPECT_EQ(console::con().keys_waiting(), 0u);
  // The signing device missing: the export is refused.
  ui_.alerts.clear();
  keys({"F8"});
  BESTAND();
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "ERROR TSE NOT FOUND!");
  // "JA", a count of one 20 note, then the closing of the day.
  ui_.alerts.clear();
  ui_.answers = {1};
  keys({"F5", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "1", "ENTER", "ESC"});
  BESTAND();
  ASSERT_TRUE(wait_cut());
  EXPECT_EQ(ui_.alerts.front(), "Kasse Abschu\xE1?");
  EXPECT_TRUE(has(printed(), "Schein  20.00 EUR      1    20.00"));
  EXPECT_TRUE(has(printed(), "BARZAHLUNG            3     24.99 1"));
  for (int64_t n : {1001, 1002, 1003, 1005}) EXPECT_EQ(states()[n], 1) << n;
  EXPECT_EQ(closing_records().size(), 1u);
}

}  // namespace
}  // namespace reg
