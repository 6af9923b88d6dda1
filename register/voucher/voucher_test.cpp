// Vouchers headless on a generated installation: issued, redeemed through the keys, booked by the
// checkout (cash and card) and printed; a second redemption of the rest; the refusals (unknown, used up,
// nothing to pay, twice on one receipt); Ctrl-F7; the totals; a row held by another program at booking
// time; the number range (end, lost counter row, refused append); two registers issuing at once; two
// registers in processes of their own on one installation, walking every path that finds a document by number.
#include "register/voucher/voucher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/number.h"
#include "register/booking/booking.h"
#include "register/closing/bontest.h"
#include "register/closing/closing.h"
#include "register/documents/forms.h"
#include "register/documents/lists.h"
#include "register/documents/textjob.h"
#include "register/dsfexport/dsf_export.h"
#include "register/pricing/totals.h"
#include "register/receipt/receipt.h"
#include "register/receipt/slip.h"
#include "register/sales/checkout.h"
#include "register/sales/key_dispatch.h"
#include "register/sales/orders.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace reg {
namespace {

using tools::PrinterEvent;
using Kind = PrinterEvent::Kind;
using testing_support::ScriptedUi;
using xbase::Value;

class VoucherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No real pauses.
    ui_.printer = &printer_;
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.ui = &ui_, .npath = 2, .printer = &printer_, .printer_as_cprint = true}, &folder_, &headless_));
    checkout_seams().BONTSE = nullptr;
    checkout_seams().AUFTSE = nullptr;
    ReceiptState& r = ctx().receipt;
    r.NARTBAR = 999;
    r.NARTEC = 2;
    r.NARTPAL = -1;
    r.NARTMAX = -1;
    r.CPOSTYP = "999-Bar";
    r.CPOSLAG = "001-Laden";
    r.NPOSKUN = 9999999;
  }
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }

  std::unique_ptr<dbf::Table> open(const std::string& name, std::vector<std::string> indexes) {
    return testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", name, indexes);
  }
  // The voucher's row (GU1000), or the counter row for a negative number.
  Value gu(int64_t number, const char* field) {
    auto t = open("GU1000", {"GU1001"});
    t->seek(Value(number), dbf::SeekMode::kExact);
    return t->found() ? t->get(field) : Value();
  }
  void set_gu(int64_t number, const char* field, const Value& v) {
    auto t = open("GU1000", {"GU1001", "GU1002"});
    ASSERT_TRUE(t->seek(Value(number), dbf::SeekMode::kExact).ok() && t->found());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put(field, v).ok());
    ASSERT_TRUE(t->commit().ok());
  }
  // GP1000 rows of a receipt: {voucher, amount, state}.
  std::vector<std::tuple<int64_t, double, int64_t>> redemptions(int64_t receipt) {
    std::vector<std::tuple<int64_t, double, int64_t>> out;
    auto t = open("GP1000", {"GP1002"});
    t->seek(Value(receipt), dbf::SeekMode::kExact);
    for (; !t->eof() && t->get("GP05").as_integer() == receipt; t->skip(1)) {
      if (!t->deleted()) out.emplace_back(t->get("GP04").as_integer(), t->get("GP07").as_number(), t->get("GP08").as_integer());
    }
    return out;
  }
  // A new receipt with one line of `amount` (full VAT rate).
  void sale(double amount) {
    ReceiptState& r = ctx().receipt;
    r.NPOSNUM = BONIDNR(false);
    r.NARTBAR = 999;
    r.NARTEC = 2;
    r.APOS.clear();
    PosZeile p;
    p.article = tools::kFirstArticleId + 10;
    p.text = "Hammer";
    p.quantity = 1;
    p.price_unit = 1;
    p.unit_price = amount;
    p.line_total = amount;
    p.vat_group = 1;
    r.APOS.push_back(p);
    r.AGUT = {0, 0, 0, 0};
    POSBETRAG(false);
  }
  // Shift-F7 with the number typed and the alert answered.
  void redeem(const std::string& number, int answer) {
    ui_.alerts.clear();
    ui_.answers = {answer};
    headless_->push_text(number);
    headless_->push_key(console::kEnter);
    POSKEY(console::ShiftF(7));
  }
  std::string last_alert() const { return ui_.alerts.empty() ? "" : ui_.alerts.back(); }
  std::string err_log() { return testing_support::slurp(shared::log_file(".err")); }
  bool printed(const std::string& line) {
    for (const auto& e : printer_.events()) {
      if (e.kind == Kind::kText && e.text == line) return true;
    }
    return false;
  }

  console::Headless* headless_ = nullptr;
  ScriptedUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
  tools::PrinterStandin printer_;
};

TEST_F(VoucherTest, RedeemedThroughTheKeysBookedByTheCheckoutPrintedAndTheRestOfferedNextTime) {
  struct Case {
    std::string type;
    bool drawer;
  };
  int64_t number = 100000;
  for (const Case& c : {Case{"999-Bar", true}, Case{"002-EC-Karte", false}}) {
    SCOPED_TRACE(c.type);
    printer_.clear();
    ASSERT_EQ(GUTSAVE(7, 50.00), std::to_string(number));
    EXPECT_DOUBLE_EQ(gu(number, "GU06").as_number(), 50.00);
    EXPECT_EQ(gu(number, "GU05").as_integer(), 7);
    EXPECT_EQ(gu(-1, "GU05").as_integer(), number);

    sale(30.00);
    const int64_t bon = ctx().receipt.NPOSNUM;
    redeem(std::to_string(number), 2);
    ASSERT_EQ(ui_.alerts.size(), 1u);
    EXPECT_EQ(last_alert(), "Gutschein " + std::to_string(number) + " vom " +
                                xbase::date_to_dmy(xbase::Date::today()) + " Betrag 50.00 EUR");
    const auto& a = ctx().receipt.AGUT;
    EXPECT_DOUBLE_EQ(a[1], 30.00);
    EXPECT_DOUBLE_EQ(a[2], static_cast<double>(number));
    EXPECT_DOUBLE_EQ(a[3], 20.00);
    EXPECT_DOUBLE_EQ(ctx().receipt.ASUM[5], 0.00);
    EXPECT_EQ(redemptions(bon), (std::vector<std::tuple<int64_t, double, int64_t>>{{number, 30.00, 2}}));
    EXPECT_DOUBLE_EQ(gu(number, "GU07").as_number(), 0);  // provisional: not counted yet
    EXPECT_DOUBLE_EQ(GUT2BON(bon), 30.00);

    // Alt-F7 lists the receipt's redemptions.
    ui_.alerts.clear();
    POSKEY(console::AltF(7));
    EXPECT_EQ(last_alert(), "BON " + std::to_string(number) + "   30.00 EUR");

    // F8: receipt, nothing left to pay (Esc takes the amount due), the change box closed (cash only).
    ctx().receipt.CPOSTYP = c.type;
    ui_.alerts.clear();
    ui_.answers = {1};
    if (c.drawer) {
      headless_->push_key(console::kEsc);
      headless_->push_key(console::kEnter);  // typed while the receipt prints: closes the change box
    }
    ASSERT_TRUE(POSF8());
    EXPECT_EQ(console::con().keys_waiting(), 0u);
    EXPECT_DOUBLE_EQ(gu(number, "GU07").as_number(), 30.00);
    EXPECT_EQ(redemptions(bon), (std::vector<std::tuple<int64_t, double, int64_t>>{{number, 30.00, 0}}));
    ASSERT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kCut; }, 10));
    EXPECT_TRUE(printed("GUTSCHEIN " + std::to_string(number) + "                  -30.00")) << c.type;
    EXPECT_TRUE(printed("(RESTWERT 20.00 EUR)"));
    bool drawer = false;
    for (const auto& e : printer_.events()) drawer = drawer || e.kind == Kind::kDrawer;
    EXPECT_EQ(drawer, c.drawer);

    // The next sale is offered the remaining 20.00 and takes it all; Ctrl-F7 gives it back.
    sale(45.00);
    const int64_t next = ctx().receipt.NPOSNUM;
    EXPECT_NE(next, bon);
    redeem(std::to_string(number), 2);
    EXPECT_EQ(last_alert().substr(0, last_alert().find(';')),
              "Gutschein " + std::to_string(number) + " vom " + xbase::date_to_dmy(xbase::Date::today()) +
                  " Betrag 20.00 EUR");
    EXPECT_DOUBLE_EQ(ctx().receipt.AGUT[1], 20.00);
    EXPECT_DOUBLE_EQ(ctx().receipt.AGUT[3], 0.00);
    EXPECT_DOUBLE_EQ(ctx().receipt.ASUM[5], 25.00);
    headless_->push_key('J');  // "Bon Gutschein zurück?" Ja
    POSKEY(console::CtrlF(7));
    EXPECT_TRUE(redemptions(next).empty());
    EXPECT_EQ(ctx().receipt.AGUT, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(ctx().receipt.ASUM[5], 45.00);
    EXPECT_DOUBLE_EQ(gu(number, "GU07").as_number(), 30.00);
    ++number;
  }
}

TEST_F(VoucherTest, RefusedRedemptionsAddNoRow) {
  ASSERT_EQ(GUTSAVE(0, 10.00), "100000");
  set_gu(100000, "GU07", Value(10.00));
  ASSERT_EQ(GUTSAVE(0, 5.00), "100001");
  struct Case {
    double due;
    std::string number;
    std::string alert;
  };
  for (const Case& c : std::vector<Case>{
           {12.00, "123456", "Gutschein 123456 nicht gefunden!"},
           {12.00, "100000", "Gutschein 100000 Betrag 10.00 EUR bereits eingel\x94st!"},
           {-3.00, "100001", "Gutschein ohne Betrag nicht m\x94glich!"},
           {12.00, "0", ""},
       }) {
    SCOPED_TRACE(c.number);
    sale(c.due);
    redeem(c.number, 2);
    if (c.due <= 0) console::con().clear_keys();
    EXPECT_EQ(last_alert(), c.alert);
    EXPECT_TRUE(redemptions(ctx().receipt.NPOSNUM).empty());
    EXPECT_DOUBLE_EQ(ctx().receipt.AGUT[1], 0);
  }
}

TEST_F(VoucherTest, TwoVouchersOnOneReceiptAndTheTotals) {
  ASSERT_EQ(GUTSAVE(0, 10.00), "100000");
  ASSERT_EQ(GUTSAVE(0, 20.00), "100001");
  ASSERT_EQ(GUTSAVE(0, 40.00), "100002");
  sale(25.00);
  redeem("100000", 2);
  redeem("100001", 2);
  EXPECT_EQ(ctx().receipt.AGUT, (std::vector<double>{0, 25.00, 100001, 5.00}));
  const int64_t bon = ctx().receipt.NPOSNUM;
  EXPECT_EQ(redemptions(bon), (std::vector<std::tuple<int64_t, double, int64_t>>{{100000, 10.00, 2}, {100001, 15.00, 2}}));
  // The same voucher again on this receipt: its value and history, no third row.
  ctx().receipt.ASUM[5] = 1.00;
  redeem("100001", 2);
  EXPECT_EQ(last_alert(), "Gutschein 100001 Betrag 20.00 EUR;BON " + std::to_string(bon) + " " +
                              xbase::date_to_dmy(xbase::Date::today()) + "  15.00 EUR");
  EXPECT_EQ(redemptions(bon).size(), 2u);
  EXPECT_DOUBLE_EQ(ctx().receipt.AGUT[1], 25.00);
  EXPECT_TRUE(GUTBUCH(ctx().receipt.NPOSNUM));
  EXPECT_DOUBLE_EQ(gu(100000, "GU07").as_number(), 10.00);
  EXPECT_DOUBLE_EQ(gu(100001, "GU07").as_number(), 15.00);
  // Booking again changes nothing: a booked redemption counts once.
  GUTBUCH(ctx().receipt.NPOSNUM);
  EXPECT_DOUBLE_EQ(gu(100001, "GU07").as_number(), 15.00);
  // Issue dates two days ago, yesterday and today; a voucher of register 2 does not count.
  const xbase::Date today = xbase::Date::today();
  set_gu(100000, "GU01", Value(today + (-2)));
  set_gu(100001, "GU01", Value(today + (-1)));
  ctx().settings.NKASSE = 2;
  ASSERT_EQ(GUTSAVE(0, 99.00), "200000");
  ctx().settings.NKASSE = 1;
  EXPECT_DOUBLE_EQ(GUTREAD(xbase::Date(), today), 0 + 5.00 + 40.00);
  EXPECT_DOUBLE_EQ(GUTREAD(today + (-1), today), 60.00);
  EXPECT_DOUBLE_EQ(GUTREAD(today + (-2), today + (-1)), 30.00);
  EXPECT_DOUBLE_EQ(GUT2BON(ctx().receipt.NPOSNUM), 25.00);
}

// A row held by another program when the sale is booked: neither the voucher nor the redemption changes,
// and the error log names receipt and voucher.
TEST_F(VoucherTest, ARowHeldElsewhereAtBookingLeavesNoHalfState) {
  for (const std::string table : {"GU1000", "GP1000"}) {
    SCOPED_TRACE(table);
    const std::string number = GUTSAVE(0, 50.00);
    sale(30.00);
    ctx().receipt.NPOSNUM = table == "GU1000" ? 501 : 502;  // nothing is booked here: the number stays
    const int64_t bon = ctx().receipt.NPOSNUM;
    redeem(number, 2);
    ASSERT_EQ(redemptions(bon).size(), 1u);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
      auto t = table == "GU1000" ? open("GU1000", {"GU1001"}) : open("GP1000", {"GP1002"});
      t->seek(table == "GU1000" ? Value(static_cast<int64_t>(std::stoll(number))) : Value(bon), dbf::SeekMode::kExact);
      char c = t->found() && t->lock_record() ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(done[0], &c, 1);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(GUTBUCH(bon));
    c = 'x';
    (void)!write(done[1], &c, 1);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    EXPECT_DOUBLE_EQ(gu(std::stoll(number), "GU07").as_number(), 0);
    EXPECT_EQ(std::get<2>(redemptions(bon).at(0)), 2);
    EXPECT_NE(err_log().find("BON " + std::to_string(bon) + " GUTSCHEIN " + number), std::string::npos);
    // Once free, the booking goes through.
    EXPECT_TRUE(GUTBUCH(bon));
    EXPECT_DOUBLE_EQ(gu(std::stoll(number), "GU07").as_number(), 30.00);
    EXPECT_EQ(std::get<2>(redemptions(bon).at(0)), 0);
  }
}

TEST_F(VoucherTest, NumbersStayInTheRegistersRangeAndAreNeverIssuedTwice) {
  ctx().settings.NKASSE = 3;
  EXPECT_EQ(GUTSAVE(0, 10.00), "300000");
  EXPECT_EQ(GUTSAVE(0, 15.00), "300001");
  EXPECT_EQ(gu(-3, "GU05").as_integer(), 300001);
  EXPECT_DOUBLE_EQ(gu(-3, "GU06").as_number(), 25.00);
  // The counter fell behind: the existing number is skipped.
  set_gu(-3, "GU05", Value(int64_t{300000}));
  EXPECT_EQ(GUTSAVE(0, 1.00), "300002");
  // The counter row lost: the register continues after its highest number.
  {
    auto t = open("GU1000", {"GU1001", "GU1002"});
    ASSERT_TRUE(t->seek(Value(int64_t{-3}), dbf::SeekMode::kExact).ok() && t->found());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->delete_record().ok());
    ASSERT_TRUE(t->commit().ok());
  }
  EXPECT_EQ(GUTSAVE(0, 1.00), "300003");
  EXPECT_EQ(gu(-3, "GU05").as_integer(), 300003);
  // The end of the range: nothing is issued, the counter stays.
  set_gu(-3, "GU05", Value(int64_t{399999}));
  EXPECT_EQ(GUTSAVE(0, 1.00), "");
  EXPECT_EQ(gu(-3, "GU05").as_integer(), 399999);
  EXPECT_FALSE(gu(400000, "GU04").is_numeric());
  // A refused append (the next record's place held by another program) issues nothing.
  set_gu(-3, "GU05", Value(int64_t{300010}));
  uint32_t count = open("GU1000", {})->reccount();
  int fd = ::open((folder_ + "/DATEN/GU1000.DBF").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(dbf::kLockBase + count + 1);
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_EQ(GUTSAVE(0, 1.00), "");
  EXPECT_EQ(gu(-3, "GU05").as_integer(), 300010);
  EXPECT_FALSE(gu(300011, "GU04").is_numeric());
  ::close(fd);
  EXPECT_EQ(GUTSAVE(0, 1.00), "300011");
}

// Register 2, in a process of its own, has a receipt 1 as well: what each register does with its receipt's
// redemptions (show, total, give back, redeem, book) reaches only its own rows.
TEST_F(VoucherTest, AnotherRegistersReceiptOfTheSameNumberKeepsItsRedemptions) {
  ASSERT_EQ(GUTSAVE(0, 50.00), "100000");
  ctx().settings.NKASSE = 2;
  ASSERT_TRUE(DBFTEST());
  ASSERT_EQ(GUTSAVE(0, 40.00), "200000");
  ctx().settings.NKASSE = 1;
  auto as_register_2 = [&](const std::function<bool()>& fn) {
    dbf::workspace().close_all();
    pid_t child = fork();
    if (child == 0) {
      ctx().settings.NKASSE = 2;
      _exit(fn() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // Register 2's receipt 1 redeems 20.00, not booked yet.
  ASSERT_TRUE(as_register_2([&] {
    sale(20.00);
    redeem("200000", 2);
    return ctx().receipt.NPOSNUM == 1 && GUT2BON(1) == 20.00;
  }));
  sale(30.00);
  ASSERT_EQ(ctx().receipt.NPOSNUM, 1);
  EXPECT_DOUBLE_EQ(GUT2BON(1), 0);
  ui_.alerts.clear();
  EXPECT_FALSE(GUTWERT(1));
  EXPECT_TRUE(ui_.alerts.empty());
  redeem("100000", 2);
  EXPECT_DOUBLE_EQ(ctx().receipt.AGUT[1], 30.00);
  EXPECT_DOUBLE_EQ(GUT2BON(1), 30.00);
  EXPECT_TRUE(GUTDELE(1));
  EXPECT_DOUBLE_EQ(GUT2BON(1), 0);
  sale(30.00);
  redeem("100000", 2);
  EXPECT_TRUE(GUTBUCH(1));
  EXPECT_DOUBLE_EQ(gu(100000, "GU07").as_number(), 30.00);
  EXPECT_DOUBLE_EQ(gu(200000, "GU07").as_number(), 0);
  // Register 2 is offered the rest of voucher 100000 on its receipt 1 and books its receipt's two.
  ASSERT_TRUE(as_register_2([&] {
    sale(15.00);
    redeem("100000", 2);
    const bool offered = last_alert().rfind("Gutschein 100000 vom ", 0) == 0;
    return offered && GUT2BON(1) == 35.00 && GUTBUCH(1);
  }));
  EXPECT_DOUBLE_EQ(gu(100000, "GU07").as_number(), 45.00);
  EXPECT_DOUBLE_EQ(gu(200000, "GU07").as_number(), 20.00);
  std::multiset<std::tuple<int64_t, int64_t, double>> rows;  // register, voucher, amount
  auto t = open("GP1000", {"GP1002"});
  for (t->go_top(); !t->eof(); t->skip(1)) {
    if (!t->deleted()) {
      EXPECT_EQ(t->get("GP05").as_integer(), 1);
      EXPECT_EQ(t->get("GP08").as_integer(), 0);
      rows.emplace(t->get("GP06").as_integer(), t->get("GP04").as_integer(), t->get("GP07").as_number());
    }
  }
  EXPECT_EQ(rows, (std::multiset<std::tuple<int64_t, int64_t, double>>{
                      {1, 100000, 30.00}, {2, 200000, 20.00}, {2, 100000, 15.00}}));
  EXPECT_DOUBLE_EQ(GUT2BON(1), 30.00);
}

// Two registers, each in a process of its own, sell in turns on one installation with the same receipt
// numbers and walk every path that finds a document by its number (the table below). What each leaves is
// exactly what the same steps leave when that register works alone: its rows in the tables, the drawer
// balance at the next start, every printed document (receipts, Z report, reprint), the A4 receipt job,
// the list files and the fiscal export's rows. Data mode 2 has no uploads: a register uploads only in data
// mode 1, where it keeps its own tables. What legitimately differs between runs is made equal before the
// comparison: the clock times (hh:mm:ss) of the printouts, rows and export files. No signing device is
// used, so no signature, serial or counter appears.
TEST_F(VoucherTest, TwoRegistersSellingInTurnsLeaveWhatEachLeavesAlone) {
  // The steps, run by both registers in turns (register 2 always a step ahead).
  //   A  voucher issued, a sale redeeming 30.00 of it (open redemption)
  //   B  the sale paid in cash: redemption booked, receipt printed
  //   C  a second sale paid in cash
  //   D  a sale redeeming 10.00 (open)
  //   E  the open redemption given back, redeemed again, paid in cash
  //   O  a sale stored as an order, the order reloaded on a new receipt and paid in cash
  //   H  C's receipt reloaded, its cancellation copy paid out in cash
  //   I  C's receipt reloaded: its customer address entered, the A4 receipt job written, the receipt reprinted
  //   F  the closing (Z report)        G  the closing's reprint
  //   J  the cash journal and cash book lists        K  BONTEST        L  the fiscal export
  //   Z  the tables as this register left them, and its drawer balance at the next start
  const std::string steps = "ABCDEOHIFGJKLZ";
  // One register as a child process that runs the steps it is sent, one at a time.
  struct Register {
    pid_t pid = -1;
    int to = -1, from = -1;
  };
  const std::string out_dir = dir_.file("results");
  std::filesystem::create_directories(out_dir);
  const char* source = std::getenv("KASSE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const xbase::Date today = xbase::Date::today();
  auto start = [&](int64_t kasse, const std::string& result) {
    ctx().settings.NKASSE = kasse;
    EXPECT_TRUE(DBFTEST());
    dbf::workspace().close_all();
    int down[2], up[2];
    EXPECT_EQ(::pipe(down), 0);
    EXPECT_EQ(::pipe(up), 0);
    Register reg_child;
    reg_child.pid = fork();
    if (reg_child.pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      // The stand-in lives in the test's process: each pause asks it to read everything sent so far.
      ui_.printer = nullptr;
      ui_.on_pause = [&] {
        const char settle = 'S';
        char done = 0;
        if (::write(up[1], &settle, 1) != 1 || ::read(down[0], &done, 1) != 1) _exit(3);
      };
      documents::set_shell_open([](const std::string&) {});
      ctx().settings.NKASSE = kasse;
      int64_t voucher = 0, cash_receipt = 0;
      std::ostringstream answers;  // what the procedures returned
      auto pay_cash = [&] {
        ui_.answers = {1};
        headless_->push_key(console::kEsc);
        headless_->push_key(console::kEnter);  // typed while the receipt prints: closes the change box
        return POSF8() && console::con().keys_waiting() == 0;
      };
      char step = 0;
      try {
      while (::read(down[0], &step, 1) == 1 && step != 'Q') {
        bool ok = true;
        ui_.alerts.clear();
        switch (step) {
          case 'A':
            voucher = std::atoll(GUTSAVE(0, 50.00).c_str());
            sale(30.00);
            redeem(std::to_string(voucher), 2);
            ok = voucher > 0 && ctx().receipt.AGUT[1] == 30.00;
            break;
          case 'B': ok = pay_cash(); break;
          case 'C':
            sale(25.00 + kasse);
            cash_receipt = ctx().receipt.NPOSNUM;
            ok = pay_cash();
            break;
          case 'D': sale(10.00); redeem(std::to_string(voucher), 2); ok = GUT2BON(ctx().receipt.NPOSNUM) == 10.00; break;
          case 'E':
            ok = GUTDELE(ctx().receipt.NPOSNUM) && GUT2BON(ctx().receipt.NPOSNUM) == 0;
            redeem(std::to_string(voucher), 2);
            ok = ok && pay_cash();
            break;
          case 'O': {
            // A stored order: the receipt on screen stored (its ticket printed), reloaded on a new
            // receipt and paid in cash.
            sale(12.00);
            const int64_t order = next_order_number(kasse);
            BON2ARC();
            sale(0.01);
            ok = ARC2BON(order) && ctx().receipt.APOS.size() == 1;
            POSBETRAG(false);
            ok = ok && pay_cash();
            break;
          }
          case 'H':
            ok = load_booked_receipt(cash_receipt) && ctx().receipt.APOS.size() == 1 && POSCOPY(true);
            ok = ok && ctx().receipt.APOS[0].quantity == -1;
            // Booked as the checkout books it, then its receipt printed.
            POSBETRAG(false);
            ok = ok && POSBUCH() && BONSAVE(true) && EXTBON();
            break;
          case 'I':
            ok = load_booked_receipt(cash_receipt);
            POSBETRAG(false);
            for (const std::string& field : {"Kunde " + std::to_string(kasse), std::string("z. H. Einkauf"),
                                             "Weg " + std::to_string(kasse), std::string("12345"),
                                             std::string("Musterstadt")}) {
              headless_->push_text(field);
              headless_->push_key(console::kEnter);
            }
            SLIPKUNDE();
            ok = ok && documents::TEXTJOB(2, cash_receipt) && EXTBON();
            break;
          case 'F':
            ui_.otherwise = 1;
            POSUMSATZ(today, today);
            break;
          case 'G': {
            // The back office has taken this register's closed receipts over (state 2): the reprint reads them.
            auto kt2 = open("KT2000", {"KT2001", "KT2002"});
            for (kt2->go_top(); !kt2->eof(); kt2->skip(1)) {
              if (kt2->get("KT16").as_integer() != kasse) continue;
              ok = ok && kt2->lock_record() && kt2->put("KT10", Value(int64_t{2})).ok() && kt2->commit().ok();
              kt2->unlock_all();
            }
            kt2.reset();
            POSWG(today, today);
            break;
          }
          case 'J':
            documents::KT2DBF(today, today);
            std::filesystem::rename(sys::program_dir() + "/export.pdf", sys::program_dir() + "/journal.pdf");
            documents::KT2BUCH(today, today);
            break;
          case 'K': answers << "BONTEST " << BONTEST() << "\n"; break;
          case 'L': answers << "SAVEDSF " << SAVEDSF(today, today) << "\n"; break;
          case 'Z': {
            // What this register's work left.
            std::ostringstream o;
            auto dump = [&](const char* table, std::vector<std::string> idx, const char* reg_field,
                            std::vector<const char*> fields) {
              auto t = open(table, idx);
              o << table << "\n";
              for (t->go_top(); !t->eof(); t->skip(1)) {
                if (t->deleted() || (reg_field && t->get(reg_field).as_integer() != kasse)) continue;
                // Vouchers: the register's own number range and counter row.
                const int64_t gu = reg_field ? 0 : t->get("GU04").as_integer();
                if (!reg_field && gu != -kasse && gu / 100000 != kasse) continue;
                for (const char* f : fields) {
                  const Value v = t->get(f);
                  o << " " << (v.is_text() ? v.as_text() : xbase::num_to_trimmed(v.as_number(), 2));
                }
                o << "\n";
              }
            };
            dump("KT2000", {"KT2001"}, "KT16", {"KT04", "KT07", "KT08", "KT10", "KT11", "KT12", "KT13", "KT14"});
            dump("KT3000", {"KT3001"}, "KT14", {"KT04", "KT05", "KT06", "KT08", "KT09", "KT10"});
            dump("KT4000", {"KT4001"}, "KT10", {"KT04", "KT05", "KT06", "KT07", "KT08", "KT09"});
            dump("KT5000", {"KT5001"}, "KT13", {"KT04", "KT06", "KT07", "KT08", "KT11", "KT12"});
            dump("GP1000", {"GP1002"}, "GP06", {"GP04", "GP05", "GP07", "GP08"});
            dump("GU1000", {"GU1001"}, nullptr, {"GU04", "GU05", "GU06", "GU07"});
            {
              // The stored orders of this register (its own range of negative numbers).
              auto t = open("KT6000", {"KT6001"});
              o << "KT6000\n";
              for (t->go_top(); !t->eof(); t->skip(1)) {
                if (t->deleted() || -t->get("KT00").as_integer() / 100000 != kasse) continue;
                for (const char* f : {"KT00", "KT01", "KT02", "KT03"}) o << " " << xbase::num_to_trimmed(t->get(f).as_number(), 2);
                o << "\n";
              }
            }
            {
              // The closing records of this register (its id in KT00), every field.
              auto t = open("KT7000", {});
              o << "KT7000\n";
              for (t->go_top(); !t->eof(); t->skip(1)) {
                if (t->deleted() || t->get("KT00").as_text().rfind(KASSENID(), 0) != 0) continue;
                for (int i = 0; i < t->field_count(); ++i) {
                  const Value v = t->get(i);
                  o << " " << (v.is_text() ? v.as_text() : xbase::num_to_trimmed(v.as_number(), 2));
                }
                o << "\n";
              }
            }
            ctx().reg.NBESTAND = -1;
            DBFTEST();
            o << "NBESTAND " << xbase::num_to_trimmed(ctx().reg.NBESTAND, 2) << "\n" << answers.str();
            std::ofstream(result) << o.str();
            break;
          }
        }
        for (std::string a : ui_.alerts) {
          // A file named in an alert lies in the run's own program folder.
          const std::string program = sys::program_dir();
          for (size_t p = a.find(program); p != std::string::npos; p = a.find(program)) a.replace(p, program.size(), "PROGRAMM");
          answers << step << " " << a << "\n";
        }
        dbf::workspace().close_all();
        const char answer = ok ? 'y' : 'n';
        if (::write(up[1], &answer, 1) != 1) break;
      }
      } catch (const std::exception& e) {
        std::cerr << "register " << kasse << " step " << step << ": " << e.what() << std::endl;
        _exit(4);
      }
      _exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    reg_child.to = down[1];
    reg_child.from = up[0];
    return reg_child;
  };
  // Clock times differ from run to run.
  auto without_times = [](std::string s) {
    static const std::regex time("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
    return std::regex_replace(s, time, "hh:mm:ss");
  };
  auto slurp_file = [](const std::string& path) { return testing_support::slurp(path); };
  // What a step printed and wrote beside the tables, taken away so that the next step starts clean.
  auto outputs = [&](char step) {
    std::string out = "STEP ";
    out += step;
    out += "\n";
    printer_.settle(10);
    for (const auto& e : printer_.events()) out += tools::render(e) + "\n";
    printer_.clear();
    const std::string program = sys::program_dir();
    const std::string jobs = ctx().paths.CDIR + "/extra/Durvel/tmp";
    std::vector<std::string> files;
    for (const std::string& folder : {program, program + "/dsf", jobs}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        const bool job = folder == jobs, list = name == "journal.pdf" || name == "export.pdf";
        const bool dsf = folder == program + "/dsf" && e.path().extension() == ".csv";
        if (e.is_regular_file() && (job || list || dsf)) files.push_back(e.path().string());
      }
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      out += "FILE " + std::filesystem::path(f).filename().string() + "\n";
      out += f.size() > 4 && f.substr(f.size() - 4) == ".pdf"
                 ? testing_support::run_command("pdftotext -layout '" + f + "' - 2>&1")
                 : slurp_file(f);
      std::filesystem::remove(f);
    }
    return without_times(out);
  };
  std::map<std::string, std::string> printed_by;  // run name: what each step printed and wrote
  auto run = [&](Register& r, char step, const std::string& name) {
    char answer = 0;
    EXPECT_EQ(::write(r.to, &step, 1), 1);
    while (::read(r.from, &answer, 1) == 1 && answer == 'S') {
      printer_.settle(10);
      const char done = 'k';
      EXPECT_EQ(::write(r.to, &done, 1), 1);
    }
    EXPECT_EQ(answer, 'y') << name << " step " << step;
    printed_by[name] += outputs(step);
  };
  auto stop = [&](Register& r) {
    // The other register's process holds this pipe's end as well: told to stop, not left to see its end.
    const char quit = 'Q';
    EXPECT_EQ(::write(r.to, &quit, 1), 1);
    ::close(r.to);
    int status = 0;
    waitpid(r.pid, &status, 0);
    ::close(r.from);
  };
  auto result = [&](const std::string& name) { return without_times(slurp_file(out_dir + "/" + name)); };
  // What the steps need beside the demo installation: the product folder (the A4 jobs go below it), the
  // fiscal export's description and the cash book's backup table (empty).
  auto prepare = [&] {
    ctx().paths.CDIR = folder_;
    std::filesystem::create_directories(folder_ + "/extra/Durvel/tmp");
    std::filesystem::create_directories(sys::program_dir() + "/dsf");
    std::filesystem::copy_file(std::string(source) + "/dsf/index.xml", sys::program_dir() + "/dsf/index.xml",
                               std::filesystem::copy_options::overwrite_existing);
    for (const OwnTable& own : own_tables()) {
      if (std::string(own.name) == "KT5000") {
        ASSERT_TRUE(dbf::Table::create(folder_ + "/DATEN/KT9999.DBF", own.fields).ok());
      }
    }
  };
  // Together on this installation, register 2 always a step ahead.
  {
    prepare();
    Register one = start(1, out_dir + "/together1"), two = start(2, out_dir + "/together2");
    for (char step : steps) {
      SCOPED_TRACE(step);
      run(two, step, "together2");
      run(one, step, "together1");
    }
    stop(one);
    stop(two);
  }
  // Each alone on an installation of its own.
  for (int64_t kasse : {1, 2}) {
    SCOPED_TRACE(kasse);
    testing_support::TempDir alone_dir;
    ASSERT_TRUE(testing_support::open_demo_register(
        alone_dir, {.ui = &ui_, .npath = 2, .printer = &printer_, .printer_as_cprint = true}, &folder_, &headless_));
    checkout_seams().BONTSE = nullptr;
    checkout_seams().AUFTSE = nullptr;
    ctx().receipt.CPOSTYP = "999-Bar";
    ctx().receipt.CPOSLAG = "001-Laden";
    ctx().receipt.NPOSKUN = 9999999;
    prepare();
    const std::string name = "alone" + std::to_string(kasse);
    Register r = start(kasse, out_dir + "/" + name);
    for (char step : steps) run(r, step, name);
    stop(r);
  }
  for (int k : {1, 2}) {
    const std::string alone = result("alone" + std::to_string(k)), n = std::to_string(k);
    EXPECT_NE(alone.find("NBESTAND"), std::string::npos);
    EXPECT_NE(alone.find("KT6000\n -" + n + "00000.00 "), std::string::npos) << alone;
    EXPECT_EQ(result("together" + n), alone) << "register " << k;
    EXPECT_EQ(printed_by["together" + n], printed_by["alone" + n]) << "register " << k;
    // Every document of the table above was made, so the comparison covers it.
    for (const std::string& made :
         std::vector<std::string>{"GUTSCHEIN " + n + "00000", "Kunde " + n, "FILE 99900001", "Kasse Nummer 1 bis 5", "FILE journal.pdf",
          "FILE export.pdf", "FILE transactions.csv", "FILE cashpointclosing.csv"}) {
      EXPECT_NE(printed_by["alone" + n].find(made), std::string::npos) << made;
    }
  }
}

TEST_F(VoucherTest, TwoRegistersIssuingAtOnceGetDistinctNumbers) {
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int64_t reg_no : {1, 2}) {
    pid_t child = fork();
    if (child == 0) {
      dbf::workspace().close_all();
      ctx().settings.NKASSE = reg_no;
      int ok = 0;
      for (int i = 0; i < kEach; ++i) ok += GUTSAVE(i, 1.00).size() == 6;
      _exit(ok == kEach ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<int64_t> numbers;
  auto t = open("GU1000", {"GU1001"});
  for (t->go_top(); !t->eof(); t->skip(1)) {
    if (t->get("GU04").as_integer() > 0) {
      EXPECT_TRUE(numbers.insert(t->get("GU04").as_integer()).second);
    }
  }
  EXPECT_EQ(numbers.size(), 2u * kEach);
  EXPECT_EQ(*numbers.begin(), 100000);
  EXPECT_EQ(*numbers.rbegin(), 200000 + kEach - 1);
  EXPECT_EQ(gu(-1, "GU05").as_integer(), 100000 + kEach - 1);
  EXPECT_EQ(gu(-2, "GU05").as_integer(), 200000 + kEach - 1);
  EXPECT_DOUBLE_EQ(gu(-2, "GU06").as_number(), kEach * 1.00);
  for (int i = 1; i <= t->index_count(); ++i) EXPECT_TRUE(t->check_index(i).ok());
}

}  // namespace
}  // namespace reg
