// The checkout as the cashier drives it, headless: a cash sale with change booked, printed and read back
// (by the table layer, by index and by another dBase reader), card and delivery-note sales, a cancelled
// document choice, a location row held by another program, the reprint and the cash-tendered check.
#include "register/sales/checkout.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/booking/booking.h"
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

namespace fs = std::filesystem;
using tools::PrinterEvent;
using Kind = PrinterEvent::Kind;
using testing_support::ScriptedUi;
using xbase::Value;

class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.printer = &printer_;
    ui_.longest_sleep = 0.01;
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.articles = 60, .ui = &ui_, .npath = 2, .printer = &printer_, .printer_as_cprint = true}, &folder_,
        &headless_));
    checkout_seams() = {};
    checkout_seams().EXTSCR = [this](const std::string& a, const std::string& b) { display_.push_back(a + "|" + b); };
    checkout_seams().EXTRECHNUNG = [this](bool paid) { calls_.push_back(paid ? "invoice" : "delivery"); };
    checkout_seams().BONTSE = [this] { calls_.push_back("BONTSE"); };
    checkout_seams().AUFTSE = [this] { calls_.push_back("AUFTSE"); };
    ReceiptState& r = ctx().receipt;
    r.NARTBAR = 999;
    r.NARTEC = 2;
    r.NARTPAL = -1;
    r.NARTMAX = -1;
    r.CPOSTYP = "999-Bar";
    r.CPOSLAG = "001-Laden";
    r.NPOSKUN = 9999999;
    a_ = tools::kFirstArticleId + 10;
    b_ = tools::kFirstArticleId + 11;
    set_stock(a_, {{1, 3}, {2, 10}});
    set_stock(b_, {{1, 10}});
  }
  void TearDown() override {
    checkout_seams() = {};
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }

  std::unique_ptr<dbf::Table> open(const std::string& name, std::vector<std::string> indexes = {}) {
    return testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", name, indexes);
  }
  void set_stock(int64_t id, std::vector<std::pair<int64_t, double>> rows) {
    auto lm = open("LM1000", {"LM1001", "LM1002", "LM1003", "LM1004"});
    for (uint32_t r = 1; r <= lm->reccount(); ++r) {
      lm->go_to(r);
      if (!lm->deleted() && lm->get("LM04").as_integer() == id) {
        ASSERT_TRUE(lm->lock_record());
        ASSERT_TRUE(lm->delete_record().ok());
      }
    }
    for (auto [loc, qty] : rows) {
      ASSERT_TRUE(lm->append().ok());
      lm->put("LM04", Value(id));
      lm->put("LM05", Value(loc));
      lm->put("LM08", Value(qty));
      ASSERT_TRUE(lm->commit().ok());
    }
    auto la = open("LA1000", {"LA1004"});
    ASSERT_TRUE(la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found());
    ASSERT_TRUE(la->lock_record());
    la->put("LA16", Value(20.0));
    la->put("LA43", Value(int64_t{0}));
    ASSERT_TRUE(la->commit().ok());
  }
  std::map<int64_t, double> stock(int64_t id) {
    std::map<int64_t, double> out;
    auto lm = open("LM1000", {"LM1003"});
    char key[16];
    std::snprintf(key, sizeof key, "%010lld", static_cast<long long>(id));
    for (lm->seek(Value(std::string(key))); !lm->eof() && lm->get("LM04").as_integer() == id; lm->skip(1)) {
      out[lm->get("LM05").as_integer()] = lm->get("LM08").as_number();
    }
    return out;
  }
  double total(int64_t id) {
    auto la = open("LA1000", {"LA1004"});
    la->seek(Value(id), dbf::SeekMode::kExact);
    return la->get("LA16").as_number();
  }
  // A two-line sale of 17.30: 5 x 1.00 of a and 1 x 12.30 of b.
  void two_lines() {
    ReceiptState& r = ctx().receipt;
    r.NPOSNUM = BONIDNR(false);
    r.NARTBAR = 999;  // the new receipt after a sale loads the register's payment types again
    r.NARTEC = 2;
    r.APOS.clear();
    PosZeile p;
    p.article = a_;
    p.text = "Schrauben";
    p.quantity = 5;
    p.price_unit = 1;
    p.unit_price = 1.00;
    p.line_total = 5.00;
    p.vat_group = 1;
    r.APOS.push_back(p);
    p.article = b_;
    p.text = "Hammer";
    p.quantity = 1;
    p.unit_price = 12.30;
    p.line_total = 12.30;
    r.APOS.push_back(p);
    r.ASUM = {14.54, 0, 14.54, 2.76, 0, 17.30, 17.30, 0, 0};
  }
  // The keys still waiting, in order (the sales screen would take them next).
  std::string typed_ahead() {
    std::string out;
    for (int k; (k = console::con().inkey()) != 0;) out += static_cast<char>(k);
    return out;
  }
  // Every table and index file of the installation, byte for byte.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const auto& sub : {"/DATEN", "/INDEX"}) {
      for (const auto& e : fs::directory_iterator(folder_ + sub)) out[e.path().string()] = testing_support::slurp(e.path());
    }
    return out;
  }
  std::vector<std::string> printed_texts() {
    return testing_support::printed_texts(printer_.events());
  }
  bool printed(const std::string& line) {
    auto t = printed_texts();
    return std::find(t.begin(), t.end(), line) != t.end();
  }

  console::Headless* headless_ = nullptr;
  ScriptedUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
  tools::PrinterStandin printer_;
  std::vector<std::string> display_;
  std::vector<std::string> calls_;
  int64_t a_ = 0, b_ = 0;
};

TEST_F(CheckoutTest, CashSaleWithChangeIsBookedPrintedAndReadByAnotherReader) {
  two_lines();
  ui_.answers = {1};  // "Kassenbon"
  headless_->push_text("20.00");
  headless_->push_key(console::kEnter);
  headless_->push_key(console::kEnter);  // typed while the receipt prints: closes the change box
  headless_->push_text("4711");          // typed ahead: waits for the sales screen
  ASSERT_TRUE(POSF8());
  EXPECT_EQ(typed_ahead(), "4711");
  EXPECT_TRUE(ui_.alerts.size() == 1 && ui_.alerts[0] == "Beleg drucken?");
  // Booked: header, lines, cash book, stock per location.
  auto kt2 = open("KT2000", {"KT2001"});
  ASSERT_TRUE(kt2->seek(Value(1), dbf::SeekMode::kExact).ok() && kt2->found());
  EXPECT_DOUBLE_EQ(kt2->get("KT11").as_number(), 17.30);
  EXPECT_DOUBLE_EQ(kt2->get("KT12").as_number(), 20.00);
  EXPECT_EQ(kt2->get("KT10").as_integer(), 0);
  EXPECT_EQ(stock(a_), (std::map<int64_t, double>{{1, 3}, {2, 5}}));  // the other location had enough
  EXPECT_EQ(stock(b_), (std::map<int64_t, double>{{1, 9}}));
  EXPECT_DOUBLE_EQ(total(a_), 15);
  EXPECT_DOUBLE_EQ(total(b_), 19);
  for (const auto& [name, idx] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"KT2000", {"KT2001", "KT2002"}}, {"KT3000", {"KT3001"}}, {"KT5000", {"KT5001", "KT5002"}},
           {"LM1000", {"LM1001", "LM1002", "LM1003", "LM1004"}}}) {
    auto t = open(name, idx);
    for (int i = 1; i <= t->index_count(); ++i) EXPECT_TRUE(t->check_index(i).ok()) << name << i;
  }
  // The customer display showed the change; the sale is followed by a new, empty receipt.
  EXPECT_NE(std::find(display_.begin(), display_.end(), "Bar            17.30|BAR zur\x81" "ck      2.70"),
            display_.end());
  ASSERT_EQ(ctx().receipt.APOS.size(), 1u);
  EXPECT_EQ(ctx().receipt.APOS[0].article, 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"BONTSE"}));
  // Printed: the journal line, the drawer pulse before the receipt, the receipt with the change.
  ASSERT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kCut; }, 10));
  auto ev = printer_.events();
  int journal = -1, drawer = -1, cut = -1;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].kind == Kind::kText && ev[i].station == 1 && journal < 0) journal = static_cast<int>(i);
    if (ev[i].kind == Kind::kDrawer) drawer = static_cast<int>(i);
    if (ev[i].kind == Kind::kCut) cut = static_cast<int>(i);
  }
  ASSERT_GE(journal, 0);
  EXPECT_EQ(ev[journal].text.substr(0, 9), " 0000001 ");
  EXPECT_EQ(ev[journal].text.substr(ev[journal].text.size() - 13), "999     17.30");
  EXPECT_TRUE(journal < drawer && drawer < cut);
  EXPECT_TRUE(printed("BAR                                20.00"));
  EXPECT_TRUE(printed("zurück                              2.70"));
  EXPECT_TRUE(printed("5 x 1.00"));
  // Another dBase reader sees the same rows and index order.
  if (std::system("perl -MXBase -MXBase::Index -e1 2>/dev/null") != 0) GTEST_SKIP() << "Perl XBase missing";
  std::string script = dir_.file("read.pl");
  std::ofstream(script) << R"PERL(
use XBase; use XBase::Index;
my ($d, $i) = @ARGV;
my $h = XBase->new("$d/KT2000.DBF") or die XBase->errstr;
for my $r (0 .. $h->last_record) { my ($del, @v) = $h->get_record($r, "KT04", "KT11", "KT12", "KT16"); print "head ", join("|", @v), "\n" unless $del; }
my $l = XBase->new("$d/KT3000.DBF") or die XBase->errstr;
for my $r (0 .. $l->last_record) { my ($del, @v) = $l->get_record($r, "KT04", "KT05", "KT06", "KT09", "KT14"); print "line ", join("|", @v), "\n" unless $del; }
my $c = XBase->new("$d/KT5000.DBF") or die XBase->errstr;
for my $r (0 .. $c->last_record) { my ($del, @v) = $c->get_record($r, "KT04", "KT07", "KT11", "KT13"); $v[1] =~ s/\s+$//; print "cash ", join("|", @v), "\n" unless $del; }
my $m = XBase->new("$d/LM1000.DBF") or die XBase->errstr;
my $x = XBase::Index->new("$i/LM1003.NTX", type => "C") or die XBase->errstr;
$x->prepare_select_eq("00000)PERL" << a_ << R"PERL(001");
while (my ($k, $n) = $x->fetch) { last unless $k =~ /^00000)PERL" << a_ << R"PERL(/; my @v = $m->get_record($n - 1, "LM05", "LM08"); print "stock $k $v[1]|$v[2]\n" unless $v[0]; }
)PERL";
  std::string out = testing_support::run_command("perl " + script + " " + folder_ + "/DATEN " + folder_ + "/INDEX 2>&1");
  EXPECT_NE(out.find("head 1|17.3|20|1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("line 1|" + std::to_string(a_) + "|5|5|1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("line 1|" + std::to_string(b_) + "|1|12.3|1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cash 1|BON 1|17.3|1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stock 00000" + std::to_string(a_) + "001 1|3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stock 00000" + std::to_string(a_) + "002 2|5\n"), std::string::npos) << out;
}

// Killed after the sale was booked, before its receipt printed: while it is signed, or right after its
// booking is complete (before anything of the checkout follows). The next start names the receipt to the
// cashier, signs it when it is not signed yet (a signing that leaves it unsigned is told to the cashier)
// and offers to print it; once handled, the start after asks nothing.
TEST_F(CheckoutTest, BookedButNotPrintedIsOfferedAtTheNextStart) {
  namespace fs = std::filesystem;
  two_lines();
  dbf::workspace().close_all();
  // Where the booking is complete: the write point after its done mark, counted in a checkout stopped at
  // its signing, then the tables as they were.
  const std::string saved = dir_.file("before");
  fs::copy(folder_, saved, fs::copy_options::recursive);
  headless_->push_text("20.00");
  headless_->push_key(console::kEnter);
  ui_.answers = {1};  // "Kassenbon"
  pid_t pid = ::fork();
  if (pid == 0) {
    ui_.printer = nullptr;
    reset_booking_writes();
    checkout_seams().BONTSE = [] {
      const auto& kinds = booking_write_kinds();
      const auto done = std::find(kinds.begin(), kinds.end(), "done");
      _exit(done == kinds.end() ? 0 : static_cast<int>(done - kinds.begin()) + 1);
    };
    POSF8();
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const int complete = WEXITSTATUS(status);
  ASSERT_GT(complete, 0);
  for (bool at_signing : {true, false}) {
    SCOPED_TRACE(at_signing ? "killed while signing" : "killed once the booking is complete");
    dbf::workspace().close_all();
    fs::remove_all(folder_);
    fs::copy(saved, folder_, fs::copy_options::recursive);
    fs::remove(booking_journal_file());
    fs::remove(unprinted_receipt_file());
    printer_.settle(10);
    printer_.clear();
    two_lines();
    headless_->push_text("20.00");
    headless_->push_key(console::kEnter);
    ui_.answers = {1};  // "Kassenbon"
    pid = ::fork();
    if (pid == 0) {
      ui_.printer = nullptr;  // the stand-in's reader stays with the parent: nothing to settle here
      reset_booking_writes();
      if (at_signing) {
        checkout_seams().BONTSE = [] { ::raise(SIGKILL); };
      } else {
        set_booking_kill_point(complete);
      }
      POSF8();
      _exit(0);
    }
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    console::con().clear_keys();
    ASSERT_TRUE(BUCHUNGTEST());
    ASSERT_TRUE(receipt_booked(1));
    printer_.settle(10);
    printer_.clear();
    ui_.alerts.clear();
    calls_.clear();
    fs::remove(shared::log_file(".log"));
    if (!at_signing) {
      // Here the signing at the start succeeds: its row is in the signature journal.
      checkout_seams().BONTSE = [this] {
        calls_.push_back("BONTSE");
        auto kt8 = open("KT8000", {"KT8001", "KT8002"});
        ASSERT_TRUE(kt8->append().ok());
        kt8->put("KT00", Value(int64_t{1}));
        kt8->put("KT08", Value(int64_t{1}));
        ASSERT_TRUE(kt8->commit().ok());
      };
    }
    ui_.answers = {1, 1, 1};  // the note; the signature; "Kassenbon"
    offer_unprinted_receipt();
    ASSERT_GE(ui_.alerts.size(), 2u);
    EXPECT_EQ(ui_.alerts[0], "Bon 1 gebucht, aber nicht gedruckt!");
    EXPECT_EQ(ui_.alerts[1], at_signing ? "Bon 1 nicht signiert!" : "Kassenbon noch einmal drucken?");
    EXPECT_EQ(calls_, std::vector<std::string>{"BONTSE"});
    EXPECT_EQ(testing_support::slurp(shared::log_file(".log")).find("BON 1 NICHT SIGNIERT") != std::string::npos,
              at_signing);
    // A receipt signed already is not signed again. (Its note written over a longer number holds its own.)
    calls_.clear();
    note_unprinted(1234567);
    note_unprinted(1);
    EXPECT_EQ(testing_support::slurp(unprinted_receipt_file()), "1\n");
    ui_.answers = {1, 1};
    offer_unprinted_receipt();
    EXPECT_EQ(calls_, at_signing ? std::vector<std::string>{"BONTSE"} : std::vector<std::string>{});
    ASSERT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kCut; }, 10));
    EXPECT_TRUE(printed("BAR                                20.00"));
    ui_.alerts.clear();
    offer_unprinted_receipt();
    EXPECT_TRUE(ui_.alerts.empty());
  }
  // A note that is no receipt number (or a device without end) is named in the error log, offers nothing
  // and goes.
  const std::string note = shared::log_file(".p01");
  for (bool device : {false, true}) {
    if (device) {
      std::filesystem::create_symlink("/dev/zero", note);
    } else {
      testing_support::spit(note, "1 und mehr\n");
    }
    offer_unprinted_receipt();
    EXPECT_TRUE(ui_.alerts.empty());
    EXPECT_NE(testing_support::slurp(shared::log_file(".err")).rfind(note + " ERROR"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(note)));
  }
}

// Keys typed while the receipt prints and the change box stands are never dropped: Enter or Esc closes the
// box, any other key closes it and is handled by the sales screen, after it every key waits in its order.
TEST_F(CheckoutTest, KeysTypedAtTheChangeBoxAndWhileThePrinterWorksAllArrive) {
  struct Case {
    std::string after_tendered;  // typed right after the amount tendered
    std::string left;            // what waits for the sales screen afterwards
  };
  for (const Case& c : std::vector<Case>{{"1234567890", "1234567890"},
                                         {"\r1234567890", "1234567890"},
                                         {"\x1b" "4015820100089\r4015820100089\r", "4015820100089\r4015820100089\r"}}) {
    two_lines();
    ui_.answers = {1};  // "Kassenbon"
    headless_->push_text("20.00\r" + c.after_tendered);
    ASSERT_TRUE(POSF8());
    EXPECT_EQ(typed_ahead(), c.left) << c.after_tendered;
  }
}

// While a document prints the screen says so on its message line (row 24), and the row is back as it was
// once the document is out: the hint stands while the stand-in has the receipt up to its cut and the port
// is still open (the closing pause), with the change box of a cash sale and on a card sale without it;
// afterwards the sales screen stands again without it.
TEST_F(CheckoutTest, TheScreenSaysSoWhileADocumentPrints) {
  for (const std::string type : {"999-Bar", "002-EC-Karte"}) {
    SCOPED_TRACE(type);
    printer_.clear();
    two_lines();
    ctx().receipt.CPOSTYP = type;
    ui_.answers = {1};  // "Kassenbon"
    if (type == "999-Bar") headless_->push_text("20.00\r\r");
    std::string while_printing;
    bool cut_seen = false;
    ui_.on_pause = [&] {
      if (cut_seen) return;
      for (const auto& e : printer_.events()) cut_seen = cut_seen || e.kind == Kind::kCut;
      if (cut_seen) while_printing = console::con().screen().row_text(24);
    };
    ASSERT_TRUE(POSF8());
    ui_.on_pause = nullptr;
    ASSERT_TRUE(cut_seen);
    EXPECT_NE(while_printing.find("BELEG WIRD GEDRUCKT"), std::string::npos) << while_printing;
    EXPECT_EQ(console::con().screen().row_text(24).find("GEDRUCKT"), std::string::npos);
  }
}

TEST_F(CheckoutTest, CardAndDeliveryNote) {
  struct Case {
    std::string type;
    std::vector<int> answers;
    double tendered;
    int state;
    std::vector<std::string> calls;
    bool drawer;
  };
  std::vector<Case> cases = {
      {"002-EC-Karte", {1}, 0, 0, {"BONTSE"}, false},
      {"002-EC-Karte", {2}, 0, 0, {"BONTSE", "invoice"}, false},
      {"007-Rechnung", {1}, 17.30, 3, {"AUFTSE", "delivery"}, false},
  };
  int64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    calls_.clear();
    printer_.clear();
    two_lines();
    ctx().receipt.CPOSTYP = c.type;
    ui_.answers.assign(c.answers.begin(), c.answers.end());
    ASSERT_TRUE(POSF8());
    ++number;
    auto kt2 = open("KT2000", {"KT2001"});
    ASSERT_TRUE(kt2->seek(Value(number), dbf::SeekMode::kExact).ok() && kt2->found());
    EXPECT_DOUBLE_EQ(kt2->get("KT12").as_number(), c.tendered);
    EXPECT_EQ(kt2->get("KT10").as_integer(), c.state);
    EXPECT_EQ(calls_, c.calls);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& e : printer_.events()) EXPECT_NE(e.kind, Kind::kDrawer);
  }
}

TEST_F(CheckoutTest, EscInTheDocumentChoiceChangesNoTable) {
  two_lines();
  auto before = files();
  ui_.answers = {0, 1};  // Esc, then the OK of the message
  ASSERT_TRUE(POSF8());
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Beleg drucken?", "ABBRUCH TRANSAKTION 1"}));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(ctx().receipt.APOS.size(), 2u);  // the receipt stays on screen
  EXPECT_NE(testing_support::slurp(shared::log_file(".log")).find("ABBRUCH TRANSAKTION 1"), std::string::npos);
}

// A voucher never pays out cash: when lines were taken off after a redemption, so that the voucher now
// exceeds the goods, the checkout refuses until the voucher is taken back.
TEST_F(CheckoutTest, AVoucherAboveTheGoodsIsRefused) {
  two_lines();
  ReceiptState& r = ctx().receipt;
  r.CPOSTYP = "999-Bar";
  r.AGUT = {0, 20.00, 100000, 0};
  r.ASUM[5] = 17.30 - 20.00;
  auto before = files();
  ui_.answers = {1};
  ASSERT_TRUE(POSF8());
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Gutschein \x81" "ber Betrag nicht m\x94glich!"}));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(r.APOS.size(), 2u);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CheckoutTest, LocationRowHeldByAnotherProgramFailsTheSaleAndGivesEverythingBack) {
  two_lines();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  dbf::workspace().close_all();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lm = open("LM1000", {"LM1003"});
    char key[32];
    std::snprintf(key, sizeof key, "%010lld001", static_cast<long long>(b_));
    bool ok = lm->seek(Value(std::string(key))).ok() && lm->found() && lm->lock_record();
    (void)!::write(ready[1], ok ? "1" : "0", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto before = std::make_pair(stock(a_), total(a_));
  ui_.answers = {1, 1};
  headless_->push_text("20");
  headless_->push_key(console::kEnter);
  ASSERT_TRUE(POSF8());
  (void)!::write(release[1], "x", 1);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(ui_.alerts.back(), "FEHLER TRANSAKTION 1");
  EXPECT_EQ(std::make_pair(stock(a_), total(a_)), before);
  EXPECT_EQ(stock(b_), (std::map<int64_t, double>{{1, 10}}));
  EXPECT_DOUBLE_EQ(total(b_), 20);
  EXPECT_FALSE(receipt_booked(1));
  EXPECT_EQ(ctx().receipt.APOS.size(), 2u);
}

TEST_F(CheckoutTest, ReprintOfABookedReceipt) {
  two_lines();
  ctx().receipt.CPOSTYP = "002-EC-Karte";
  ui_.answers = {1};
  ASSERT_TRUE(POSF8());
  printer_.clear();
  ctx().receipt.NPOSNUM = 1;
  ui_.answers = {1};
  calls_.clear();
  ASSERT_TRUE(POSF8());
  EXPECT_EQ(ui_.alerts.back(), "Kassenbon noch einmal drucken?");
  EXPECT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kCut; }, 10));
  EXPECT_TRUE(calls_.empty());  // a reprint signs nothing
  EXPECT_EQ(open("KT2000")->reccount(), 1u);
}

TEST_F(CheckoutTest, CashTenderedIsComparedInCents) {
  ctx().receipt.ASUM = {0, 0, 0, 0, 0, 17.30, 0, 0, 0};
  struct Case {
    double tendered, due;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{17.30, 17.30, true}, {17.30, 0.1 + 17.2, true}, {10.00, 17.30, false},
                                          {17.29, 17.30, false}, {20, 17.30, true}}) {
    ui_.alerts.clear();
    EXPECT_EQ(EURTEST(c.tendered, c.due), c.ok) << c.tendered;
    EXPECT_EQ(ui_.alerts.size(), c.ok ? 0u : 1u);
    if (!c.ok) {
      EXPECT_DOUBLE_EQ(ctx().receipt.NPOSBAR, c.due);
    }
  }
  // In the field: 10.00 is refused and 17.30 put back; Esc then takes the amount due.
  ctx().receipt.NPOSNUM = 99;
  headless_->push_text("10");
  headless_->push_key(console::kEnter);
  headless_->push_key(console::kEsc);
  BARPREIS();
  EXPECT_DOUBLE_EQ(ctx().receipt.NPOSBAR, 17.30);
  EXPECT_EQ(ui_.alerts.back(), "Achtung Betrag pr\x81" "fen!");
}

}  // namespace
}  // namespace reg
