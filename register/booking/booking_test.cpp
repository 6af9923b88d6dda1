// Booking on a generated back-office installation: the location choice, returns, serial rows, refused
// locks with their roll-back, a refused receipt booking giving the stock back, the register field of
// shared installations, kills at every write of a booking, and two registers booking at once while a
// third program changes article rows.
#include "register/booking/booking.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/dbf/io.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/voucher/voucher.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace reg {
namespace {

using xbase::Value;

// Waits for a record lock by retrying (never gives up) unless told to give up at once.
class TestUi : public shared::Ui {
 public:
  bool give_up = true;
  std::vector<std::string> alerts;
  int alert(const std::string& text, const std::vector<std::string>&) override {
    alerts.push_back(text);
    return give_up ? 1 : 2;  // "Abbrechen" / "Nocheinmal"
  }
  int wait_line(int, const std::string&, const std::string&, double) override {
    if (give_up) return 27;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  }
  void pause(double) override {}
};

struct Row {
  uint32_t recno;
  int64_t location;
  double stock;
};

class BookingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context();
    dbf::workspace().close_all();
    shared::set_ui(&ui_);
    sys::set_program_path(dir_.file("kasse"));
    folder_ = dir_.file("QDN");
    tools::DemoOptions o;
    o.articles = 60;
    std::string error;
    ASSERT_TRUE(tools::write_demo_installation(folder_, o, false, &error)) << error;
    use_installation();
    ctx().settings.NKASSE = 1;
    ASSERT_TRUE(DBFTEST());
    ctx().settings.CPORT = dir_.file("no-printer");  // the journal line goes nowhere
    ReceiptState& r = ctx().receipt;
    r.CPOSTYP = "999-Bar";
    r.CPOSLAG = "001-Laden";
    r.NPOSKUN = 9999999;
    r.APOS.clear();
  }
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }
  void use_installation() {
    shared::table_paths().CPATH_DA = folder_ + "/DATEN";
    shared::table_paths().CPATH_IN = folder_ + "/INDEX";
    ctx().paths.CPATH_DA = folder_ + "/DATEN";
    ctx().paths.CPATH_IN = folder_ + "/INDEX";
  }
  std::string table(const std::string& name) { return tools::demo_table_path(folder_, name); }
  std::string index(const std::string& name) { return tools::demo_index_path(folder_, name); }

  std::unique_ptr<dbf::Table> open(const std::string& name, std::vector<std::string> indexes = {}) {
    std::unique_ptr<dbf::Table> t;
    std::string path = name.rfind("KT", 0) == 0 ? folder_ + "/DATEN/" + name + ".DBF" : table(name);
    EXPECT_TRUE(dbf::Table::open(path, false, t).ok()) << name;
    for (const auto& i : indexes) {
      std::string ip = i.rfind("KT", 0) == 0 ? folder_ + "/INDEX/" + i + ".NTX" : index(i);
      EXPECT_TRUE(t->add_index(ip).ok()) << i;
    }
    if (!indexes.empty()) t->set_order(1);
    return t;
  }

  int64_t article(int n) { return tools::kFirstArticleId + n; }

  // Gives the article exactly these location rows (others deleted) and a total, and stock keeping on.
  void set_stock(int64_t id, std::vector<std::pair<int64_t, double>> rows, double total = 100) {
    auto lm = open("LM1000", {"LM1001", "LM1002", "LM1003", "LM1004"});
    for (uint32_t r = 1; r <= lm->reccount(); ++r) {
      ASSERT_TRUE(lm->go_to(r).ok());
      if (!lm->deleted() && lm->get("LM04").as_integer() == id) {
        ASSERT_TRUE(lm->lock_record());
        ASSERT_TRUE(lm->delete_record().ok());
      }
    }
    for (auto [loc, qty] : rows) {
      ASSERT_TRUE(lm->append().ok());
      lm->put("LM04", Value(id));
      lm->put("LM05", Value(loc));
      lm->put("LM06", Value("Lager"));
      lm->put("LM08", Value(qty));
      ASSERT_TRUE(lm->commit().ok());
    }
    auto la = open("LA1000", {"LA1004"});
    ASSERT_TRUE(la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found());
    ASSERT_TRUE(la->lock_record());
    la->put("LA16", Value(total));
    la->put("LA43", Value(int64_t{0}));
    ASSERT_TRUE(la->commit().ok());
  }
  std::map<int64_t, double> stock(int64_t id) {
    std::map<int64_t, double> out;
    auto lm = open("LM1000", {"LM1001"});
    if (lm->seek(Value(id), dbf::SeekMode::kExact).ok() && lm->found()) {
      while (!lm->eof() && lm->get("LM04").as_integer() == id) {
        out[lm->get("LM05").as_integer()] += lm->get("LM08").as_number();
        lm->skip(1);
      }
    }
    return out;
  }
  double total(int64_t id) {
    auto la = open("LA1000", {"LA1004"});
    EXPECT_TRUE(la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found());
    return la->get("LA16").as_number();
  }
  void add(int64_t id, double qty, double total, std::string serial = {}) {
    PosZeile p;
    p.article = id;
    p.text = "Artikel";
    p.quantity = qty;
    p.price_unit = 1;
    p.unit_price = qty != 0 ? total / std::fabs(qty) : 0;
    p.line_total = total;
    p.vat_group = 1;
    p.serial = std::move(serial);
    ctx().receipt.APOS.push_back(p);
  }
  void set_sum(double due) { ctx().receipt.ASUM = {due / 1.19, 0, due / 1.19, due - due / 1.19, 0, due, 0, 0, 0}; }
  uint64_t live_rows(const std::string& name) {
    auto t = open(name);
    uint64_t n = 0;
    t->count(n);
    return n;
  }
  void check_indexes() {
    for (auto [name, idx] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"KT2000", {"KT2001", "KT2002"}}, {"KT3000", {"KT3001"}}, {"KT5000", {"KT5001", "KT5002"}},
             {"LM1000", {"LM1001", "LM1002", "LM1003", "LM1004"}}, {"LS1000", {"LS1001", "LS1002", "LS1003"}}}) {
      auto t = open(name, idx);
      for (int i = 1; i <= t->index_count(); ++i) EXPECT_TRUE(t->check_index(i).ok()) << name << " " << i;
    }
  }
  bool book(bool paid = true) { return POSBUCH() && BONSAVE(paid); }
  // A new receipt of one of article `id` for `total`, `due` to pay, under the next number.
  void one_article(int64_t id, double total, double due) {
    ReceiptState& r = ctx().receipt;
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    add(id, 1, total);
    set_sum(due);
  }
  // Register 2's row made besides register 1's, everything flushed, and a copy of the installation as the
  // disk holds it now: what a power cut goes back to.
  std::string flushed_with_two_registers() {
    ctx().settings.NKASSE = 2;
    EXPECT_TRUE(DBFTEST());
    ctx().settings.NKASSE = 1;
    EXPECT_TRUE(booking_checkpoint());
    dbf::workspace().close_all();
    const std::string saved = dir_.file("flushed");
    std::filesystem::remove_all(saved);
    std::filesystem::copy(folder_, saved, std::filesystem::copy_options::recursive);
    return saved;
  }
  // One of article `id` sold by register `kasse` in a child process: 0 when it booked.
  int sell_in_child(int64_t kasse, int64_t id);
  // The receipt `prepare` sets up (else the one on screen) booked in a child process killed before its
  // write point `k`: the child's status (128 + SIGKILL when the kill came).
  int book_killed_at(int k, const std::function<void()>& prepare = {});

  TestUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
};

TEST_F(BookingTest, LocationChoiceAndReturns) {
  struct Case {
    std::vector<std::pair<int64_t, double>> rows;
    double qty;
    std::map<int64_t, double> after;
  };
  std::vector<Case> cases = {
      {{{1, 3}, {2, 10}}, 5, {{1, 3}, {2, 5}}},        // the other location holds enough
      {{{1, 8}, {2, 10}}, 5, {{1, 3}, {2, 10}}},       // the own location holds enough
      {{{1, 3}, {2, 4}}, 5, {{1, -2}, {2, 4}}},        // nobody holds enough: the own row goes negative
      {{}, 5, {{1, -5}}},                              // no row at all: a new own row
      {{{2, 4}}, 5, {{1, -5}, {2, 4}}},                // no own row, nobody holds enough
      {{{1, -4}, {2, 10}}, -2, {{1, -2}, {2, 10}}},    // a return goes to the own row, also when negative
      {{{2, 10}}, -2, {{1, 2}, {2, 10}}},              // a return without an own row appends one
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    int64_t id = article(n++);
    set_stock(id, c.rows, 50);
    ctx().receipt.APOS.clear();
    ctx().receipt.NPOSNUM = BONIDNR(false);
    add(id, c.qty, 10);
    set_sum(c.qty > 0 ? 10 : -10);
    ASSERT_TRUE(book());
    EXPECT_EQ(stock(id), c.after);
    EXPECT_DOUBLE_EQ(total(id), 50 - c.qty);
  }
  // The new own-location row is marked as the register's.
  auto lm = open("LM1000", {"LM1003"});
  ASSERT_TRUE(lm->seek(Value(std::string("0000010004001"))).ok() && lm->found());
  EXPECT_EQ(lm->get("LM00").as_text().substr(0, 9), "POS-KASSE");
  EXPECT_EQ(lm->get("LM06").as_text().substr(0, 5), "Laden");
  check_indexes();
  // The bookings are in the journal until the tables are flushed.
  EXPECT_TRUE(booking_journal_holds_bookings());
  EXPECT_TRUE(booking_checkpoint());
  EXPECT_FALSE(booking_journal_holds_bookings());
}

TEST_F(BookingTest, ReceiptHeaderLinesAndCashBook) {
  int64_t a = article(1), b = article(2);
  set_stock(a, {{1, 10}});
  set_stock(b, {{1, 10}});
  ctx().reg.NBESTAND = 100;
  ReceiptState& r = ctx().receipt;
  r.NPOSNUM = BONIDNR(false);
  add(a, 2, 9.30);
  add(b, 1.5, 8.00);  // a quantity with decimals
  r.APOS.back().memo = "Notiz";
  set_sum(17.30);
  r.NPOSBAR = 20;
  ASSERT_TRUE(book());
  EXPECT_EQ(r.NPOSNUM, 1);
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 117.30);
  auto kt2 = open("KT2000", {"KT2001"});
  ASSERT_TRUE(kt2->seek(Value(1), dbf::SeekMode::kExact).ok() && kt2->found());
  EXPECT_EQ(kt2->get("KT08").as_integer(), 999);
  EXPECT_EQ(kt2->get("KT09").as_integer(), 1);
  EXPECT_DOUBLE_EQ(kt2->get("KT11").as_number(), 17.30);
  EXPECT_DOUBLE_EQ(kt2->get("KT12").as_number(), 20.00);
  EXPECT_EQ(kt2->get("KT16").as_integer(), 1);
  auto kt3 = open("KT3000", {"KT3001"});
  ASSERT_TRUE(kt3->seek(Value(1), dbf::SeekMode::kExact).ok() && kt3->found());
  EXPECT_EQ(kt3->get("KT05").as_integer(), a);
  ASSERT_TRUE(kt3->skip(1).ok());
  EXPECT_DOUBLE_EQ(kt3->get("KT06").as_number(), 1.5);  // the quantity with its decimals
  EXPECT_DOUBLE_EQ(kt3->get("KT09").as_number(), 8.00);
  EXPECT_EQ(kt3->get("KT13").as_text(), "Notiz");
  EXPECT_EQ(kt3->get("KT14").as_integer(), 1);
  auto kt5 = open("KT5000", {"KT5001"});
  ASSERT_TRUE(kt5->seek(Value(1), dbf::SeekMode::kExact).ok() && kt5->found());
  EXPECT_EQ(kt5->get("KT00").as_text().substr(0, 7), "OFFLINE");
  EXPECT_EQ(kt5->get("KT06").as_integer(), 1);
  EXPECT_EQ(kt5->get("KT07").as_text().substr(0, 5), "BON 1");
  EXPECT_DOUBLE_EQ(kt5->get("KT11").as_number(), 17.30);
  EXPECT_DOUBLE_EQ(kt5->get("KT12").as_number(), 117.30);
  // The number is booked: the stock step does nothing for it again.
  EXPECT_TRUE(receipt_booked(1));
  r.NPOSNUM = 1;
  EXPECT_TRUE(POSBUCH());
  EXPECT_DOUBLE_EQ(total(a), 98);
}

// The drawer balance moves by the cash that went in: a redeemed voucher brings no cash (it was paid for
// when it was sold).
TEST_F(BookingTest, DrawerBalanceWithVouchersAndReturns) {
  struct Case {
    std::string type;
    double due, voucher, change;
    int kind;
  };
  for (const Case& c : std::vector<Case>{{"002-EC", 15, 10, 0, 1}, {"999-Bar", 25, 10, 25, 1}, {"999-Bar", -8, 0, -8, 2}}) {
    int64_t id = article(3);
    set_stock(id, {{1, 100}});
    ReceiptState& r = ctx().receipt;
    r.APOS.clear();
    r.CPOSTYP = c.type;
    r.NPOSNUM = BONIDNR(false);
    r.AGUT = {0, c.voucher, 0, 0};
    add(id, c.due < 0 ? -1 : 1, std::fabs(c.due));
    set_sum(c.due);
    ctx().reg.NBESTAND = 50;
    ASSERT_TRUE(book());
    EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 50 + c.change) << c.type;
    auto kt5 = open("KT5000", {"KT5001"});
    ASSERT_TRUE(kt5->seek(Value(r.NPOSNUM), dbf::SeekMode::kExact).ok() && kt5->found());
    EXPECT_EQ(kt5->get("KT06").as_integer(), c.kind);
    EXPECT_DOUBLE_EQ(kt5->get("KT11").as_number(), c.due);
  }
}

TEST_F(BookingTest, RefusedLocationLockGivesBackEarlierLines) {
  int64_t a = article(1), b = article(2), c = article(3);
  set_stock(a, {{1, 10}});
  set_stock(b, {{2, 10}});
  set_stock(c, {{1, 10}});
  // Another program holds the location row of the third line.
  auto other = open("LM1000", {"LM1003"});
  ASSERT_TRUE(other->seek(Value(std::string("0000010004001"))).ok() && other->found());
  ASSERT_TRUE(other->lock_record());
  ReceiptState& r = ctx().receipt;
  r.NPOSNUM = BONIDNR(false);
  add(a, 2, 2);
  add(b, 3, 3);
  add(c, 4, 4);
  set_sum(9);
  EXPECT_FALSE(POSBUCH());
  EXPECT_EQ(stock(a), (std::map<int64_t, double>{{1, 10}}));
  EXPECT_EQ(stock(b), (std::map<int64_t, double>{{2, 10}}));
  EXPECT_EQ(stock(c), (std::map<int64_t, double>{{1, 10}}));
  for (int64_t id : {a, b, c}) EXPECT_DOUBLE_EQ(total(id), 100);
  std::string err = testing_support::slurp(shared::log_file(".err"));
  EXPECT_NE(err.find("LAID     10004 LMID  1 ZAHL         4"), std::string::npos) << err;
  EXPECT_FALSE(booking_journal_holds_bookings());
}

TEST_F(BookingTest, RefusedReceiptGivesBackStockAndSerialRowsAndBooksOnceLater) {
  int64_t a = article(1), b = article(2);
  set_stock(a, {{1, 10}});
  set_stock(b, {{1, 10}});
  // Two serial items A100 and A1000 of article b: only A100 is sold.
  auto ls = open("LS1000", {"LS1001", "LS1002", "LS1003"});
  for (const char* s : {"A1000", "A100"}) {
    ASSERT_TRUE(ls->append().ok());
    ls->put("LS04", Value(b));
    ls->put("LS06", Value(s));
    ls->put("LS18", Value("001-Laden"));
    ASSERT_TRUE(ls->commit().ok());
  }
  ls.reset();
  // The register row is held by another program: no number can be taken.
  auto kt1 = open("KT1000");
  ASSERT_TRUE(kt1->go_to(1).ok());
  ASSERT_TRUE(kt1->lock_record());
  ReceiptState& r = ctx().receipt;
  r.NPOSNUM = BONIDNR(false);
  r.NPOSKUN = 10001;
  add(a, 2, 2);
  add(b, 1, 119, "A100");
  set_sum(121);
  ctx().reg.NBESTAND = 5;
  ASSERT_TRUE(POSBUCH());
  EXPECT_DOUBLE_EQ(total(a), 98);
  EXPECT_FALSE(BONSAVE(true));
  EXPECT_EQ(r.NPOSNUM, 1);
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 5);
  EXPECT_DOUBLE_EQ(total(a), 100);
  EXPECT_EQ(stock(b), (std::map<int64_t, double>{{1, 10}}));
  auto serial_state = [&] {
    std::map<std::string, std::string> out;
    auto t = open("LS1000");
    for (uint32_t i = 1; i <= t->reccount(); ++i) {
      t->go_to(i);
      if (t->get("LS04").as_integer() == b) {
        std::string s = t->get("LS06").as_text();
        s.erase(s.find_last_not_of(' ') + 1);
        std::string place = t->get("LS18").as_text();
        place.erase(place.find_last_not_of(' ') + 1);
        out[s] = std::to_string(t->get("LS15").as_integer()) + "|" + place;
      }
    }
    return out;
  };
  EXPECT_EQ(serial_state(), (std::map<std::string, std::string>{{"A100", "0|001-Laden"}, {"A1000", "0|001-Laden"}}));
  EXPECT_EQ(live_rows("KT2000"), 0u);
  // Once the row is free again the cashier's second F8 books, deducting once.
  kt1.reset();
  ASSERT_TRUE(book());
  EXPECT_DOUBLE_EQ(total(a), 98);
  EXPECT_DOUBLE_EQ(total(b), 99);
  EXPECT_EQ(serial_state(), (std::map<std::string, std::string>{{"A100", "10001|"}, {"A1000", "0|001-Laden"}}));
  EXPECT_EQ(live_rows("KT2000"), 1u);
  EXPECT_EQ(live_rows("KT3000"), 2u);
  EXPECT_EQ(live_rows("KT5000"), 1u);
  check_indexes();
}

// A serial number names items of an article: a sale takes one not sold yet and never writes over a sold
// one (its date, customer and price stay the first sale's), a return takes a sold one. Every row starts
// either sold (old date, customer 5, no location) or in stock at location 002.
TEST_F(BookingTest, SerialRowsSaleTakesAnUnsoldItemReturnASoldOne) {
  struct Case {
    const char* what;
    std::vector<bool> sold;           // the article's rows of the number, in order
    std::vector<double> lines;        // the receipt's lines, each with the number
    std::vector<std::string> after;   // per row: customer|date|location
    bool logged;                      // a sale passed over sold items only
  };
  const std::string kOld = "5|old|", kStock = "0||002-Lager", kSold = "10001|today|", kBack = "0||001-Laden";
  std::vector<Case> cases = {
      {"sale over an unsold item", {false}, {1}, {kSold}, false},
      {"sale: the first row sold, a later one not", {true, false}, {1}, {kOld, kSold}, false},
      {"sale: every row sold", {true, true}, {1}, {kOld, kOld}, true},
      {"two lines of one number, one unsold item", {false}, {1, 1}, {kSold}, true},
      {"return: the first row in stock, a later one sold", {false, true}, {-1}, {kStock, kBack}, false},
      {"return: every row sold", {true, true}, {-1}, {kBack, kOld}, false},
      {"return: no row sold takes the first", {false}, {-1}, {kBack}, false},
  };
  const xbase::Date old = xbase::date_from_dtos("20260102");
  const std::string today = xbase::date_to_dtos(xbase::Date::today());
  ReceiptState& r = ctx().receipt;
  r.NPOSKUN = 10001;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = article(20 + n);
    const std::string number = "ZQ-" + std::to_string(n++);
    set_stock(id, {{1, 10}});
    std::vector<uint32_t> rows;
    {
      auto ls = open("LS1000", {"LS1001", "LS1002", "LS1003"});
      for (bool sold : c.sold) {
        ASSERT_TRUE(ls->append().ok());
        ls->put("LS04", Value(id));
        ls->put("LS06", Value(number));
        if (sold) {
          ls->put("LS14", Value(old));
          ls->put("LS15", Value(int64_t{5}));
          ls->put("LS16", Value(7.5));
        } else {
          ls->put("LS18", Value("002-Lager"));
        }
        ASSERT_TRUE(ls->commit().ok());
        rows.push_back(ls->recno());
      }
    }
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    double qty = 0;
    for (double q : c.lines) {
      add(id, q, 10 * q, number);
      qty += q;
    }
    set_sum(10 * qty);
    ASSERT_TRUE(book());
    EXPECT_DOUBLE_EQ(total(id), 100 - qty);
    std::vector<std::string> after;
    auto ls = open("LS1000");
    for (uint32_t rec : rows) {
      ASSERT_TRUE(ls->go_to(rec).ok());
      std::string date = xbase::date_to_dtos(ls->get("LS14").as_date());
      date = date == today ? "today" : ls->get("LS14").as_date() == old ? "old" : date == "        " ? "" : date;
      std::string place = ls->get("LS18").as_text();
      place.erase(place.find_last_not_of(' ') + 1);
      after.push_back(std::to_string(ls->get("LS15").as_integer()) + "|" + date + "|" + place);
      if (date == "old") {
        EXPECT_DOUBLE_EQ(ls->get("LS16").as_number(), 7.5);
      }
    }
    EXPECT_EQ(after, c.after);
    const std::string err = testing_support::slurp(shared::log_file(".err"));
    const std::string line = "LAID" + std::string(10 - std::to_string(id).size(), ' ') + std::to_string(id) + " LS06 " +
                             number + " ERROR SOLD";
    EXPECT_EQ(err.find(line) != std::string::npos, c.logged) << err;
  }
  check_indexes();
}

TEST_F(BookingTest, SharedInstallationTellsRegistersApart) {
  ctx().paths.NPATH = 2;
  int64_t a = article(1);
  set_stock(a, {{1, 10}});
  for (int64_t k : {1, 2}) {
    ctx().settings.NKASSE = k;
    ASSERT_TRUE(DBFTEST());
    ReceiptState& r = ctx().receipt;
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    EXPECT_FALSE(receipt_booked(r.NPOSNUM)) << k;  // the other register's receipt 1 is not this one's
    add(a, 1, 1);
    set_sum(1);
    ctx().reg.NBESTAND = k == 1 ? 0 : 50;
    ASSERT_TRUE(book()) << k;
    EXPECT_EQ(r.NPOSNUM, 1);
    auto kt5 = open("KT5000");
    kt5->go_bottom();
    EXPECT_EQ(kt5->get("KT00").as_text(), std::string(20, ' '));
  }
  auto kt3 = open("KT3000", {"KT3001"});
  std::map<int64_t, int> per_register;
  for (kt3->seek(Value(1), dbf::SeekMode::kExact); !kt3->eof(); kt3->skip(1)) per_register[kt3->get("KT14").as_integer()]++;
  EXPECT_EQ(per_register, (std::map<int64_t, int>{{1, 1}, {2, 1}}));
  EXPECT_DOUBLE_EQ(total(a), 98);
  // At the next start each register takes its drawer balance from its own cash-book row.
  for (auto [k, balance] : std::vector<std::pair<int64_t, double>>{{2, 51}, {1, 1}}) {
    ctx().settings.NKASSE = k;
    ctx().reg.NBESTAND = -1;
    ASSERT_TRUE(DBFTEST());
    EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, balance) << k;
  }
}

// Starts `fn` in a child process (the tables of this process closed first).
pid_t start_child(const std::function<int()>& fn) {
  dbf::workspace().close_all();
  pid_t pid = ::fork();
  if (pid == 0) _exit(fn());
  return pid;
}
// The child's exit status, or 128 + the signal that ended it.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
int in_child(const std::function<int()>& fn) { return wait_child(start_child(fn)); }

int BookingTest::book_killed_at(int k, const std::function<void()>& prepare) {
  return in_child([&] {
    if (prepare) prepare();
    reset_booking_writes();
    set_booking_kill_point(k);
    book();
    return 0;
  });
}

// The write point (counted from 1) of the `nth` write of `kind` in the booking last counted; 0 when none.
int nth_write(const char* kind, int nth) {
  const auto& kinds = booking_write_kinds();
  for (int i = 0, seen = 0; i < static_cast<int>(kinds.size()); ++i) {
    if (kinds[i] == kind && ++seen == nth) return i + 1;
  }
  return 0;
}

int BookingTest::sell_in_child(int64_t kasse, int64_t id) {
  return in_child([&] {
    ctx().settings.NKASSE = kasse;
    one_article(id, 2, 2);
    return book() ? 0 : 1;
  });
}

// Receipts of different shapes; each is booked once with a kill at each of its writes. Each shape is a test
// of its own, so that they spread over the processors.
class KilledBookingTest : public BookingTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledBookingTest, KilledAtAnyWriteTheBookingIsCompleteOrUndone) {
  int64_t a = article(1), b = article(2), c = article(3);
  set_stock(a, {{1, 3}, {2, 50}});
  set_stock(b, {{2, 50}});
  set_stock(c, {{1, 50}});
  auto ls = open("LS1000", {"LS1001", "LS1002", "LS1003"});
  ASSERT_TRUE(ls->append().ok());
  ls->put("LS04", Value(c));
  ls->put("LS06", Value("K1"));
  ASSERT_TRUE(ls->commit().ok());
  ls.reset();
  ReceiptState& r = ctx().receipt;
  const std::vector<std::vector<std::tuple<int64_t, double, std::string>>> shapes = {
      {{a, 5, ""}, {b, 1, ""}, {c, 1, "K1"}},
      {{a, -2, ""}, {b, 2, ""}},
      {{a, 1, ""}, {a, 1, ""}, {b, 1, ""}, {c, 2, ""}, {b, -1, ""}},
      {{c, -1, "K1"}, {a, 4, ""}, {b, 3, ""}, {c, 1, ""}}};
  int kills = 0, writes = 0;
  {
    const auto& shape = shapes.at(static_cast<size_t>(GetParam()));
    auto fill = [&] {
      r.APOS.clear();
      r.NPOSNUM = BONIDNR(false);
      double sum = 0;
      for (auto& [id, q, s] : shape) {
        add(id, q, std::fabs(q) * 2, s);
        sum += q * 2;
      }
      set_sum(sum);
    };
    // The number of writes of one booking of this shape, measured in a child.
    writes = in_child([&] {
      fill();
      reset_booking_writes();
      return book() ? std::min(booking_writes(), 250) : 255;
    });
    ASSERT_LT(writes, 250);
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE("kill before write " + std::to_string(k));
      std::map<int64_t, double> t0 = {{a, total(a)}, {b, total(b)}, {c, total(c)}};
      std::map<int64_t, std::map<int64_t, double>> s0 = {{a, stock(a)}, {b, stock(b)}, {c, stock(c)}};
      uint64_t h0 = live_rows("KT2000"), l0 = live_rows("KT3000"), c0 = live_rows("KT5000");
      int64_t counter0 = BONIDNR(false);
      int status = book_killed_at(k, fill);
      // The booking may need fewer writes now than when it was measured (a location row it appended
      // then exists now): it then completed.
      ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
      kills += status != 0;
      EXPECT_TRUE(BUCHUNGTEST());
      EXPECT_FALSE(booking_journal_holds_bookings());
      uint64_t h1 = live_rows("KT2000"), l1 = live_rows("KT3000"), c1 = live_rows("KT5000");
      std::map<int64_t, double> t1 = {{a, total(a)}, {b, total(b)}, {c, total(c)}};
      if (h1 == h0) {
        // Undone: nothing of it is left.
        EXPECT_EQ(l1, l0);
        EXPECT_EQ(c1, c0);
        EXPECT_EQ(t1, t0);
        EXPECT_EQ((std::map<int64_t, std::map<int64_t, double>>{{a, stock(a)}, {b, stock(b)}, {c, stock(c)}}), s0);
        EXPECT_EQ(BONIDNR(false), counter0);
      } else {
        // Complete: one header, all lines, the cash-book row, the stock of every line.
        EXPECT_EQ(h1, h0 + 1);
        EXPECT_EQ(l1, l0 + shape.size());
        EXPECT_EQ(c1, c0 + 1);
        std::map<int64_t, double> expect = t0;
        for (auto& [id, q, s] : shape) expect[id] -= q;
        for (auto& [id, v] : expect) EXPECT_NEAR(t1[id], v, 1e-6) << id;
        EXPECT_EQ(BONIDNR(false), counter0 + 1);
      }
      // The location rows always add up to the article totals' changes.
      double lm_sum = 0, la_sum = 0;
      for (int64_t id : {a, b, c}) {
        for (auto& [loc, v] : stock(id)) lm_sum += v;
        la_sum += total(id);
      }
      double lm0 = 0, la0 = 0;
      for (auto& [id, m] : s0) {
        for (auto& [loc, v] : m) lm0 += v;
        la0 += t0[id];
      }
      EXPECT_NEAR(lm_sum - lm0, la_sum - la0, 1e-6);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Nearly every write is a kill point (a booking may complete where it needs fewer writes than measured).
  EXPECT_GE(kills * 6, writes * 5) << kills << " kills of " << writes << " writes";
  check_indexes();
}

INSTANTIATE_TEST_SUITE_P(Shapes, KilledBookingTest, ::testing::Range(0, 4));

// Killed at any write of a booking, and another program adding to the same article and location rows
// before the restart (as the back office does): the start-up check gives back exactly what the booking
// had taken, and the other program's change stays. The one row being written at the kill instant, when
// the other program changed it since, cannot tell whether the write reached it: the cashier is told the
// article and the error log says how it was settled.
TEST_F(BookingTest, KilledAtAnyWriteTheUndoGivesBackWhatItTookBesideAnotherWriter) {
  int64_t a = article(1), b = article(2);
  set_stock(a, {{1, 3}, {2, 50}});
  set_stock(b, {{1, 50}});
  ReceiptState& r = ctx().receipt;
  const std::vector<std::pair<int64_t, double>> shape = {{a, 5}, {b, 1}, {a, 1}, {b, -2}};
  auto fill = [&] {
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    double sum = 0;
    for (auto& [id, q] : shape) {
      add(id, q, std::fabs(q) * 2);
      sum += q * 2;
    }
    set_sum(sum);
  };
  // The other program: +7 on each article row and on each of its location rows, under the row's lock.
  auto other_adds = [&](double d) {
    auto la = open("LA1000", {"LA1004"});
    auto lm = open("LM1000", {"LM1001"});
    for (int64_t id : {a, b}) {
      ASSERT_TRUE(la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found());
      ASSERT_TRUE(la->lock_record());
      la->put("LA16", Value(la->get("LA16").as_number() + d));
      ASSERT_TRUE(la->unlock_all().ok());
      ASSERT_TRUE(lm->seek(Value(id), dbf::SeekMode::kExact).ok() && lm->found());
      for (; !lm->eof() && lm->get("LM04").as_integer() == id; lm->skip(1)) {
        ASSERT_TRUE(lm->lock_record());
        lm->put("LM08", Value(lm->get("LM08").as_number() + d));
        ASSERT_TRUE(lm->unlock_all().ok());
      }
    }
  };
  int writes = in_child([&] {
    fill();
    reset_booking_writes();
    return book() ? std::min(booking_writes(), 250) : 255;
  });
  ASSERT_LT(writes, 250);
  int kills = 0, unsettled = 0;
  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("kill before write " + std::to_string(k));
    std::map<int64_t, double> t0 = {{a, total(a)}, {b, total(b)}};
    std::map<int64_t, std::map<int64_t, double>> s0 = {{a, stock(a)}, {b, stock(b)}};
    const uint64_t h0 = live_rows("KT2000");
    const std::string err0 = testing_support::slurp(shared::log_file(".err"));
    int status = book_killed_at(k, fill);
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    kills += status != 0;
    other_adds(7);
    ui_.alerts.clear();
    EXPECT_TRUE(BUCHUNGTEST());
    EXPECT_FALSE(booking_journal_holds_bookings());
    const bool booked = live_rows("KT2000") == h0 + 1;
    std::map<int64_t, double> expect_total = t0;
    std::map<int64_t, std::map<int64_t, double>> expect_stock = s0;
    for (auto& [id, m] : expect_stock) {
      expect_total[id] += 7;
      for (auto& [loc, v] : m) v += 7;
    }
    if (booked) {
      // Complete: the booking's own location choice is read from the difference.
      for (auto& [id, q] : shape) expect_total[id] -= q;
      EXPECT_EQ((std::map<int64_t, double>{{a, total(a)}, {b, total(b)}}), expect_total);
    } else {
      EXPECT_EQ((std::map<int64_t, double>{{a, total(a)}, {b, total(b)}}), expect_total);
      EXPECT_EQ((std::map<int64_t, std::map<int64_t, double>>{{a, stock(a)}, {b, stock(b)}}), expect_stock);
    }
    const std::string err = testing_support::slurp(shared::log_file(".err")).substr(err0.size());
    EXPECT_EQ(err.find("ERROR ROLLBACK"), std::string::npos) << err;
    EXPECT_EQ(err.find("NICHT ZURUECKGENOMMEN"), std::string::npos) << err;
    // At most the one row being written is undecided: named to the cashier, its settling logged.
    EXPECT_LE(ui_.alerts.size(), 1u);
    if (!ui_.alerts.empty()) {
      ++unsettled;
      EXPECT_TRUE(ui_.alerts[0].find(std::to_string(a)) != std::string::npos ||
                  ui_.alerts[0].find(std::to_string(b)) != std::string::npos)
          << ui_.alerts[0];
      EXPECT_NE(err.find("UNKLAR"), std::string::npos) << err;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(kills, 20);
  EXPECT_GE(unsettled, 1);
  check_indexes();
}

// The journal station's line is printed once the booking is committed: a booking undone after it took its
// number (its cash-book row refused, or killed before it) prints none, so the number used again for the
// next receipt stands once on the journal roll.
TEST_F(BookingTest, JournalLineOnlyForACommittedBooking) {
  tools::PrinterStandin printer;
  ASSERT_TRUE(printer.ok());
  ctx().settings.CPORT = printer.port_path();
  int64_t a = article(1);
  set_stock(a, {{1, 50}});
  ReceiptState& r = ctx().receipt;
  auto fill = [&] {
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    add(a, 1, 2);
    set_sum(2);
  };
  const int64_t number = BONIDNR(false);
  fill();
  dbf::set_write_hook([](dbf::FileOp op, const std::string& path, uint64_t, size_t) {
    return op != dbf::FileOp::kWrite || path.find("KT5000") == std::string::npos;
  });
  const bool refused = book();
  dbf::set_write_hook(nullptr);
  EXPECT_FALSE(refused);
  // Killed at the cash-book row's append, the last append of the booking.
  int point = in_child([&] {
    fill();
    reset_booking_writes();
    if (!book()) return 0;
    const auto& kinds = booking_write_kinds();
    for (int i = static_cast<int>(kinds.size()); i > 0; --i) {
      if (kinds[i - 1] == "append") return i;
    }
    return 0;
  });
  ASSERT_GT(point, 0);
  ASSERT_TRUE(BUCHUNGTEST());  // the measuring booking itself, committed: nothing to undo
  const int64_t after_measure = BONIDNR(false);
  EXPECT_EQ(after_measure, number + 1);
  int status = in_child([&] {
    fill();
    reset_booking_writes();
    set_booking_kill_point(point);
    book();
    return 0;
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  EXPECT_TRUE(BUCHUNGTEST());
  EXPECT_EQ(BONIDNR(false), after_measure);
  fill();
  ASSERT_TRUE(book());
  ASSERT_TRUE(printer.settle(10));
  std::map<int64_t, int> lines;
  for (const auto& e : printer.events()) {
    if (e.kind == tools::PrinterEvent::Kind::kText && e.station == 1 && e.text.size() > 8) {
      ++lines[std::atoll(e.text.substr(1, 7).c_str())];
    }
  }
  EXPECT_EQ(lines, (std::map<int64_t, int>{{number, 1}, {number + 1, 1}}));
}

// A voucher redeemed on the sale is debited within the sale's booking: killed at any write, the sale and
// the voucher's debit are both there or neither; a voucher row another program holds fails the sale.
TEST_F(BookingTest, VoucherDebitIsPartOfTheSalesBooking) {
  int64_t a = article(1);
  set_stock(a, {{1, 50}});
  ASSERT_EQ(GUTSAVE(0, 100.00), "100000");
  ReceiptState& r = ctx().receipt;
  // The provisional redemption of 5.00 on the receipt on screen, as the redemption dialog writes it.
  auto redemption = [&](int64_t receipt) {
    auto gp = open("GP1000", {"GP1001", "GP1002"});
    gp->set_order(2);
    for (gp->seek(Value(receipt), dbf::SeekMode::kExact); !gp->eof() && gp->get("GP05").as_integer() == receipt;
         gp->skip(1)) {
      if (!gp->deleted()) return gp->get("GP08").as_integer();
    }
    EXPECT_TRUE(gp->append().ok());
    gp->put("GP00", Value("KASSE 1"));
    gp->put("GP01", Value(xbase::Date::today()));
    gp->put("GP04", Value(int64_t{100000}));
    gp->put("GP05", Value(receipt));
    gp->put("GP07", Value(5.00));
    gp->put("GP08", Value(int64_t{2}));
    EXPECT_TRUE(gp->commit().ok());
    return int64_t{2};
  };
  auto redeemed = [&] {
    auto gu = open("GU1000", {"GU1001"});
    EXPECT_TRUE(gu->seek(Value(int64_t{100000}), dbf::SeekMode::kExact).ok() && gu->found());
    return gu->get("GU07").as_number();
  };
  auto fill = [&] {
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    add(a, 1, 12);
    set_sum(12);
    r.AGUT = {0, 5.00, 100000, 0};
  };
  // Held by another program: the sale fails and changes nothing.
  fill();
  redemption(r.NPOSNUM);
  {
    auto other = open("GU1000", {"GU1001"});
    ASSERT_TRUE(other->seek(Value(int64_t{100000}), dbf::SeekMode::kExact).ok() && other->found());
    ASSERT_TRUE(other->lock_record());
    EXPECT_FALSE(book());
  }
  EXPECT_DOUBLE_EQ(redeemed(), 0);
  EXPECT_EQ(redemption(r.NPOSNUM), 2);
  EXPECT_DOUBLE_EQ(total(a), 100);
  EXPECT_EQ(live_rows("KT2000"), 0u);
  // Killed at any write.
  int writes = in_child([&] {
    fill();
    reset_booking_writes();
    return book() ? std::min(booking_writes(), 250) : 255;
  });
  ASSERT_LT(writes, 250);
  EXPECT_TRUE(BUCHUNGTEST());
  double expect_redeemed = 5;  // the measuring booking
  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("kill before write " + std::to_string(k));
    const uint64_t h0 = live_rows("KT2000");
    const double t0 = total(a);
    const int64_t number = BONIDNR(false);
    redemption(number);
    int status = book_killed_at(k, fill);
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    EXPECT_TRUE(BUCHUNGTEST());
    const bool booked = live_rows("KT2000") == h0 + 1;
    if (booked) expect_redeemed += 5;
    EXPECT_DOUBLE_EQ(redeemed(), expect_redeemed);
    EXPECT_EQ(redemption(number) == 2, !booked);
    EXPECT_DOUBLE_EQ(total(a), t0 - (booked ? 1 : 0));
    if (::testing::Test::HasFailure()) return;
  }
}

// Register 1 and register 2 of a shared installation have each redeemed the whole of voucher 100000
// (50.00) on their open receipt (a provisional redemption does not count against the voucher until its
// sale is booked) and book at once: exactly one sale books the voucher; the other is refused whole
// (nothing of it booked, its redemption still provisional, the cashier told) and the voucher's redeemed
// amount never exceeds its value.
TEST_F(BookingTest, OneVoucherRedeemedAtTwoRegistersBooksOnce) {
  ctx().paths.NPATH = 2;
  const int64_t a = article(1);
  set_stock(a, {{1, 50}});
  for (int64_t k : {2, 1}) {
    ctx().settings.NKASSE = k;
    ASSERT_TRUE(DBFTEST());
  }
  ASSERT_EQ(GUTSAVE(0, 50.00), "100000");
  // Each register's receipt 1 with the whole voucher redeemed on it.
  for (int64_t k : {1, 2}) {
    auto gp = open("GP1000", {"GP1001", "GP1002"});
    ASSERT_TRUE(gp->append().ok());
    gp->put("GP00", Value("KASSE " + std::to_string(k)));
    gp->put("GP01", Value(xbase::Date::today()));
    gp->put("GP04", Value(int64_t{100000}));
    gp->put("GP05", Value(int64_t{1}));
    gp->put("GP06", Value(k));
    gp->put("GP07", Value(50.00));
    gp->put("GP08", Value(int64_t{2}));
    ASSERT_TRUE(gp->commit().ok());
  }
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  auto run_register = [&](int64_t k) {
    return start_child([&] {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // both start together
      ui_.give_up = false;          // a row the other register holds is waited for
      ctx().settings.NKASSE = k;
      one_article(a, 50, 0);
      ctx().receipt.AGUT = {0, 50.00, 100000, 0};
      if (book()) return 0;
      const std::string told = "Gutschein 100000 Restwert 0.00 EUR nicht ausreichend!";
      return std::find(ui_.alerts.begin(), ui_.alerts.end(), told) != ui_.alerts.end() ? 1 : 2;
    });
  };
  const pid_t first = run_register(1), second = run_register(2);
  ::close(go[0]);
  ::close(go[1]);
  const int results[2] = {wait_child(first), wait_child(second)};
  EXPECT_EQ(std::count(results, results + 2, 0), 1) << results[0] << " " << results[1];
  EXPECT_EQ(std::count(results, results + 2, 1), 1) << results[0] << " " << results[1];
  auto gu = open("GU1000", {"GU1001"});
  ASSERT_TRUE(gu->seek(Value(int64_t{100000}), dbf::SeekMode::kExact).ok() && gu->found());
  EXPECT_DOUBLE_EQ(gu->get("GU07").as_number(), 50.00);
  EXPECT_DOUBLE_EQ(gu->get("GU06").as_number(), 50.00);
  // The refused register's sale left nothing: one receipt, one deduction, one booked redemption.
  EXPECT_EQ(live_rows("KT2000"), 1u);
  EXPECT_EQ(live_rows("KT5000"), 1u);
  EXPECT_DOUBLE_EQ(total(a), 99);
  std::map<int64_t, int> states;
  auto gp = open("GP1000");
  for (gp->go_top(); !gp->eof(); gp->skip(1)) {
    if (!gp->deleted()) states[gp->get("GP08").as_integer()]++;
  }
  EXPECT_EQ(states, (std::map<int64_t, int>{{0, 1}, {2, 1}}));
}

// A receipt of more lines than are held locked at once is booked in rounds: a refused location row in a
// later round gives back what the earlier rounds deducted; once free, the receipt books every line.
TEST_F(BookingTest, LongReceiptBooksInRoundsAndGivesBackEveryRound) {
  const int kLines = 40;
  for (int i = 0; i < kLines; ++i) set_stock(article(i), {{1, 10}});
  ReceiptState& r = ctx().receipt;
  r.NPOSNUM = BONIDNR(false);
  for (int i = 0; i < kLines; ++i) add(article(i), 1 + i % 3, 1);
  set_sum(kLines);
  auto other = open("LM1000", {"LM1003"});
  char key[32];
  std::snprintf(key, sizeof key, "%010lld001", static_cast<long long>(article(kLines - 2)));
  ASSERT_TRUE(other->seek(Value(std::string(key))).ok() && other->found());
  ASSERT_TRUE(other->lock_record());
  EXPECT_FALSE(POSBUCH());
  for (int i = 0; i < kLines; ++i) {
    EXPECT_DOUBLE_EQ(total(article(i)), 100) << i;
    EXPECT_EQ(stock(article(i)), (std::map<int64_t, double>{{1, 10}})) << i;
  }
  EXPECT_FALSE(booking_journal_holds_bookings());
  other.reset();
  ASSERT_TRUE(book());
  for (int i = 0; i < kLines; ++i) {
    EXPECT_DOUBLE_EQ(total(article(i)), 100 - (1 + i % 3)) << i;
    EXPECT_EQ(stock(article(i)), (std::map<int64_t, double>{{1, 10 - (1 + i % 3)}})) << i;
  }
  EXPECT_EQ(live_rows("KT3000"), static_cast<uint64_t>(kLines));
  check_indexes();
}

// A booking locks all its rows before it writes its journal: killed while it holds some of them, after
// the journal reached the disk but before any row changed, or after the first stock field changed, it
// leaves every row free for other programs, and the start-up check leaves (or puts) everything as it was,
// also for an article on two lines whose journaled values follow one another.
TEST_F(BookingTest, KilledHoldingRowLocksOrAfterTheJournalEverythingStaysAsItWas) {
  int64_t a = article(1), b = article(2);
  set_stock(a, {{1, 50}});
  set_stock(b, {{1, 50}, {2, 50}});
  ReceiptState& r = ctx().receipt;
  auto fill = [&] {
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    add(a, 2, 4);
    add(b, 1, 2);
    add(a, 1, 2);
    set_sum(8);
  };
  struct Case {
    const char* kind;
    int occurrence;  // the n-th write of this kind
  };
  for (const Case& c : std::vector<Case>{{"lock", 3}, {"journal sync", 1}, {"commit", 2}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.occurrence));
    // Where the kill point lies, from a booking of the same receipt.
    int point = in_child([&] {
      fill();
      reset_booking_writes();
      if (!book()) return 0;
      const auto& kinds = booking_write_kinds();
      for (int i = 0, seen = 0; i < static_cast<int>(kinds.size()); ++i) {
        if (kinds[i] == c.kind && ++seen == c.occurrence) return i + 1;
      }
      return 0;
    });
    ASSERT_GT(point, 0);
    std::map<int64_t, double> t0 = {{a, total(a)}, {b, total(b)}};
    std::map<int64_t, std::map<int64_t, double>> s0 = {{a, stock(a)}, {b, stock(b)}};
    const uint64_t h0 = live_rows("KT2000");
    const int64_t counter0 = BONIDNR(false);
    int status = in_child([&] {
      fill();
      reset_booking_writes();
      set_booking_kill_point(point);
      book();
      return 0;
    });
    ASSERT_EQ(status, 128 + SIGKILL);
    // Every row the booking locked is free again.
    auto la = open("LA1000", {"LA1004"});
    auto lm = open("LM1000", {"LM1001"});
    for (int64_t id : {a, b}) {
      ASSERT_TRUE(la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found());
      EXPECT_TRUE(la->lock_record()) << id;
      ASSERT_TRUE(lm->seek(Value(id), dbf::SeekMode::kExact).ok() && lm->found());
      for (; !lm->eof() && lm->get("LM04").as_integer() == id; lm->skip(1)) EXPECT_TRUE(lm->lock_record()) << id;
    }
    la.reset();
    lm.reset();
    EXPECT_TRUE(BUCHUNGTEST());
    EXPECT_FALSE(booking_journal_holds_bookings());
    EXPECT_EQ((std::map<int64_t, double>{{a, total(a)}, {b, total(b)}}), t0);
    EXPECT_EQ((std::map<int64_t, std::map<int64_t, double>>{{a, stock(a)}, {b, stock(b)}}), s0);
    EXPECT_EQ(live_rows("KT2000"), h0);
    EXPECT_EQ(BONIDNR(false), counter0);
  }
  std::string err = testing_support::slurp(shared::log_file(".err"));
  EXPECT_EQ(err.find("ERROR ROLLBACK"), std::string::npos) << err;
}

// The tables are flushed and the journal emptied at a checkpoint: never while a booking is in progress
// (its journal is still needed to undo it), at the latest after 16 bookings in a row.
TEST_F(BookingTest, CheckpointWaitsForTheBookingInProgressAndComesAfterSixteenBookings) {
  int64_t a = article(1);
  set_stock(a, {{1, 100}});
  ReceiptState& r = ctx().receipt;
  auto fill = [&] {
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    add(a, 1, 2);
    set_sum(2);
  };
  fill();
  ASSERT_TRUE(POSBUCH());
  EXPECT_FALSE(booking_checkpoint());
  ASSERT_TRUE(BONSAVE(true));
  EXPECT_TRUE(booking_journal_holds_bookings());
  EXPECT_TRUE(booking_checkpoint());
  EXPECT_FALSE(booking_journal_holds_bookings());
  for (int n = 1; n <= 16; ++n) {
    fill();
    ASSERT_TRUE(book());
    EXPECT_EQ(booking_journal_holds_bookings(), n < 16) << n;
  }
  EXPECT_DOUBLE_EQ(total(a), 100 - 17);
}

// The journal is written over in place: after a checkpoint what earlier bookings left further on in the
// file is never read again, and a booking with a damaged line (torn by a power cut while written) counts
// as not finished and is undone at the next start.
TEST_F(BookingTest, JournalReadsOnlyItsCurrentBookingsAndUndoesOneWithADamagedLine) {
  const std::vector<int64_t> articles = {article(1), article(2), article(3), article(4)};
  for (int64_t id : articles) set_stock(id, {{1, 50}});
  ReceiptState& r = ctx().receipt;
  auto sell = [&](size_t lines, double qty) {
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    for (size_t i = 0; i < lines; ++i) add(articles[i], qty, qty * 2);
    set_sum(qty * 2 * lines);
    const int64_t number = r.NPOSNUM;
    EXPECT_TRUE(book());
    return number;
  };
  const int64_t first = sell(4, 1);
  const int64_t second = sell(4, 1);
  ASSERT_TRUE(booking_checkpoint());
  // Shorter bookings over the first one's lines: the second's stay further on.
  const int64_t third = sell(1, 3);
  const int64_t fourth = sell(1, 4);
  // A line of the fourth booking (its cash-book row) is damaged.
  const std::string text = testing_support::slurp(booking_journal_file());
  const size_t at = text.find(" R KT5000 ", text.find(" B " + std::to_string(fourth) + " "));
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(text.find(" B " + std::to_string(second) + " ", at), std::string::npos);
  {
    std::FILE* f = std::fopen(booking_journal_file().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(at + 16), SEEK_SET);
    std::fputc(text[at + 16] == '2' ? '3' : '2', f);
    std::fclose(f);
  }
  const uint64_t headers = live_rows("KT2000");
  set_booking_boot_id("another boot");
  EXPECT_TRUE(BUCHUNGTEST());
  set_booking_boot_id("");
  EXPECT_FALSE(booking_journal_holds_bookings());
  // The third booking was made again (it was there: nothing changes), the fourth undone, the first two
  // not read again.
  const std::string log = testing_support::slurp(shared::log_file(".log"));
  EXPECT_NE(log.find("BUCHUNG WIEDERHERGESTELLT " + std::to_string(third)), std::string::npos) << log;
  EXPECT_NE(log.find("BUCHUNG ZURUECKGENOMMEN " + std::to_string(fourth)), std::string::npos) << log;
  for (int64_t n : {first, second}) EXPECT_EQ(log.find("WIEDERHERGESTELLT " + std::to_string(n)), std::string::npos) << log;
  EXPECT_EQ(live_rows("KT2000"), headers - 1);
  EXPECT_DOUBLE_EQ(total(articles[0]), 100 - 5);
  EXPECT_EQ(stock(articles[0]), (std::map<int64_t, double>{{1, 45}}));
  EXPECT_DOUBLE_EQ(total(articles[3]), 100 - 2);
  EXPECT_EQ(BONIDNR(false), fourth);
  check_indexes();
}

// A journal whose first line is damaged is kept aside, named in the error log, and the sale books with a
// new journal.
TEST_F(BookingTest, ADamagedJournalIsKeptAsideAndTheSaleBooks) {
  int64_t a = article(1);
  set_stock(a, {{1, 10}});
  ReceiptState& r = ctx().receipt;
  auto sell = [&] {
    r.APOS.clear();
    r.NPOSNUM = BONIDNR(false);
    add(a, 1, 2);
    set_sum(2);
    return book();
  };
  ASSERT_TRUE(sell());
  ASSERT_TRUE(booking_checkpoint());
  {
    std::FILE* f = std::fopen(booking_journal_file().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("garbage", f);
    std::fclose(f);
  }
  EXPECT_TRUE(sell());
  EXPECT_DOUBLE_EQ(total(a), 100 - 2);
  EXPECT_TRUE(booking_journal_holds_bookings());
  EXPECT_TRUE(std::filesystem::exists(booking_journal_file() + ".bad"));
  const std::string err = testing_support::slurp(shared::log_file(".err"));
  EXPECT_NE(err.find("BUCHUNGSJOURNAL " + booking_journal_file() + " ERROR"), std::string::npos) << err;
}

// A power cut (the machine stops; what the disk kept of the tables since they were last flushed is
// unknown): bookings committed to the journal are redone at the next start and the one interrupted is
// undone, whether the disk lost every change, none, or some files' changes.
TEST_F(BookingTest, AfterAPowerCutCommittedBookingsAreRedoneAndTheInterruptedOneUndone) {
  namespace fs = std::filesystem;
  int64_t a = article(1), b = article(2), c = article(3);
  struct Case {
    const char* name;
    std::vector<std::string> lost;  // files put back as they were at the last flush ("*" = every file)
  };
  const std::vector<Case> cases = {
      {"every change lost", {"*"}},
      {"no change lost", {}},
      {"some files lost", {"LA1000.DBF", "KT3000.DBF", "KT3000.DBT", "KT3001.NTX", "LM1000.DBF", "KT1000.DBF"}},
  };
  ReceiptState& r = ctx().receipt;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string serial = "P" + std::to_string(&k - cases.data());
    set_stock(a, {{1, 10}});
    set_stock(b, {{2, 0}});  // nobody holds enough and no row of the own location: the sale appends one
    set_stock(c, {{1, 5}});
    {
      auto ls = open("LS1000", {"LS1001", "LS1002", "LS1003"});
      ASSERT_TRUE(ls->append().ok());
      ls->put("LS04", Value(c));
      ls->put("LS06", Value(serial));
      ASSERT_TRUE(ls->commit().ok());
    }
    ASSERT_TRUE(booking_checkpoint());
    dbf::workspace().close_all();
    // What the disk holds now.
    const std::string saved = dir_.file("flushed");
    fs::remove_all(saved);
    fs::copy(folder_, saved, fs::copy_options::recursive);
    // Where the fourth booking's second append lies, from a booking of it made and then wiped.
    int kill_point = in_child([&] {
      r.APOS.clear();
      r.NPOSNUM = BONIDNR(false);
      add(a, 1, 2);
      add(c, 1, 2);
      set_sum(4);
      reset_booking_writes();
      if (!book()) return 0;
      return nth_write("append", 2);
    });
    ASSERT_GT(kill_point, 0);
    fs::remove(booking_journal_file());
    fs::remove_all(folder_);
    fs::copy(saved, folder_, fs::copy_options::recursive);
    const std::map<int64_t, double> t0 = {{a, total(a)}, {b, total(b)}, {c, total(c)}};
    const uint64_t h0 = live_rows("KT2000"), l0 = live_rows("KT3000"), c0 = live_rows("KT5000");
    const int64_t counter0 = BONIDNR(false);
    auto receipt = [&](std::vector<std::tuple<int64_t, double, std::string>> lines, const char* memo) {
      r.APOS.clear();
      r.NPOSNUM = BONIDNR(false);
      double sum = 0;
      for (auto& [id, q, sn] : lines) {
        add(id, q, std::fabs(q) * 2, sn);
        sum += q * 2;
      }
      if (memo) r.APOS.back().memo = memo;
      set_sum(sum);
    };
    receipt({{a, 2, ""}, {b, 1, ""}}, nullptr);
    ASSERT_TRUE(book());
    receipt({{c, 1, serial}}, "Notiz");
    ASSERT_TRUE(book());
    receipt({{a, -1, ""}}, nullptr);
    ASSERT_TRUE(book());
    // The fourth booking is killed once its header is written, before its lines.
    receipt({{a, 1, ""}, {c, 1, ""}}, nullptr);
    ASSERT_EQ(book_killed_at(kill_point), 128 + SIGKILL);
    ASSERT_TRUE(booking_journal_holds_bookings());
    // The power cut: the lost files go back to what the disk held.
    for (const auto& entry : fs::recursive_directory_iterator(saved)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (k.lost.empty() || (k.lost[0] != "*" && std::find(k.lost.begin(), k.lost.end(), name) == k.lost.end())) {
        continue;
      }
      fs::copy_file(entry.path(), folder_ + "/" + fs::relative(entry.path(), saved).string(),
                    fs::copy_options::overwrite_existing);
    }
    set_booking_boot_id("another boot");
    if (&k == &cases[0]) {
      // A start-up check that cannot rebuild an index another program holds open says so and keeps the
      // journal; the next one finishes without making anything twice.
      auto holder = open("KT3000", {"KT3001"});
      EXPECT_FALSE(BUCHUNGTEST());
      EXPECT_TRUE(booking_journal_holds_bookings());
    }
    EXPECT_TRUE(BUCHUNGTEST());
    set_booking_boot_id("");
    EXPECT_FALSE(booking_journal_holds_bookings());
    // The three committed bookings, complete; nothing of the fourth.
    EXPECT_NEAR(total(a), t0.at(a) - 1, 1e-6);
    EXPECT_NEAR(total(b), t0.at(b) - 1, 1e-6);
    EXPECT_NEAR(total(c), t0.at(c) - 1, 1e-6);
    EXPECT_EQ(stock(a), (std::map<int64_t, double>{{1, 9}}));
    EXPECT_EQ(stock(b), (std::map<int64_t, double>{{1, -1}, {2, 0}}));
    EXPECT_EQ(stock(c), (std::map<int64_t, double>{{1, 4}}));
    EXPECT_EQ(live_rows("KT2000"), h0 + 3);
    EXPECT_EQ(live_rows("KT3000"), l0 + 4);
    EXPECT_EQ(live_rows("KT5000"), c0 + 3);
    EXPECT_EQ(BONIDNR(false), counter0 + 3);
    auto lines = open("KT3000", {"KT3001"});
    ASSERT_TRUE(lines->seek(Value(counter0 + 1), dbf::SeekMode::kExact).ok() && lines->found());
    EXPECT_EQ(lines->get("KT13").as_text(), "Notiz");
    auto ls = open("LS1000", {"LS1002"});
    ASSERT_TRUE(ls->seek(Value(serial)).ok() && ls->found());
    EXPECT_FALSE(ls->get("LS14").as_date().empty());
    EXPECT_EQ(ls->get("LS15").as_integer(), 9999999);
    lines.reset();
    ls.reset();
    check_indexes();
    if (::testing::Test::HasFailure()) break;
  }
  std::string err = testing_support::slurp(shared::log_file(".err"));
  EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
}

// After a power cut of the shared installation the other register books before this one starts again: its
// receipt takes the same number and the record where this register's lost one stood. Each register's
// receipt is there afterwards, and the stock holds both sales.
TEST_F(BookingTest, APowerCutsLostReceiptIsNotTakenFromAnotherRegister) {
  namespace fs = std::filesystem;
  ctx().paths.NPATH = 2;
  const int64_t a = article(1), b = article(2);
  set_stock(a, {{1, 10}});
  set_stock(b, {{1, 10}});
  const std::string saved = flushed_with_two_registers();
  ASSERT_EQ(sell_in_child(1, a), 0);
  ASSERT_TRUE(booking_journal_holds_bookings());
  // The power cut: the disk kept nothing of register 1's sale; register 2 sells before 1 starts again.
  fs::remove_all(folder_);
  fs::copy(saved, folder_, fs::copy_options::recursive);
  ASSERT_EQ(sell_in_child(2, b), 0);
  set_booking_boot_id("another boot");
  EXPECT_TRUE(BUCHUNGTEST());
  set_booking_boot_id("");
  std::map<int64_t, int> per_register;
  for (const char* name : {"KT2000", "KT3000", "KT5000"}) {
    auto t = open(name);
    const char* field = std::string(name) == "KT2000" ? "KT16" : std::string(name) == "KT3000" ? "KT14" : "KT13";
    for (t->go_top(); !t->eof(); t->skip(1)) {
      if (!t->deleted() && t->get("KT04").as_integer() == 1) per_register[t->get(field).as_integer()]++;
    }
  }
  EXPECT_EQ(per_register, (std::map<int64_t, int>{{1, 3}, {2, 3}}));
  EXPECT_EQ(BONIDNR(false), 2);
  EXPECT_EQ(stock(a), (std::map<int64_t, double>{{1, 9}}));
  EXPECT_EQ(stock(b), (std::map<int64_t, double>{{1, 9}}));
  check_indexes();
}

// After a power cut the disk lost this register's sale, and the other register of the shared installation
// sold the same article since, so that the row holds exactly what this register's sale left: the row's
// value cannot tell whether this sale's deduction is in it. The start-up check says so (the error log and
// "Bestand von Artikel n prüfen!"); with its own tables nobody else writes the rows, and it says nothing.
TEST_F(BookingTest, APowerCutsStockRowThatAnotherRegisterChangedIsNamed) {
  namespace fs = std::filesystem;
  const int64_t a = article(1);
  for (int64_t mode : {2, 1}) {
    SCOPED_TRACE("data mode " + std::to_string(mode));
    ctx().paths.NPATH = mode;
    set_stock(a, {{1, 238}}, 238);
    const std::string saved = flushed_with_two_registers();
    ASSERT_EQ(sell_in_child(1, a), 0);
    fs::remove_all(folder_);
    fs::copy(saved, folder_, fs::copy_options::recursive);
    if (mode == 2) ASSERT_EQ(sell_in_child(2, a), 0);
    ui_.alerts.clear();
    fs::remove(shared::log_file(".err"));
    set_booking_boot_id("another boot");
    EXPECT_TRUE(BUCHUNGTEST());
    set_booking_boot_id("");
    const std::string err = testing_support::slurp(shared::log_file(".err"));
    const std::string check = "Bestand von Artikel " + std::to_string(a) + " pr\x81" "fen!";
    if (mode == 2) {
      EXPECT_NE(std::find(ui_.alerts.begin(), ui_.alerts.end(), check), ui_.alerts.end());
      EXPECT_NE(err.find("LA16 UNKLAR"), std::string::npos) << err;
      EXPECT_NE(err.find("LM08 UNKLAR"), std::string::npos) << err;
    } else {
      EXPECT_TRUE(ui_.alerts.empty());
      EXPECT_EQ(err.find("UNKLAR"), std::string::npos) << err;
      EXPECT_EQ(stock(a), (std::map<int64_t, double>{{1, 237}}));
      EXPECT_DOUBLE_EQ(total(a), 237);
    }
  }
}

// Killed while its location row is written (its write begun, not marked done), and another register of the
// shared installation then sells the same quantity from that row: the row shows exactly what this booking
// would have left, and its value cannot tell whether this booking's write is in it. The undo says so (the
// error log and "Bestand von Artikel n prüfen!") instead of giving the quantity back without a word. The
// article row, written before the kill, gets exactly the booking's quantity back although the other register
// changed it too.
TEST_F(BookingTest, KilledMidRowWhichAnotherRegisterChangedByTheSameQuantityIsNamed) {
  namespace fs = std::filesystem;
  ctx().paths.NPATH = 2;
  const int64_t a = article(1);
  set_stock(a, {{1, 10}});
  ReceiptState& r = ctx().receipt;
  r.NPOSNUM = BONIDNR(false);
  add(a, 1, 2);
  set_sum(2);
  ASSERT_TRUE(booking_checkpoint());
  // The location row's commit: the second commit of the booking.
  const int kill_at = in_child([&] {
    reset_booking_writes();
    // Counted without changing anything: the booking is given back at once.
    dbf::set_write_hook([](dbf::FileOp op, const std::string& path, uint64_t, size_t) {
      return op != dbf::FileOp::kWrite || path.find("KT2000") == std::string::npos;
    });
    book();
    return nth_write("commit", 2);
  });
  ASSERT_GT(kill_at, 0);
  ASSERT_EQ(stock(a), (std::map<int64_t, double>{{1, 10}}));
  ASSERT_EQ(book_killed_at(kill_at), 128 + SIGKILL);
  ASSERT_EQ(stock(a), (std::map<int64_t, double>{{1, 10}}));  // its location row not yet written
  {
    // The other register sells one from the row.
    auto lm = open("LM1000", {"LM1001"});
    ASSERT_TRUE(lm->seek(Value(a), dbf::SeekMode::kExact).ok() && lm->found());
    ASSERT_TRUE(lm->lock_record());
    lm->put("LM08", Value(9.0));
    ASSERT_TRUE(lm->commit().ok());
    // And one from the article row, which the booking had written (and marked done) before the kill.
    auto la = open("LA1000", {"LA1004"});
    ASSERT_TRUE(la->seek(Value(a), dbf::SeekMode::kExact).ok() && la->found());
    ASSERT_TRUE(la->lock_record());
    ASSERT_DOUBLE_EQ(la->get("LA16").as_number(), 99);
    la->put("LA16", Value(98.0));
    ASSERT_TRUE(la->commit().ok());
  }
  ui_.alerts.clear();
  fs::remove(shared::log_file(".err"));
  EXPECT_TRUE(BUCHUNGTEST());
  const std::string err = testing_support::slurp(shared::log_file(".err"));
  EXPECT_NE(err.find("LM08 UNKLAR"), std::string::npos) << err;
  // The article row's write was marked done: exactly the booking's quantity comes back, whatever the other
  // register took since.
  EXPECT_DOUBLE_EQ(total(a), 99);
  EXPECT_EQ(err.find("LA16"), std::string::npos) << err;
  EXPECT_NE(std::find(ui_.alerts.begin(), ui_.alerts.end(), "Bestand von Artikel " + std::to_string(a) + " pr\x81" "fen!"),
            ui_.alerts.end());
}

// A stock write refused by the disk: whether it reached the file is unknown to the booking, so the
// roll-back tells it by the row's value and gives back only what was deducted.
TEST_F(BookingTest, RefusedStockWriteIsGivenBackByTheRowsValue) {
  int64_t a = article(1), b = article(2);
  set_stock(a, {{1, 10}});
  set_stock(b, {{1, 10}});
  ReceiptState& r = ctx().receipt;
  r.NPOSNUM = BONIDNR(false);
  add(a, 2, 2);
  add(b, 3, 3);
  set_sum(5);
  // The location row's write fails, and so does the try again when its handle is closed; the roll-back's
  // writes go through.
  int refused = 0;
  dbf::set_write_hook([&refused](dbf::FileOp op, const std::string& path, uint64_t, size_t) {
    return op != dbf::FileOp::kWrite || path.find("LM1000") == std::string::npos || ++refused > 2;
  });
  const bool booked = POSBUCH();
  dbf::set_write_hook(nullptr);
  EXPECT_FALSE(booked);
  EXPECT_EQ(stock(a), (std::map<int64_t, double>{{1, 10}}));
  EXPECT_EQ(stock(b), (std::map<int64_t, double>{{1, 10}}));
  EXPECT_DOUBLE_EQ(total(a), 100);
  EXPECT_DOUBLE_EQ(total(b), 100);
  EXPECT_FALSE(booking_journal_holds_bookings());
  check_indexes();
}

TEST_F(BookingTest, TwoRegistersAndTheBackOfficeAtOnce) {
  ctx().paths.NPATH = 2;
  const std::vector<int64_t> ids = {article(1), article(2), article(3), article(4)};
  for (int64_t id : ids) set_stock(id, {{1, 1000}, {2, 1000}}, 2000);
  for (int64_t k : {1, 2}) {
    ctx().settings.NKASSE = k;
    ASSERT_TRUE(DBFTEST());
  }
  const int kReceipts = 15;
  auto run_register = [&](int64_t k) {
    return start_child([&] {
      ui_.give_up = false;
      ctx().settings.NKASSE = k;
      ReceiptState& r = ctx().receipt;
      for (int n = 0; n < kReceipts; ++n) {
        r.APOS.clear();
        r.NPOSNUM = BONIDNR(false);
        for (size_t i = 0; i < ids.size(); ++i) add(ids[(i + n + k) % ids.size()], double(1 + (n + i) % 3), 1);
        set_sum(4);
        if (!book()) return 1;
      }
      return 0;
    });
  };
  // The back office changes names and prices of the same articles under their record locks.
  auto back_office = [&] {
    return start_child([&] {
      auto la = open("LA1000", {"LA1004", "LA1001", "LA1002", "LA1003", "LA1005", "LA1006"});
      for (int n = 0; n < 200; ++n) {
        int64_t id = ids[n % ids.size()];
        if (!la->seek(Value(id), dbf::SeekMode::kExact).ok() || !la->found()) return 2;
        while (!la->lock_record()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        la->put("LA07", Value("Bueroaenderung " + std::to_string(n)));
        la->put("LA22", Value(1.0 + n));
        if (!la->commit().ok()) return 3;
        la->unlock_all();
      }
      return 0;
    });
  };
  pid_t children[3] = {run_register(1), run_register(2), back_office()};
  for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
  std::map<int64_t, double> booked;
  for (int64_t k : {1, 2}) {
    for (int n = 0; n < kReceipts; ++n) {
      for (size_t i = 0; i < ids.size(); ++i) booked[ids[(i + n + k) % ids.size()]] += double(1 + (n + i) % 3);
    }
  }
  for (int64_t id : ids) {
    EXPECT_NEAR(total(id), 2000 - booked[id], 1e-6) << id;
    double sum = 0;
    for (auto& [loc, v] : stock(id)) sum += v;
    EXPECT_NEAR(sum, 2000 - booked[id], 1e-6) << id;
  }
  EXPECT_EQ(live_rows("KT2000"), 2u * kReceipts);
  EXPECT_EQ(live_rows("KT3000"), 2u * kReceipts * ids.size());
  EXPECT_EQ(live_rows("KT5000"), 2u * kReceipts);
  // Every receipt of each register is complete.
  auto kt3 = open("KT3000", {"KT3001"});
  for (int64_t number = 1; number <= kReceipts; ++number) {
    std::map<int64_t, int> lines;
    for (kt3->seek(Value(number), dbf::SeekMode::kExact); !kt3->eof() && kt3->get("KT04").as_integer() == number;
         kt3->skip(1)) {
      lines[kt3->get("KT14").as_integer()]++;
    }
    EXPECT_EQ(lines, (std::map<int64_t, int>{{1, 4}, {2, 4}})) << number;
  }
  check_indexes();
  auto la = open("LA1000", {"LA1001", "LA1002", "LA1003", "LA1004", "LA1005", "LA1006"});
  for (int i = 1; i <= la->index_count(); ++i) EXPECT_TRUE(la->check_index(i).ok()) << i;
}

}  // namespace
}  // namespace reg
