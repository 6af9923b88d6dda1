// The daily closing on a generated installation with a fixture day of receipts written straight into the
// receipt tables: rows and columns against figures worked out by hand, the closing record, the printed
// report, the states afterwards; a receipt locked elsewhere; a missing closing-record table; the reprint.
// The cash-drawer menu with headless keys: deposit, payout, a refused payout, a voucher sale, the count;
// deposit and payout signed through the real signing service, their slips with the signature; the signing
// device's export of F8; the client codes that repeat the count or leave delivery notes out. The cash
// book's maintenance procedure: backup rows copied, gaps reported, the running balance recomputed.
#include "register/closing/closing.h"

#include "register/closing/bontest.h"
#include "register/closing/cash_menu.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "orlimo/testing/harness.h"
#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/tse/driver.h"
#include "platform/tse/software_device.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/number.h"
#include "register/backoffice/exchange_folder.h"
#include "register/backoffice/sync.h"
#include "register/documents/seams.h"
#include "register/dsfexport/dsf_export.h"
#include "register/pricing/totals.h"
#include "register/sales/checkout.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/setup.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "register/testing/export_rows.h"
#include "register/tse/tse_client.h"
#include "register/voucher/voucher.h"
#include "shared/dbfopen.h"
#include "shared/serialize.h"
#include "shared/settings.h"
#include "shared/logs.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/backoffice_standin.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using xbase::Value;
using Kind = tools::PrinterEvent::Kind;

// A question unanswered gets the first button; the close wait of a second also passes a moment of real
// time, shorter pauses pass at once.
class TestUi : public testing_support::ScriptedUi {
 public:
  TestUi() { otherwise = 1; }
  void pause(double s) override {
    ScriptedUi::pause(s);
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
    ui_.printer = &printer_;
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.ui = &ui_, .npath = 2, .kasse = 1, .printer = &printer_}, &folder_, &headless_));
    console::con().clear_keys();
    ctx().reg.AEUR = start_denominations();
    ReceiptState& r = ctx().receipt;
    r.NARTBAR = 999;
    r.NARTEC = 2;
    r.NARTPAL = -1;
    r.NARTMAX = -1;
    documents::reset_seams();
    documents::seams().GUT2BON = [this](int64_t n) { return vouchers_.count(n) ? vouchers_[n] : 0.0; };
  }
  void TearDown() override {
    drop_tse_driver();
    documents::reset_seams();
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }
  std::unique_ptr<dbf::Table> open(const std::string& name, std::vector<std::string> indexes = {}) {
    return testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", name, indexes);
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
      } else if (k == "UP") {
        console::con().push_key(console::kUp);
      } else if (k.size() > 1 && k[0] == 'F' && k.find_first_not_of("0123456789", 1) == std::string::npos) {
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
    return testing_support::printed_texts(printer_.events());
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

  console::Headless* headless_ = nullptr;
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
  // Group of b at the reduced rate: 10.70 - 5.00 + 12.00 = 17.70 gross; the VAT is the receipts' own, 0.70 of
  // 10.70 and 0.46 of 7.00 (not the lines' 0.70 - 0.33 + 0.78), and net + VAT is the gross.
  EXPECT_TRUE(has(lines, group_of(b_) + "     16.54      1.16     17.70 2")) << all;
  EXPECT_TRUE(has(lines, "SUM     46.21      8.78     54.99 1")) << all;
  EXPECT_TRUE(has(lines, "SUM     16.54      1.16     17.70 2")) << all;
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

// The report's VAT is the sum of the VAT the receipts booked: ten receipts of 9.99 at the full rate booked
// 1.60 each, 16.00 in all (the VAT of the 99.90 total would be 15.95, the lines' VAT of their net 15.90).
// Lines of two groups on one receipt share its VAT, so the group rows add up to it.
TEST_F(ClosingTest, TheReportsVatIsTheReceiptsOwn) {
  a_ = tools::kFirstArticleId + 3;
  b_ = tools::kFirstArticleId + 4;
  auto kt5 = open("KT5000", {"KT5001"});
  for (int64_t n = 3001; n <= 3010; ++n) {
    const bool two_groups = n == 3010;
    receipt(n, 999, 0, two_groups ? std::vector<Line>{{a_, 1, 4.99, 1}, {b_, 1, 5.00, 1}} : std::vector<Line>{{a_, 1, 9.99, 1}});
    ASSERT_TRUE(kt5->append().ok());
    kt5->put("KT01", Value(xbase::Date::today()));
    kt5->put("KT04", Value(n));
    kt5->put("KT06", Value(int64_t{1}));
    kt5->put("KT08", Value(8.39));
    kt5->put("KT09", Value(1.60));
    kt5->put("KT11", Value(9.99));
    kt5->put("KT13", Value(int64_t{1}));
    ASSERT_TRUE(kt5->commit().ok());
  }
  kt5.reset();
  const auto today = xbase::Date::today();
  POSUMSATZ(today, today);
  ASSERT_TRUE(wait_cut());
  const auto lines = printed();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_TRUE(has(lines, "SUM     83.90     16.00     99.90 1")) << all;
  EXPECT_TRUE(has(lines, "BARZAHLUNG           10     99.90 1")) << all;
  // 4.99 takes 0.80 and 5.00 takes 0.80: the receipt's 1.60.
  if (group_of(a_) != group_of(b_)) {
    EXPECT_TRUE(has(lines, group_of(b_) + "      4.20      0.80      5.00 1")) << all;
    EXPECT_TRUE(has(lines, group_of(a_) + "     79.70     15.20     94.90 1")) << all;
  }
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

// The closing shows in the status box the receipt it counts, the storing of its record, the closing of
// the receipts and the printing of its report; the box is gone at its end, also when the record cannot be
// stored (the cashier is told so as before, and the later steps do not come).
TEST_F(ClosingTest, TheClosingShowsItsStepsAndClearsThem) {
  fixture_day();
  auto& headless = dynamic_cast<console::Headless&>(console::con().backend());
  const std::vector<std::string> all = {"Kassenabschluss...",  "Abschluss: Bon 1001",         "Abschluss: Bon 1002",
                                        "Abschluss speichern", "Abschluss: Bons schlie\xe1" "en",
                                        "Abschluss: Bericht drucken"};
  const std::string kt7 = folder_ + "/DATEN/KT7000.DBF";
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "without closing record");
    dbf::workspace().close_all();
    if (!stored) fs::rename(kt7, kt7 + ".away");
    ui_.alerts.clear();
    testing_support::StatusBoxTexts shown(headless);
    POSUMSATZ(xbase::Date::today(), xbase::Date::today());
    if (!stored) fs::rename(kt7 + ".away", kt7);
    const size_t expected = stored ? all.size() : 4;
    EXPECT_EQ(shown.in_order(all), expected) << testing::PrintToString(shown.texts);
    EXPECT_EQ(ui_.alerts.size(), stored ? 0u : 1u);
    EXPECT_FALSE(testing_support::StatusBoxTexts::shown(console::con().screen()));
  }
  EXPECT_TRUE(wait_cut());
}

std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"/DATEN", "/INDEX"}) {
    for (const auto& e : fs::directory_iterator(folder + sub)) out[e.path().string()] = testing_support::slurp(e.path());
  }
  return out;
}

// What a closing leaves must count every receipt of this register in exactly one closing record: the
// receipts' total over all records, and every receipt closed once the next closing has run, keeping the
// number of a closing record of this register.
void expect_each_receipt_in_one_closing(const std::vector<std::vector<Value>>& records,
                                        const std::vector<std::vector<Value>>& headers = {}) {
  double counted = 0;
  std::set<int64_t> numbers;
  for (const auto& rec : records) {
    counted += rec[14].as_number();
    if (rec[0].as_text().rfind("QW", 0) == 0) numbers.insert(rec[2].as_integer());
  }
  EXPECT_NEAR(counted, 62.69, 0.005);  // 24.99 + 17.70 + 20.00 of the fixture day, once
  for (const auto& h : headers) {
    if (h[16].as_integer() == 1 && h[10].as_integer() == 1) {
      EXPECT_EQ(numbers.count(h[14].as_integer()), 1u) << "receipt " << h[4].as_integer();
    }
  }
}

// Another program takes the lock of a receipt already counted, before the closing marks it: the
// closing still closes it (it holds every counted receipt until it is marked), or does not count it.
TEST_F(ClosingTest, ReceiptLockedElsewhereAfterItWasCountedIsInExactlyOneClosing) {
  fixture_day();
  const auto today = xbase::Date::today();
  auto other = open("KT2000", {"KT2001"});
  bool taken = false;
  documents::seams().GUT2BON = [&](int64_t n) {
    if (n == 1005 && other->seek(Value(int64_t{1003}), dbf::SeekMode::kExact).ok() && other->found()) {
      taken = other->lock_record();
    }
    return vouchers_.count(n) ? vouchers_[n] : 0.0;
  };
  POSUMSATZ(today, today);
  ASSERT_TRUE(wait_cut());
  (void)taken;
  ASSERT_TRUE(other->unlock_all().ok());
  other.reset();
  POSUMSATZ(today - 10, today - 10);
  expect_each_receipt_in_one_closing(closing_records());
  auto s = states();
  for (int64_t n : {1001, 1002, 1003, 1005}) EXPECT_EQ(s[n], 1) << n;
}

// The closing record's write or its flush to the disk fails: what the table then holds decides. A record
// that is there closes the receipts it counted; one that is not leaves them all open. Either way the next
// closing counts only what no stored record counted.
TEST_F(ClosingTest, ClosingWhoseRecordWriteFailsIsCountedOnce) {
  const auto today = xbase::Date::today();
  fixture_day();
  ctx().settings.CPORT = dir_.file("no-printer");  // the reports go nowhere
  dbf::workspace().close_all();
  const auto start = snapshot(folder_);
  for (dbf::FileOp failing : {dbf::FileOp::kSync, dbf::FileOp::kWrite}) {
    SCOPED_TRACE(failing == dbf::FileOp::kSync ? "flush fails" : "write fails");
    dbf::set_write_hook([failing](dbf::FileOp op, const std::string& path, uint64_t, size_t) {
      return op != failing || path.find("KT7000") == std::string::npos;
    });
    POSUMSATZ(today, today);
    dbf::set_write_hook(nullptr);
    POSUMSATZ(today - 10, today - 10);  // no delivery notes in these dates
    expect_each_receipt_in_one_closing(closing_records(), rows("KT2000"));
    auto s = states();
    for (int64_t n : {1001, 1002, 1003, 1005}) EXPECT_EQ(s[n], 1) << n;
    EXPECT_TRUE(finish_interrupted_closing());
    if (HasFailure()) return;
    // The day again as it was: the register's own tables.
    dbf::workspace().close_all();
    for (const auto& [path, bytes] : start) {
      if (fs::path(path).filename().string().rfind("KT", 0) == 0) ASSERT_TRUE(sys::write_file_atomic(path, bytes));
    }
  }
}

// The closing killed before any of its writes to the tables, its closing record or its receipts' states:
// at the next start the interrupted closing is finished or given up whole, and the next closing counts
// only what no closing counted.
TEST_F(ClosingTest, KilledAtAnyWriteEveryReceiptIsInExactlyOneClosing) {
  fixture_day();
  const auto today = xbase::Date::today();
  ctx().settings.CPORT = dir_.file("no-printer");  // the reports go nowhere
  dbf::workspace().close_all();
  const auto start = snapshot(folder_);
  auto count_writes = [](int kill_at, int* count) {
    dbf::set_write_hook([kill_at, count](dbf::FileOp op, const std::string&, uint64_t, size_t) {
      if (op == dbf::FileOp::kWrite && ++*count == kill_at) ::raise(SIGKILL);
      return true;
    });
  };
  auto in_child = [&](const std::function<int()>& fn) {
    dbf::workspace().close_all();
    pid_t pid = ::fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  const int writes = in_child([&] {
    int n = 0;
    count_writes(0, &n);
    POSUMSATZ(today, today);
    return std::min(n, 250);
  });
  ASSERT_GT(writes, 5);
  ASSERT_LT(writes, 250);
  int kills = 0;
  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("kill before write " + std::to_string(k));
    const int status = in_child([&] {
      int n = 0;
      count_writes(k, &n);
      POSUMSATZ(today, today);
      return 0;
    });
    ASSERT_TRUE(status == 128 + SIGKILL || status == 0) << status;
    kills += status != 0;
    EXPECT_TRUE(finish_interrupted_closing());
    POSUMSATZ(today - 10, today - 10);
    expect_each_receipt_in_one_closing(closing_records(), rows("KT2000"));
    auto s = states();
    for (int64_t n : {1001, 1002, 1003, 1005}) EXPECT_EQ(s[n], 1) << n;
    EXPECT_EQ(s[1006], 0);
    if (::testing::Test::HasFailure()) return;
    // The day again as it was.
    dbf::workspace().close_all();
    for (const auto& [path, bytes] : start) ASSERT_TRUE(sys::write_file_atomic(path, bytes));
  }
  EXPECT_GE(kills, 5);
}

// The closing's note beside the program is read only up to what a note can hold; one that does not read
// (garbage, a device without end, good lines and then garbage) is named in the error log, closes or reopens
// no receipt and is left where it is.
TEST_F(ClosingTest, AClosingNoteThatDoesNotReadIsNamedAndChangesNothing) {
  fixture_day();
  const std::string note = shared::log_file(".z01");
  std::set<std::string> logs;
  for (const char* ext : {".log", ".err", ".deb", ".tse"}) logs.insert(std::filesystem::path(shared::log_file(ext)).filename().string());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"garbage", "Z 0\nR 1 1001\nkeine Zeile\n"},
      {"not a note", std::string(300, 'x')},
      {"endless zeros", ""},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    std::filesystem::remove(note);
    if (what == "endless zeros") {
      std::filesystem::create_symlink("/dev/zero", note);
    } else {
      testing_support::spit(note, text);
    }
    const auto before = testing_support::files_below(dir_.path(), logs);
    const std::string log_before = testing_support::slurp(shared::log_file(".log"));
    EXPECT_TRUE(finish_interrupted_closing());
    EXPECT_EQ(testing_support::changed_files(before, testing_support::files_below(dir_.path(), logs)),
              std::vector<std::string>{});
    EXPECT_EQ(testing_support::slurp(shared::log_file(".log")), log_before);
    const std::string err = testing_support::slurp(shared::log_file(".err"));
    EXPECT_NE(err.rfind(note + " ERROR"), std::string::npos) << err;
  }
  std::filesystem::remove(note);
}

// A voucher sale issues its voucher and writes its cash-book row both or neither: when the cash book
// refuses the row, or the register is killed at any write of the sale, no voucher stays valid (at the next
// start) without its paid cash-book row.
TEST_F(ClosingTest, VoucherSaleKilledOrRefusedLeavesNoVoucherWithoutItsCashBookRow) {
  ctx().settings.CPORT = dir_.file("no-printer");
  auto check = [&] {
    // Every valid voucher of this register has its cash-book row of a voucher sale of its value.
    std::map<int64_t, double> paid;
    for (const auto& row : rows("KT5000")) {
      if (row[6].as_integer() == kVoucherSale && row[13].as_integer() == 1) paid[row[4].as_integer()] += row[11].as_number();
    }
    for (const auto& row : rows("GU1000")) {
      if (row[4].as_integer() <= 0 || row[6].as_number() == 0) continue;
      EXPECT_NEAR(paid[row[5].as_integer()], row[6].as_number(), 0.005) << "voucher " << row[4].as_integer();
    }
  };
  dbf::set_write_hook([](dbf::FileOp op, const std::string& path, uint64_t, size_t) {
    return op != dbf::FileOp::kWrite || path.find("KT5000") == std::string::npos;
  });
  EXPECT_FALSE(cash_movement(kVoucherSale, 20.00, "Gutschein"));
  dbf::set_write_hook(nullptr);
  check();
  auto in_child = [&](const std::function<int()>& fn) {
    dbf::workspace().close_all();
    pid_t pid = ::fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  auto sale = [](int kill_at) {
    int n = 0;
    dbf::set_write_hook([kill_at, &n](dbf::FileOp op, const std::string&, uint64_t, size_t) {
      if (op == dbf::FileOp::kWrite && ++n == kill_at) ::raise(SIGKILL);
      return true;
    });
    cash_movement(kVoucherSale, 20.00, "Gutschein");
    return std::min(n, 250);
  };
  const int writes = in_child([&] { return sale(0); });
  ASSERT_GT(writes, 2);
  ASSERT_LT(writes, 250);
  int kills = 0;
  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE("kill before write " + std::to_string(k));
    const int status = in_child([&] { return sale(k); });
    // The counted sale also put right what the refused sale above left; later sales need fewer writes. One
    // that ends before its k-th write is a whole sale, checked as well.
    ASSERT_TRUE(status == 128 + SIGKILL || (status > 0 && status < k)) << status;
    kills += status != 0;
    finish_voucher_sale();
    check();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(kills, 2);
}

// A voucher stays issued at the next start when this register's cash-book row of its sale is there: a row
// whose register field is 0 (written before the field was filled) is register 1's; another register's row
// of the same number pays for nothing of this register's.
TEST_F(ClosingTest, VoucherSaleIsPaidOnlyByThisRegistersCashBookRow) {
  ctx().settings.CPORT = dir_.file("no-printer");
  const struct {
    int64_t kasse;  // KT13 of the sale's cash-book row
    bool kept;
  } cases[] = {{1, true}, {0, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("KT13 " + std::to_string(c.kasse));
    ASSERT_TRUE(cash_movement(kVoucherSale, 20.00, "Gutschein"));
    {
      auto kt5 = open("KT5000", {"KT5001", "KT5002"});
      kt5->go_bottom();
      ASSERT_EQ(kt5->get("KT06").as_integer(), kVoucherSale);
      ASSERT_TRUE(kt5->lock_record());
      ASSERT_TRUE(kt5->put("KT13", Value(c.kasse)).ok());
      ASSERT_TRUE(kt5->commit().ok());
      kt5->unlock_all();
    }
    dbf::workspace().close_all();
    EXPECT_TRUE(finish_voucher_sale());
    int64_t receipt = 0;
    double value = 0;
    ASSERT_GT(newest_voucher(receipt, value), 0);
    EXPECT_EQ(value != 0, c.kept) << value;
  }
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

// The exchange station books no cash movement of its own: its cash book takes the register's rows, whose
// numbers (same register number) its own movements would take as well.
TEST_F(ClosingTest, ExchangeStationRefusesEveryCashMovement) {
  ctx().reg.NBESTAND = 50;
  ctx().settings.CEXPORT = dir_.file("TAUSCH");
  shared::SETINI("ONLINE", "LOCAL", Value("0"));
  ASSERT_TRUE(ISNETEXP());
  const auto kt5 = rows("KT5000"), gu = rows("GU1000");
  const int64_t next = BONIDNR(false);
  for (const std::vector<std::string>& k : {std::vector<std::string>{"F2", "100", "ENTER", "Wechselgeld", "ENTER"},
                                            {"F4", "20", "ENTER", "Bank", "ENTER"},
                                            {"F9", "25", "ENTER", "ENTER"}}) {
    SCOPED_TRACE(k[0]);
    ui_.alerts.clear();
    printer_.clear();
    keys(k);
    BESTAND();
    ASSERT_EQ(ui_.alerts.size(), 1u);
    EXPECT_EQ(ui_.alerts[0], "Kasse nur f\x81r Datenaustausch!");
    EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 50);
    EXPECT_EQ(rows("KT5000"), kt5);
    EXPECT_EQ(rows("GU1000"), gu);
    EXPECT_EQ(BONIDNR(false), next);
    EXPECT_TRUE(printed().empty());
  }
}

// The cash slip and the Z report say on the message line that they print while the stand-in has them up
// to the cut and the port is still open; the line is gone afterwards.
TEST_F(ClosingTest, CashSlipAndReportSayOnTheScreenThatTheyPrint) {
  ctx().reg.NBESTAND = 50;
  fixture_day();
  const std::vector<std::pair<std::string, std::function<void()>>> documents = {
      {"deposit slip", [&] {
         keys({"F2", "100", "ENTER", "Wechselgeld", "ENTER"});
         BESTAND();
       }},
      {"Z report", [] { POSUMSATZ(xbase::Date::today(), xbase::Date::today()); }}};
  for (const auto& [name, print] : documents) {
    SCOPED_TRACE(name);
    printer_.clear();
    std::string while_printing;
    bool cut_seen = false;
    ui_.on_pause = [&] {
      if (cut_seen) return;
      for (const auto& e : printer_.events()) cut_seen = cut_seen || e.kind == Kind::kCut;
      if (cut_seen) while_printing = console::con().screen().row_text(24);
    };
    print();
    ui_.on_pause = nullptr;
    ASSERT_TRUE(cut_seen);
    EXPECT_NE(while_printing.find("BELEG WIRD GEDRUCKT"), std::string::npos) << while_printing;
    EXPECT_EQ(console::con().screen().row_text(24).find("GEDRUCKT"), std::string::npos);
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

TEST_F(ClosingTest, VoucherSaleWhoseCounterIsHeldElsewhereBooksNothing) {
  ctx().reg.NBESTAND = 10;
  ASSERT_TRUE(cash_movement(kVoucherSale, 5, "GUTSCHEIN"));  // makes the register's counter row
  ASSERT_TRUE(wait_cut());
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 15);  // paid in cash
  ctx().reg.NBESTAND = 10;
  const size_t kt5 = rows("KT5000").size(), gu = rows("GU1000").size();
  auto other = open("GU1000", {"GU1001"});
  ASSERT_TRUE(other->seek(Value(int64_t{-1}), dbf::SeekMode::kExact).ok() && other->found());
  ASSERT_TRUE(other->lock_record());
  printer_.clear();
  ui_.alerts.clear();
  EXPECT_FALSE(cash_movement(kVoucherSale, 25, "GUTSCHEIN"));
  EXPECT_EQ(rows("KT5000").size(), kt5);
  EXPECT_EQ(rows("GU1000").size(), gu);
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 10);
  ASSERT_FALSE(ui_.alerts.empty());
  EXPECT_EQ(ui_.alerts.back(), "Gutschein nicht m\x94glich!");
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(ctx().receipt.NPOSNUM, BONIDNR(false));  // the sales screen shows the next number
}

// Data mode 1 with the immediate upload: each movement goes to the back office at once; its cash-book mark
// is cleared only when the server accepted it; with an exchange folder nothing is sent.
TEST_F(ClosingTest, MovementIsUploadedAtOnceInDataMode1) {
  tools::BackofficeStandin server;
  ASSERT_TRUE(server.listening());
  std::ofstream(dir_.file("kasse.ini"), std::ios::binary)
      << "[SYSTEM]\r\nKASSE=1\r\n[ONLINE]\r\nHOST=" << server.host() << "\r\n";
  ctx().paths.NPATH = 1;
  ctx().settings.NONLINE = 1;
  ctx().settings.NWSTIME = 5000;
  ctx().reg.NBESTAND = 100;
  auto mark = [&] { return rows("KT5000").back()[0].as_text(); };
  struct Case {
    const char* what;
    int kind;
    bool refused;       // the server answers with an error
    bool folder;        // an exchange folder is set
    size_t requests;    // requests so far
    std::string mark;   // KT00 afterwards
  };
  const std::vector<Case> cases = {
      {"accepted", kDeposit, false, false, 1, std::string(20, ' ')},
      {"refused", kPayout, true, false, 2, "OFFLINE" + std::string(13, ' ')},
      {"exchange folder", kDeposit, false, true, 2, "OFFLINE" + std::string(13, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) server.script(tools::BackofficeReply::wert("ERROR"));
    ctx().settings.CEXPORT = c.folder ? dir_.file("EXPORT") : "";
    ASSERT_TRUE(cash_movement(c.kind, 10, "Bank"));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(mark(), c.mark);
    if (c.folder) continue;
    EXPECT_EQ(sent.back().type, "998");
    auto payload = shared::deserialize_value(*xbase::base64_decode(sent.back().wert));
    ASSERT_TRUE(payload && payload->is_list());
    const auto& head = *(*payload->as_list())[0].as_list();
    EXPECT_EQ(head[0].as_integer(), rows("KT5000").back()[4].as_integer());
  }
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
  // One 50 note (4th row), three 2-euro coins (8th row), then Enter to the last field, where Esc keeps what
  // stands. Waiting there, every field stands one column after its label, inside the window (columns 20
  // to 60, framed at 19 and 61).
  keys({"ENTER", "ENTER", "ENTER", "1", "ENTER", "ENTER", "ENTER", "ENTER", "3", "ENTER"});
  for (int field = 9; field < 15; ++field) keys({"ENTER"});
  std::vector<std::string> rows_shown;
  const int watch = console::con().add_idle_task([&] {
    if (!rows_shown.empty()) return;
    for (int row = 4; row <= 18; ++row) rows_shown.push_back(console::con().screen().text(row, 20, 42));
    keys({"ESC"});
  });
  EXPECT_DOUBLE_EQ(EURBESTAND(true), 56.0);
  console::con().remove_idle_task(watch);
  ASSERT_EQ(rows_shown.size(), 15u);
  for (const std::string& row : rows_shown) {
    EXPECT_EQ(row.substr(24, 4), "EUR ") << row;               // the label ends at column 46
    EXPECT_NE(row.substr(28, 10).find_first_of("0123456789"), std::string::npos) << row;  // columns 48 to 57
    EXPECT_EQ(row.substr(38, 3), "   ") << row;
    EXPECT_EQ(row.substr(41), "\xB3") << row;                 // the frame's right side is whole
  }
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

// A mistyped field of a cash form is corrected with Up before it counts: the deposit's amount after its
// text was reached, and a count typed into the wrong row before the closing.
TEST_F(ClosingTest, CashFormsAreCorrectedWithUpBeforeTheyCount) {
  ctx().reg.NBESTAND = 50;
  struct Case {
    std::vector<std::string> keys;
    double amount;
    std::string info;
  };
  const std::vector<Case> cases = {
      {{"F2", "100", "ENTER", "Wechselgeld", "UP", "120", "ENTER", "ENTER"}, 120, "Wechselgeld"},
      // Esc ends the form with what stands, the amount just typed included.
      {{"F4", "10", "ENTER", "Bank", "UP", "15", "ESC"}, -15, "Bank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0]);
    const size_t before = rows("KT5000").size();
    printer_.clear();
    keys(c.keys);
    BESTAND();
    EXPECT_EQ(console::con().keys_waiting(), 0u);
    const auto kt5 = rows("KT5000");
    ASSERT_EQ(kt5.size(), before + 1);
    EXPECT_EQ(kt5.back()[7].as_text(), c.info + std::string(30 - c.info.size(), ' '));
    EXPECT_DOUBLE_EQ(kt5.back()[8].as_number(), c.amount);
    ASSERT_TRUE(wait_cut());
  }
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 155);

  // Two notes typed into the 500 row instead of the 200 row below it: Up from the 200 row, 0, then the
  // two into the right row. When the count opens, every row shows its count (cleared: 0).
  fixture_day();
  printer_.clear();
  ui_.answers = {1};
  keys({"F5", "ENTER", "ENTER"});
  std::vector<std::string> counts_at_open;
  const int watch = console::con().add_idle_task([&] {
    auto& screen = console::con().screen();
    if (!counts_at_open.empty() || screen.text(4, 21, 6) != "Schein") return;
    for (int row = 4; row <= 18; ++row) counts_at_open.push_back(screen.text(row, 48, 10));
    keys({"2", "ENTER", "UP", "0", "ENTER", "2", "ESC"});
  });
  BESTAND();
  console::con().remove_idle_task(watch);
  EXPECT_EQ(counts_at_open, std::vector<std::string>(15, "         0"));
  EXPECT_EQ(console::con().keys_waiting(), 0u);
  ASSERT_TRUE(wait_cut());
  const auto lines = printed();
  EXPECT_TRUE(has(lines, "Schein 200.00 EUR      2   400.00"));
  EXPECT_TRUE(has(lines, "KASSE IST              " + xbase::num_to_text(400, 10, 2)));
  EXPECT_EQ(ctx().reg.AEUR[0].counted, 0);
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


TEST_F(ClosingTest, VoucherSaleIssuesBooksAndPrintsTheVoucher) {
  ctx().reg.NBESTAND = 10;
  struct Case {
    std::vector<std::string> keys;
    std::string info;  // INFO as entered, trimmed
  };
  // The second INFO has 25 characters: the text keeps 30, so the voucher number loses its last character.
  const std::vector<Case> cases = {
      {{"F9", "25", "ENTER", "ENTER"}, "GUTSCHEIN"},
      {{"F9", "40", "ENTER", "Geburtstag Anna Schneider", "ENTER"}, "Geburtstag Anna Schneider"},
  };
  std::vector<std::string> issued;
  double balance = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    printer_.clear();
    const size_t before = rows("KT5000").size();
    keys(c.keys);
    BESTAND();
    ASSERT_TRUE(wait_cut());
    const double amount = std::stod(c.keys[1]);
    balance += amount;
    EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, balance);  // the voucher is paid in cash: the drawer holds it
    // The voucher row: its number, the document that sold it, its value.
    std::vector<Value> voucher;
    for (const auto& g : rows("GU1000")) {
      if (g[4].as_integer() > 0 && (voucher.empty() || g[4].as_integer() > voucher[4].as_integer())) voucher = g;
    }
    ASSERT_FALSE(voucher.empty());
    const std::string number = xbase::num_to_trimmed(voucher[4].as_number(), 0);
    EXPECT_EQ(number.size(), 6u);
    EXPECT_DOUBLE_EQ(voucher[6].as_number(), amount);
    issued.push_back(number);
    auto kt5 = rows("KT5000");
    ASSERT_EQ(kt5.size(), before + 1);
    const auto& row = kt5.back();
    EXPECT_EQ(voucher[5].as_integer(), row[4].as_integer());
    EXPECT_EQ(row[6].as_integer(), kVoucherSale);
    const std::string text = (c.info + " " + number).substr(0, 30);
    EXPECT_EQ(row[7].as_text(), text + std::string(30 - text.size(), ' '));
    EXPECT_DOUBLE_EQ(row[8].as_number(), amount);
    EXPECT_DOUBLE_EQ(row[11].as_number(), amount);
    EXPECT_DOUBLE_EQ(row[12].as_number(), balance);
    EXPECT_TRUE(has(printed(), text + std::string(30 - text.size(), ' ') + xbase::num_to_text(amount, 10, 2)));
    EXPECT_TRUE(has(printed(), "SUMME EUR           " + xbase::num_to_text(amount, 10, 2)));
    EXPECT_TRUE(printer_.wait_for([](const tools::PrinterEvent& e) { return e.kind == Kind::kDrawer; }, 10));
  }
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(std::stoll(issued[1]), std::stoll(issued[0]) + 1);
  EXPECT_EQ(std::stoll(issued[0]) / 100000, 1);  // register 1's range
  EXPECT_EQ(rows("KT8000").size(), 0u);            // no signing device: nothing signed, all the same booked
}

// ---- A day of sales, and a check that reads only the written files ---------------------------------

int64_t cents_of(const std::string& text) { return testing_support::export_cents(text); }
int64_t cents_of(const Value& v) { return std::llround(v.as_number() * 100); }

class DayTest : public ClosingTest {
 protected:
  void SetUp() override {
    ClosingTest::SetUp();
    documents::reset_seams();  // the register's own voucher totals, not the fixture's
  }
  // The register's payment types as this installation's receipts carry them (a new receipt loads the
  // register record's again).
  void payment_types() {
    ReceiptState& r = ctx().receipt;
    r.NARTBAR = 999;
    r.NARTEC = 2;
    r.NARTPAL = -1;
    r.NARTMAX = -1;
  }
  PosZeile item(int64_t article, double quantity, double unit, int64_t vat) {
    PosZeile p;
    p.article = article;
    p.text = "Artikel";
    p.quantity = quantity;
    p.price_unit = 1;
    p.unit_price = unit;
    p.vat_group = vat;
    return p;
  }
  // One receipt at the checkout: its lines, an optional voucher redeemed with Shift-F7's entry, the
  // document "Kassenbon" (the question unanswered takes the first button) and the cash tendered typed in.
  void sell(std::vector<PosZeile> lines, const std::string& type, double tendered, const std::string& voucher = "") {
    ReceiptState& r = ctx().receipt;
    r.NPOSNUM = BONIDNR(false);
    r.AGUT = {0, 0, 0, 0};
    for (PosZeile& l : lines) line_discount(l);
    r.APOS = lines;
    r.NPOS = 1;
    r.CPOSTYP = type;
    payment_types();
    POSBETRAG(false);
    if (!voucher.empty()) {
      keys({voucher, "ENTER"});
      ui_.answers.push_back(2);  // "Einlösen"
      GUTSCAN(r.NPOSNUM);
    }
    // The tendered amount; an Enter typed ahead while the receipt prints is dropped; Enter closes the change.
    if (tendered > 0) {
      auto& h = static_cast<console::Headless&>(console::con().backend());
      h.push_text(xbase::num_to_trimmed(tendered, 2));
      for (int i = 0; i < 3; ++i) h.push_key(console::kEnter);
    }
    printer_.clear();
    ASSERT_TRUE(POSF8());
    ASSERT_TRUE(wait_cut());
    console::con().clear_keys();
  }
  // The closing with a cash count of exactly the drawer's balance, in the largest denominations.
  void close_day() {
    int64_t rest = std::llround(ctx().reg.NBESTAND * 100);
    for (EurZeile& e : ctx().reg.AEUR) {
      const int64_t face = std::llround(e.value * 100);
      e.counted = rest / face;
      rest -= e.counted * face;
    }
    ASSERT_EQ(rest, 0);
    payment_types();
    printer_.clear();
    POSUMSATZ(xbase::Date::today(), xbase::Date::today());
    ASSERT_TRUE(wait_cut());
    reports_.push_back(printed());
  }
  std::vector<std::vector<std::string>> reports_;
};

// Deposit before the first receipt, a fractional sale and return with a half-cent line and a VAT-free line,
// ten receipts of 9.99, a receipt with a negative price (a deposit given back), a card sale, a voucher
// sold, a payout after the last receipt; the closing, whose record write fails, repeated while another
// program holds the card sale, which the second closing counts; then, within the same second, the voucher
// redeemed, the second closing and the export. Every figure is then found again in the files.
TEST_F(DayTest, EveryFigureOfTheDayAgreesInEveryWrittenFile) {
  const int64_t a = tools::kFirstArticleId + 3, b = tools::kFirstArticleId + 4;
  ctx().reg.NBESTAND = 0;
  keys({"F2", "100", "ENTER", "Wechselgeld", "ENTER"});
  BESTAND();
  ASSERT_TRUE(wait_cut());
  sell({item(a, 1.5, 0.35, 1), item(b, -0.3, 1.00, 1), item(a, 1, 5.00, 0), item(b, 0.4, 2.50, 2)}, "999-Bar", 10);
  for (int i = 0; i < 10; ++i) sell({item(a, 1, 9.99, 1)}, "999-Bar", 10);
  sell({item(a, 1, 10.00, 1), item(b, 1, -3.00, 1)}, "999-Bar", 10);  // a deposit given back
  const int64_t card_sale = BONIDNR(false);
  sell({item(b, 1, 11.90, 1)}, "002-EC", 0);
  printer_.clear();
  keys({"F9", "20", "ENTER", "ENTER"});
  BESTAND();
  ASSERT_TRUE(wait_cut());
  std::string voucher;
  for (const auto& g : rows("GU1000")) {
    if (g[4].as_integer() > 0) voucher = xbase::num_to_trimmed(g[4].as_number(), 0);
  }
  ASSERT_FALSE(voucher.empty());
  printer_.clear();
  keys({"F4", "30", "ENTER", "Bank", "ENTER"});
  BESTAND();
  ASSERT_TRUE(wait_cut());
  // The first closing cannot write its record: nothing of it stays, the cashier is told.
  dbf::set_write_hook([](dbf::FileOp op, const std::string& path, uint64_t, size_t) {
    return op != dbf::FileOp::kWrite || path.find("KT7000") == std::string::npos;
  });
  payment_types();
  POSUMSATZ(xbase::Date::today(), xbase::Date::today());
  dbf::set_write_hook(nullptr);
  ASSERT_FALSE(ui_.alerts.empty());
  EXPECT_NE(ui_.alerts.back().find("nicht gespeichert"), std::string::npos);
  // Repeated while another program holds the card sale's header: that receipt goes into the next closing.
  {
    auto other = open("KT2000", {"KT2001"});
    ASSERT_TRUE(other->seek(Value(card_sale), dbf::SeekMode::kExact).ok() && other->found());
    ASSERT_TRUE(other->lock_record());
    close_day();
    ASSERT_TRUE(other->unlock_all().ok());
  }
  // The next day's business, within the same second: the voucher redeemed on a cash sale of 25.00.
  sell({item(a, 1, 25.00, 1)}, "999-Bar", 10, voucher);
  close_day();
  ASSERT_FALSE(HasFailure());
  const char* source = std::getenv("KASSE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string dsf = sys::program_dir() + "/dsf";
  fs::create_directories(dsf);
  fs::copy_file(std::string(source) + "/dsf/index.xml", dsf + "/index.xml", fs::copy_options::overwrite_existing);
  payment_types();
  ASSERT_TRUE(SAVEDSF(xbase::Date::today(), xbase::Date::today()));

  // ---- Only the written files from here on ----
  dbf::workspace().close_all();
  const auto kt2 = rows("KT2000"), kt3 = rows("KT3000"), kt5 = rows("KT5000"), gp = rows("GP1000");
  const auto kt7 = closing_records();
  ASSERT_EQ(kt7.size(), 2u);
  std::map<int64_t, int64_t> line_sum, vouchers, pay_type, closed_by;
  for (const auto& l : kt3) {
    const int64_t total = cents_of(l[9]);
    line_sum[l[4].as_integer()] += l[6].as_number() < 0 ? -total : total;
  }
  for (const auto& g : gp) vouchers[g[5].as_integer()] += cents_of(g[7]);
  for (const auto& h : kt2) {
    pay_type[h[4].as_integer()] = h[8].as_integer();
    closed_by[h[4].as_integer()] = h[14].as_integer();  // the closing that closed it
  }
  // Each receipt against its lines; the cash book's balance moves by the cash that went in or out.
  int64_t balance = 0, vat_full[3] = {0, 0, 0}, vat_reduced[3] = {0, 0, 0}, receipts = 0;
  std::map<int, int64_t> paid[3], cash_paid[3];
  for (const auto& row : kt5) {
    const int64_t number = row[4].as_integer(), kind = row[6].as_integer(), amount = cents_of(row[11]);
    SCOPED_TRACE("document " + std::to_string(number));
    if (kind == 1 || kind == 2) {
      ++receipts;
      EXPECT_EQ(amount, line_sum[number] - vouchers[number]);
      EXPECT_EQ(cents_of(row[8]) + cents_of(row[9]) + cents_of(row[10]), line_sum[number]);
      for (const auto& h : kt2) {
        if (h[4].as_integer() == number) EXPECT_EQ(cents_of(h[11]), amount);
      }
      const bool cash = pay_type[number] == 999;
      if (cash) balance += amount;
      const int64_t closing = closed_by[number];
      ASSERT_TRUE(closing == 1 || closing == 2);
      EXPECT_EQ(closing, number == card_sale || number > kt7[0][6].as_integer() ? 2 : 1);
      vat_full[closing] += cents_of(row[9]);
      vat_reduced[closing] += cents_of(row[10]);
      paid[closing][0] += amount;
      if (cash) cash_paid[closing][0] += amount;
    } else {
      balance += amount;
    }
    EXPECT_EQ(cents_of(row[12]), balance);
  }
  EXPECT_EQ(receipts, 14);
  // The Z reports: the full-rate VAT of the receipts, the count equal to the book, and the closing records.
  for (int z = 1; z <= 2; ++z) {
    SCOPED_TRACE("closing " + std::to_string(z));
    const auto& report = reports_[z - 1];
    std::string sum_line;
    for (const auto& l : report) {
      if (l.rfind("SUM", 0) == 0 && l.size() >= 35 && l.substr(l.size() - 2) == " 1") sum_line = l;
    }
    ASSERT_FALSE(sum_line.empty());
    EXPECT_EQ(cents_of(sum_line.substr(13, 10)), vat_full[z]);
    EXPECT_EQ(cents_of(sum_line.substr(3, 10)) + cents_of(sum_line.substr(13, 10)), cents_of(sum_line.substr(23, 10)));
    EXPECT_TRUE(has(report, "KASSE DIFFERENZ        " + xbase::num_to_text(0, 10, 2)));
    EXPECT_EQ(cents_of(kt7[z - 1][14]), paid[z][0]);
    EXPECT_EQ(cents_of(kt7[z - 1][15]), cash_paid[z][0]);
  }
  // By hand: 0.04 (0.53 - 0.30 at the full rate) + ten times 1.60 + 1.12 (10.00 - 3.00); 1.90 (the card
  // sale the first closing skipped) + 3.99 of 25.00.
  EXPECT_EQ(vat_full[1], 4 + 1600 + 112);
  EXPECT_EQ(vat_full[2], 190 + 399);
  EXPECT_EQ(vat_reduced[1], 7);  // 1.00 at the reduced rate
  // The export: each closing's rows against its transaction rows.
  const auto tx = testing_support::export_rows(dsf + "/transactions.csv"), tv = testing_support::export_rows(dsf + "/transactions_vat.csv"),
             dp = testing_support::export_rows(dsf + "/datapayment.csv"), lv = testing_support::export_rows(dsf + "/lines_vat.csv"),
             zc = testing_support::export_rows(dsf + "/cashpointclosing.csv"), bc = testing_support::export_rows(dsf + "/businesscases.csv"),
             pc = testing_support::export_rows(dsf + "/cash_per_currency.csv"), pay = testing_support::export_rows(dsf + "/payment.csv");
  ASSERT_EQ(zc.size(), 2u);
  EXPECT_EQ(tx.size(), kt5.size());
  for (const auto& t : tx) EXPECT_NE(t.at("Z_NR"), "") << t.at("BON_ID") << ": every document in a closing";
  // The receipts the export files under each closing are those its record counted: nothing to report in
  // the error log. Its first and last document span its record's receipts and every document filed under
  // it (the deposit before the first receipt, the voucher sale and the payout after the last one); its
  // payments are its record's and its cash movements, which are cash.
  for (size_t z = 0; z < zc.size(); ++z) {
    const std::string nr = std::to_string(kt7[z][2].as_integer());
    SCOPED_TRACE("export closing " + nr);
    ASSERT_EQ(zc[z].at("Z_NR"), nr);
    int64_t first = kt7[z][5].as_integer(), last = kt7[z][6].as_integer(), movements = 0;
    for (const auto& t : tx) {
      if (t.at("Z_NR") != nr) continue;
      first = std::min<int64_t>(first, std::stoll(t.at("BON_ID")));
      last = std::max<int64_t>(last, std::stoll(t.at("BON_ID")));
      if (t.at("BON_TYP") == "AVSonstige") movements += cents_of(t.at("UMS_BRUTTO"));
    }
    EXPECT_EQ(zc[z].at("Z_START_ID"), std::to_string(first));
    EXPECT_EQ(zc[z].at("Z_ENDE_ID"), std::to_string(last));
    EXPECT_EQ(cents_of(zc[z].at("Z_SE_ZAHLUNGEN")), cents_of(kt7[z][14]) + movements);
    EXPECT_EQ(cents_of(zc[z].at("Z_SE_BARZAHLUNGEN")), cents_of(kt7[z][15]) + movements);
  }
  EXPECT_EQ(zc[0].at("Z_START_ID"), "1");  // the deposit
  EXPECT_EQ(testing_support::slurp(shared::log_file(".err")).find("DSF ABSCHLUSS"), std::string::npos);
  for (const auto& z : zc) {
    const std::string nr = z.at("Z_NR");
    SCOPED_TRACE("export closing " + nr);
    int64_t all = 0, cash = 0, vat = 0, cases_vat = 0, gross = 0, cases_gross = 0, payments = 0;
    for (const auto& p : dp) {
      if (p.at("Z_NR") != nr) continue;
      all += cents_of(p.at("ZAHLWAEH_BETRAG"));
      if (p.at("ZAHLART_TYP") == "Bar") cash += cents_of(p.at("ZAHLWAEH_BETRAG"));
    }
    for (const auto& v : tv) {
      if (v.at("Z_NR") != nr) continue;
      vat += cents_of(v.at("BON_UST"));
      gross += cents_of(v.at("BON_BRUTTO"));
    }
    for (const auto& c : bc) {
      if (c.at("Z_NR") != nr) continue;
      cases_vat += cents_of(c.at("Z_UST"));
      cases_gross += cents_of(c.at("Z_UMS_BRUTTO"));
    }
    for (const auto& p : pay) {
      if (p.at("Z_NR") == nr) payments += cents_of(p.at("Z_ZAHLART_BETRAG"));
    }
    EXPECT_EQ(cents_of(z.at("Z_SE_ZAHLUNGEN")), all);
    EXPECT_EQ(cents_of(z.at("Z_SE_BARZAHLUNGEN")), cash);
    EXPECT_EQ(payments, all);
    EXPECT_EQ(cases_vat, vat);
    EXPECT_EQ(cases_gross, gross);
    EXPECT_EQ(gross, all);
    for (const auto& c : pc) {
      if (c.at("Z_NR") == nr) EXPECT_EQ(cents_of(c.at("ZAHLART_BETRAG_WAEH")), cash);
    }
    EXPECT_EQ(vat, vat_full[std::stoi(nr)] + vat_reduced[std::stoi(nr)]);
  }
  int64_t line_vat = 0;
  for (const auto& l : lv) line_vat += cents_of(l.at("POS_UST"));
  EXPECT_EQ(line_vat, vat_full[1] + vat_full[2] + vat_reduced[1] + vat_reduced[2]);
}

// The signing service started for real on its port with a software device.
class OrlimoClosingTest : public ClosingTest {
 protected:
  void SetUp() override {
    ClosingTest::SetUp();
    std::ofstream(dir_.file("kasse.ini"), std::ios::binary) << "[SYSTEM]\r\nKASSE=1\r\n[TSE]\r\nHOST=127.0.0.1\r\n";
    ctx().settings.CTSHOST = "127.0.0.1";
    ctx().tse.NTSETYP = 2;
  }
  // The journal row of document `number`; its signature without the field's blanks.
  struct Signed {
    size_t rows = 0;
    int64_t transaction = 0, counter = 0, kind = 0, kasse = 0;
    std::string device, start, signature;
  };
  Signed journal_of(int64_t number) {
    Signed out;
    for (const auto& row : rows("KT8000")) {
      if (row[0].as_integer() != number) continue;
      ++out.rows;
      out.device = row[1].as_text().substr(0, row[1].as_text().find_last_not_of(' ') + 1);
      out.transaction = row[2].as_integer();
      out.start = row[3].as_text();
      out.kind = row[5].as_integer();
      out.counter = row[6].as_integer();
      out.signature = row[7].as_text().substr(0, row[7].as_text().find_last_not_of(' ') + 1);
      out.kasse = row[8].as_integer();
    }
    return out;
  }
  // The signature as the slip shows it: after "PRÜFWERT " and the piece lines up to the empty line.
  std::string printed_signature() {
    return testing_support::printed_signature(printed());
  }
  // True when the device's public key verifies `s` over the amounts `values` (the start and finish times
  // to the millisecond come from the device's own journal line).
  bool verifies(const orlimo::testing::Installation& inst, const Signed& s, const std::array<double, 9>& values) {
    std::ifstream in(inst.device_folder() + "/" + tse::kJournalFile);
    std::string line;
    tse::SignedTransaction t;
    while (std::getline(in, line)) {
      if (line.rfind(std::to_string(s.transaction) + "\t", 0) != 0) continue;
      std::vector<std::string> f;
      size_t pos = 0;
      for (;;) {
        const size_t tab = line.find('\t', pos);
        f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
      }
      if (f.size() < 5) continue;
      t.start17 = f[3];
      t.finish17 = f[4];
    }
    if (t.start17.size() != 17) return false;
    t.device_id = s.device;
    t.client_id = "Kasse1";
    t.transaction = s.transaction;
    t.counter = s.counter;
    t.values = values;
    return tse::verify_signature(inst.public_key(), tse::transaction_data(t), s.signature);
  }
};

TEST_F(OrlimoClosingTest, DepositAndPayoutAreSignedAndTheSlipCarriesTheSignature) {
  orlimo::testing::Installation inst;
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready()) << inst.output();
  ctx().tse.LTSE = ISTSE();
  ASSERT_TRUE(ctx().tse.LTSE);
  ctx().reg.NBESTAND = 50;
  struct Case {
    std::vector<std::string> keys;
    double amount;  // signed, as booked and signed
  };
  const std::vector<Case> cases = {
      {{"F2", "100", "ENTER", "Wechselgeld", "ENTER"}, 100.00},
      {{"F4", "20", "ENTER", "Bank", "ENTER"}, -20.00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0]);
    printer_.clear();
    keys(c.keys);
    BESTAND();
    ASSERT_TRUE(wait_cut());
    const int64_t number = rows("KT5000").back()[4].as_integer();
    const Signed s = journal_of(number);
    ASSERT_EQ(s.rows, 1u);
    EXPECT_EQ(s.kind, 1);
    EXPECT_EQ(s.kasse, 1);
    EXPECT_EQ(s.device, inst.device_id());
    const std::string ymd = xbase::date_to_dtos(xbase::Date::today());
    EXPECT_EQ(s.start.substr(0, 10), ymd.substr(0, 4) + "-" + ymd.substr(4, 2) + "-" + ymd.substr(6, 2));
    EXPECT_EQ(printed_signature(), s.signature);
    const std::string tx = std::to_string(s.transaction), counter = std::to_string(s.counter);
    EXPECT_TRUE(has(printed(), "TRANSAKTION" + std::string(9 - tx.size(), ' ') + tx + " SIGNATUR " +
                                   std::string(10 - counter.size(), ' ') + counter));
    EXPECT_TRUE(has(printed(), "SUMME EUR           " + xbase::num_to_text(c.amount, 10, 2)));
    // The amount signed is the amount booked: the payout as a negative cash amount.
    EXPECT_TRUE(verifies(inst, s, {1, 1, 0, 0, 0, 0, c.amount, c.amount, 0}));
    EXPECT_FALSE(verifies(inst, s, {1, 1, 0, 0, 0, 0, -c.amount, -c.amount, 0}));
    EXPECT_NE(inst.service_log().find("SIG Kasse1 DAT " + std::to_string(number) + " OK"), std::string::npos);
  }
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 130);
  inst.stop();
  // The service gone: the movement stays booked, unsigned, and its slip has no signature lines.
  printer_.clear();
  keys({"F2", "5", "ENTER", "Kleingeld", "ENTER"});
  BESTAND();
  ASSERT_TRUE(wait_cut());
  EXPECT_DOUBLE_EQ(ctx().reg.NBESTAND, 135);
  EXPECT_EQ(journal_of(rows("KT5000").back()[4].as_integer()).rows, 0u);
  EXPECT_EQ(printed_signature(), "");
}

// The local signing device: the TSE export of F8 with the device's id and certificate end beside the dates.
TEST_F(ClosingTest, TseExportWritesThePeriodToTheEndOfItsLastDay) {
  const std::string device = dir_.file("DEVICE");
  fs::create_directory(device);
  std::ofstream(dir_.file("kasse.ini"), std::ios::binary)
      << "[SYSTEM]\r\nKASSE=1\r\n[TSE]\r\nDEVICE=" << device
      << "\r\nPUK=123456\r\nADMINPIN=12345\r\nTIMEADMINPIN=54321\r\nSECRETKEY=SECRETKY\r\n";
  ctx().paths.CDIR = dir_.file("PROG");
  fs::create_directory(ctx().paths.CDIR);
  ctx().tse.NTSETYP = 1;
  ui_.answers = {2};
  ctx().tse.LTSE = ISTSE();
  ASSERT_TRUE(ctx().tse.LTSE);
  ctx().reg.NBESTAND = 0;
  ASSERT_TRUE(cash_movement(kDeposit, 10, "Einlage"));
  ASSERT_TRUE(wait_cut());
  const int64_t transaction = rows("KT8000").back()[2].as_integer();
  const tse::TseInformation& info = tse_driver()->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION;

  const std::string today = xbase::date_to_dmy(xbase::Date::today());
  std::string beside12, beside13;
  ui_.on_alert = [&](const std::string& text) {
    if (text != "Kasse TSE Datenexport?") return;
    beside12 = console::con().screen().text(12, 35, 40);
    beside13 = console::con().screen().text(13, 35, 24);
  };
  // "NEIN" exports nothing.
  ui_.answers = {1};
  keys({"F8", today, "ENTER", today, "ENTER"});
  BESTAND();
  EXPECT_FALSE(fs::exists(ctx().paths.CDIR + "/TSE"));
  EXPECT_EQ(beside12.substr(0, 7 + info.CDCID.size()), "IDNR : " + info.CDCID);
  const xbase::Timestamp end = info.CERTIFICATEEXPIRATIONDATE;
  EXPECT_EQ(beside13, "ENDE : " + xbase::date_to_dmy(end.date()) + " " + xbase::time_to_text(end.ms).substr(0, 8));

  ui_.answers = {2};
  keys({"F8", today, "ENTER", today, "ENTER"});
  BESTAND();
  EXPECT_EQ(console::con().keys_waiting(), 0u);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(ctx().paths.CDIR + "/TSE")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);  // the transactions and the public key
  std::sort(files.begin(), files.end());
  const std::string ymd = xbase::date_to_dtos(xbase::Date::today());
  EXPECT_EQ(files[1].filename().string(), "TSE_" + info.CDCID + "_" + ymd + "000000_" + ymd + "235959.TXT");
  // Today's deposit is in the export of the single day.
  EXPECT_NE(testing_support::slurp(files[1]).find("\n" + std::to_string(transaction) + "\t"), std::string::npos);
}

// The period dates take only dates. A text that is no date keeps the cursor in its field with a click
// (looked at while the form waits); the export then runs for the dates the form shows at its question.
TEST_F(ClosingTest, PeriodDatesGoOnOnlyWithTheDatesShown) {
  const xbase::Date today = xbase::Date::today();
  const xbase::Date year_first = xbase::Date::from_ymd(today.year(), 1, 1);
  const xbase::Date year_last = xbase::Date::from_ymd(today.year(), 12, 31);
  const auto day = [](int y, int m, int d) { return xbase::Date::from_ymd(y, m, d); };
  struct Case {
    std::vector<std::string> typed;  // after F7, up to the look
    int row;                         // where the cursor waits then
    size_t clicks;
    std::string first_shown;         // the first field at the look
    std::vector<std::string> then;
    xbase::Date from, to;
  };
  const std::vector<Case> cases = {
      {{"15", "ENTER"}, 12, 1, "15.  .  ", {"1226", "ENTER", "ENTER"}, day(2026, 12, 15), year_last},
      {{"31.02.26", "ENTER"}, 12, 1, "31.02.26", {"ESC"}, year_first, year_last},
      {{"31.12.2026", "ENTER"}, 13, 2, "31.12.20", {"ENTER"}, day(2020, 12, 31), year_last},
      {{"01.03.26", "ENTER", "31.03.26"}, 13, 0, "01.03.26", {"ENTER"}, day(2026, 3, 1), day(2026, 3, 31)},
      {{"01.03.26", "ENTER", "31.04.26", "UP"}, 13, 1, "01.03.26", {"ESC"}, day(2026, 3, 1), year_last},
  };
  struct PutBack {
    CashMenuSeams seams = cash_menu_seams();
    TestUi* ui;
    ~PutBack() {
      cash_menu_seams() = seams;
      ui->on_alert = nullptr;
    }
  } put_back{.ui = &ui_};
  std::vector<std::pair<xbase::Date, xbase::Date>> exported;
  cash_menu_seams().SAVEDSF = [&](xbase::Date from, xbase::Date to) {
    exported.emplace_back(from, to);
    return true;
  };
  std::string shown12, shown13;
  ui_.on_alert = [&](const std::string& text) {
    if (text != "Kasse DSF Datenexport?") return;
    shown12 = console::con().screen().text(12, 21, 8);
    shown13 = console::con().screen().text(13, 21, 8);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed[0]);
    exported.clear();
    headless_->clear_tones();
    console::con().clear_keys();
    ui_.answers = {2};
    bool looked = false;
    const int watch = console::con().add_idle_task([&] {
      auto& screen = console::con().screen();
      if (console::con().keys_waiting() > 0 || screen.text(11, 9, 10) != "[DSFinV-K]") return;
      if (looked) {  // waits again: the form went another way than the case; end it
        console::con().push_key(console::kEsc);
        return;
      }
      looked = true;
      EXPECT_EQ(screen.cursor_row(), c.row);
      EXPECT_EQ(headless_->tones().size(), c.clicks);
      EXPECT_EQ(screen.text(12, 21, 8), c.first_shown);
      EXPECT_TRUE(exported.empty());
      keys(c.then);
    });
    keys({"F7"});
    keys(c.typed);
    BESTAND();
    console::con().remove_idle_task(watch);
    EXPECT_TRUE(looked);
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0].first, c.from);
    EXPECT_EQ(exported[0].second, c.to);
    EXPECT_EQ(shown12, xbase::date_to_dmy(c.from));
    EXPECT_EQ(shown13, xbase::date_to_dmy(c.to));
  }
}

// Client code "0160": the count is repeated until it agrees with the book balance.
TEST_F(ClosingTest, ClientCode0160CountsUntilTheDrawerAgrees) {
  ctx().reg.CIDNR = "0160";
  fixture_day();
  ctx().reg.NBESTAND = 50.00;
  ui_.answers = {1};  // "JA" to the closing
  keys({"F5", "ENTER", "ENTER"});
  // Rows: 500, 200, 100, 50, 20, 10, 5 (notes), 2, 1, 0.50, 0.20, 0.10, 0.05, 0.02, 0.01 (coins).
  // First count 50.10: one 50 note, one 0.10 coin.
  keys({"ENTER", "ENTER", "ENTER", "1", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER",
        "1", "ENTER", "ESC"});
  // Second count, from the first: two 20 notes, a 5 note, two 2-euro, one 0.50 and two 0.20 coins = 49.90.
  keys({"ENTER", "ENTER", "ENTER", "0", "ENTER", "2", "ENTER", "ENTER", "1", "ENTER", "2", "ENTER", "ENTER", "1",
        "ENTER", "2", "ENTER", "0", "ENTER", "ESC"});
  // Third count: the 0.10 coin again, 50.00.
  keys({"ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "ENTER", "1",
        "ENTER", "ESC"});
  BESTAND();
  ASSERT_TRUE(wait_cut());
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Kasse Abschu\xE1?", "Kassendifferenz: 0.10 Eur !",
                                                  "Kassendifferenz: -0.10 Eur !"}));
  EXPECT_EQ(console::con().keys_waiting(), 0u);
  EXPECT_TRUE(has(printed(), "KASSE DIFFERENZ        " + xbase::num_to_text(0, 10, 2)));
  EXPECT_EQ(states()[1001], 1);
}

// Client code "0130": no delivery notes in the closing or the reprint; digit sums of the group codes.
TEST_F(ClosingTest, ClientCode0130LeavesDeliveryNotesOutAndSumsGroupsByLeadingDigit) {
  ctx().reg.CIDNR = "0130";
  fixture_day();
  receipt(1008, 999, 4, {{a_, 1, 3.00, 0}});  // a delivery note for the reprint
  receipt(1009, 999, 2, {{a_, 1, 11.90, 1}});
  const auto today = xbase::Date::today();
  POSUMSATZ(today, today);
  ASSERT_TRUE(wait_cut());
  auto lines = printed();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(all.find("LIEFERUNG"), std::string::npos) << all;
  EXPECT_EQ(states()[1004], 3);
  // Group of a: 53.80 gross; b: 17.70; 998: 1.19 under the digit 9.
  std::map<char, double> sums;
  for (const auto& [code, gross] : std::vector<std::pair<std::string, double>>{
           {group_of(a_), 53.80}, {group_of(b_), 17.70}, {"998", 1.19}}) {
    if (code[0] >= '1' && code[0] <= '9') sums[code[0]] += gross;
  }
  ASSERT_TRUE(sums.count('9'));
  for (const auto& [digit, sum] : sums) {
    EXPECT_TRUE(has(lines, std::string("SUMME WG ") + digit + std::string(13, ' ') + xbase::num_to_text(sum, 10, 2) + " X"))
        << digit << "\n" << all;
  }
  // A closing with only a delivery note in its dates finds nothing with this client code.
  printer_.clear();
  receipt(1010, 999, 3, {{a_, 1, 4.00, 0}});
  POSUMSATZ(today, today);
  EXPECT_TRUE(printed().empty());
  EXPECT_EQ(closing_records().size(), 1u);
  // The reprint leaves the delivery note in state 4 out as well.
  printer_.clear();
  POSWG(today, today);
  ASSERT_TRUE(wait_cut());
  all.clear();
  for (const auto& l : printed()) all += l + "\n";
  EXPECT_NE(all.find("BARZAHLUNG            1     11.90 1"), std::string::npos) << all;
  EXPECT_EQ(all.find("LIEFERUNG"), std::string::npos) << all;
}

// BONTEST on a cash book of register 1 from its first number 100001: a deposit, a cash sale, a card sale
// with a redeemed voucher, a voucher sale, a payout and a cash return, each with the balance the bookings
// wrote; a row of register 2 and an older row below the range beside them.
class BontestTest : public ClosingTest {
 protected:
  struct CashRow {
    int64_t number;
    int64_t kind;
    double amount;
    double balance;
    int64_t kasse = 1;
  };
  void cash_rows(const std::string& table, const std::vector<CashRow>& rows) {
    auto t = table == "KT5000" ? open("KT5000", {"KT5001", "KT5002"}) : open(table);
    for (const CashRow& r : rows) {
      ASSERT_TRUE(t->append().ok());
      t->put("KT01", Value(xbase::Date::today()));
      t->put("KT04", Value(r.number));
      t->put("KT06", Value(r.kind));
      t->put("KT07", Value("ROW " + std::to_string(r.number)));
      t->put("KT08", Value(r.amount));
      t->put("KT11", Value(r.amount));
      t->put("KT12", Value(r.balance));
      t->put("KT13", Value(r.kasse));
      ASSERT_TRUE(t->commit().ok());
    }
    ASSERT_TRUE(t->unlock_all().ok());
  }
  void make_backup() {
    for (const OwnTable& own : own_tables()) {
      if (std::string(own.name) == "KT5000") {
        ASSERT_TRUE(dbf::Table::create(folder_ + "/DATEN/KT9999.DBF", own.fields).ok());
      }
    }
  }
  // Number -> balance of register `kasse`'s rows.
  std::map<int64_t, double> balances(int64_t kasse = 1) {
    std::map<int64_t, double> out;
    for (const auto& row : rows("KT5000")) {
      if (row[13].as_integer() == kasse) out[row[4].as_integer()] = row[12].as_number();
    }
    return out;
  }
  void book() {
    receipt(100002, 999, 0, {});
    receipt(100003, 2, 0, {});
    receipt(100006, 999, 0, {});
    vouchers_[100003] = 5.00;
  }
  const std::vector<CashRow> day_ = {
      {100001, 3, 50.00, 50.00},  {100002, 1, 20.00, 70.00}, {100003, 1, 25.00, 75.00},
      {100004, 5, 30.00, 75.00},  {100005, 4, -15.00, 60.00}, {100006, 2, -4.00, 56.00},
  };
};

TEST_F(BontestTest, ConsistentCashBookStaysByteForByte) {
  book();
  cash_rows("KT5000", {{7, 1, 9.00, 3.00}});
  cash_rows("KT5000", day_);
  cash_rows("KT5000", {{100004, 3, 500.00, 900.00, 2}});
  make_backup();
  dbf::workspace().close_all();
  const auto before = testing_support::slurp(folder_ + "/DATEN/KT5000.DBF");
  EXPECT_TRUE(BONTEST());
  dbf::workspace().close_all();
  EXPECT_TRUE(testing_support::slurp(folder_ + "/DATEN/KT5000.DBF") == before);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "KORREKTUR KASSE 1");
}

TEST_F(BontestTest, BackupRowsFillAndOverwriteThenTheBalanceIsRecomputed) {
  book();
  // 100003 was lost; 100005 holds a wrong amount; the later balances are off.
  std::vector<CashRow> kept;
  for (const CashRow& r : day_) {
    if (r.number == 100003) continue;
    kept.push_back(r);
    if (r.number >= 100005) kept.back().balance = 1.00;
  }
  kept[3].amount = -99.00;  // 100005
  cash_rows("KT5000", kept);
  cash_rows("KT5000", {{100005, 4, -7.00, 11.00, 2}});  // register 2's row of the same number stays
  make_backup();
  cash_rows("KT9999", {day_[2], {100005, 4, -25.00, 0.00}});
  EXPECT_TRUE(BONTEST());
  const std::map<int64_t, double> expected = {{100001, 50.00}, {100002, 70.00}, {100003, 75.00},
                                              {100004, 75.00}, {100005, 50.00}, {100006, 46.00}};
  EXPECT_EQ(balances(), expected);
  EXPECT_EQ(balances(2), (std::map<int64_t, double>{{100005, 11.00}}));
  size_t of_100005 = 0;
  for (const auto& row : rows("KT5000")) {
    if (row[4].as_integer() != 100005 || row[13].as_integer() != 1) continue;
    ++of_100005;
    EXPECT_DOUBLE_EQ(row[11].as_number(), -25.00);
  }
  EXPECT_EQ(of_100005, 1u);
  // The index finds the appended row.
  auto kt5 = open("KT5000", {"KT5001"});
  EXPECT_TRUE(kt5->seek(Value(int64_t{100003}), dbf::SeekMode::kExact).ok() && kt5->found());
}

TEST_F(BontestTest, GapsAreReportedAndNoBalanceChanges) {
  book();
  std::vector<CashRow> kept;
  for (const CashRow& r : day_) {
    if (r.number != 100001 && r.number != 100004 && r.number != 100005) kept.push_back({r.number, r.kind, r.amount, 1.00});
  }
  cash_rows("KT5000", kept);
  make_backup();
  const auto before = balances();
  EXPECT_FALSE(BONTEST());
  EXPECT_EQ(balances(), before);
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"KORREKTUR KASSE 1", "KASSENBUCH 100001 FEHLT|ERROR|",
                                                  "KASSENBUCH 100004 - 100005 FEHLT|ERROR|"}));
}

TEST_F(BontestTest, WithoutTheBackupTableNothingIsDone) {
  book();
  cash_rows("KT5000", {{100001, 3, 50.00, 50.00}, {100002, 3, 5.00, 1.00}});
  const auto before = balances();
  EXPECT_FALSE(BONTEST());
  EXPECT_EQ(balances(), before);
}

}  // namespace
}  // namespace reg
