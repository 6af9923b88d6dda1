// Slip documents at the printer stand-in with scripted status replies, and the address form on a headless
// console.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/receipt/receipt.h"
#include "register/receipt/slip.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace reg {
namespace {

using tools::PrinterEvent;
using Kind = PrinterEvent::Kind;
using xbase::Value;
namespace k = console;

class SlipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.printer = &printer_;
    ui_.longest_sleep = 0.002;
    ui_.otherwise = 1;  // a record-lock question: give up
    ASSERT_TRUE(testing_support::open_demo_register(dir_, {.ui = &ui_, .printer = &printer_}, &folder_, &headless_));
    ReceiptState& r = ctx().receipt;
    r.NPOSNUM = 42;
    r.NPOSKUN = 9999999;
    r.CPOSKUN = "Barverkauf";
    r.CPOSTYP = "001-Bar";
    r.APOS.clear();
    r.ASUM = {16.81, 0, 16.81, 3.19, 0, 20.00, 20.00, 0, 0};
  }
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }
  std::unique_ptr<dbf::Table> kt(const std::string& name, const std::string& index) {
    return testing_support::open_table(folder_ + "/DATEN", folder_ + "/INDEX", name, {index});
  }
  void positions(int n) {
    for (int i = 1; i <= n; ++i) {
      PosZeile p;
      p.article = 1000 + i;
      p.text = "Artikel " + std::to_string(i);
      p.quantity = i == 2 ? -1 : 1;
      p.price_unit = 1;
      p.unit_price = 1.00;
      p.line_total = 1.00;
      p.vat_group = 1;
      ctx().receipt.APOS.push_back(p);
    }
  }
  // The receipt's stored address, each value without trailing blanks; empty when there is none.
  std::vector<std::string> stored_address() {
    auto t = kt("KT4000", "KT4001");
    if (!t->seek(Value(int64_t{42}), dbf::SeekMode::kExact).ok() || !t->found()) return {};
    std::vector<std::string> v;
    for (const char* f : {"KT05", "KT06", "KT07", "KT08", "KT09"}) {
      std::string s = t->get(f).as_text();
      s.erase(s.find_last_not_of(' ') + 1);
      v.push_back(s);
    }
    return v;
  }
  void store_address(std::vector<std::string> v) {
    auto t = kt("KT4000", "KT4001");
    ASSERT_TRUE(t->append().ok());
    t->put("KT04", Value(int64_t{42}));
    const char* f[5] = {"KT05", "KT06", "KT07", "KT08", "KT09"};
    for (int i = 0; i < 5; ++i) t->put(f[i], Value(v[i]));
    ASSERT_TRUE(t->commit().ok());
  }
  void sign() {
    auto t = kt("KT8000", "KT8001");
    ASSERT_TRUE(t->append().ok());
    t->put("KT00", Value(int64_t{42}));
    t->put("KT01", Value("TSE-1"));
    t->put("KT02", Value(int64_t{7}));
    t->put("KT03", Value("2026-12-14T10:00:00"));
    t->put("KT04", Value("2026-12-14T10:00:01"));
    t->put("KT06", Value(int64_t{9}));
    t->put("KT07", Value("SIG"));
    t->put("KT08", Value(int64_t{1}));
    ASSERT_TRUE(t->commit().ok());
  }
  // The printed document: waits for the last form feed (`feeds` of them).
  std::vector<PrinterEvent> document(int feeds) {
    printer_.wait_for(
        [&, seen = 0](const PrinterEvent& e) mutable { return e.kind == Kind::kFormFeed && ++seen == feeds; }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return printer_.events();
  }
  static std::string dump(const std::vector<PrinterEvent>& ev) {
    std::string s;
    for (const auto& e : ev) s += tools::render(e) + "\n";
    return s;
  }
  // The text lines printed on each sheet (split at form feeds).
  static std::vector<std::vector<std::string>> sheets(const std::vector<PrinterEvent>& ev) {
    std::vector<std::vector<std::string>> out(1);
    for (const auto& e : ev) {
      if (e.kind == Kind::kFormFeed) out.emplace_back();
      if (e.kind == Kind::kText) out.back().push_back(e.text);
    }
    out.pop_back();
    return out;
  }
  static int positions_on(const std::vector<std::string>& sheet) {
    return static_cast<int>(std::count_if(sheet.begin(), sheet.end(),
                                          [](const std::string& s) { return s.find("Artikel ") != std::string::npos && s.find("Menge") == std::string::npos; }));
  }

  console::Headless* headless_ = nullptr;
  testing_support::ScriptedUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
  tools::PrinterStandin printer_;
};

// Twenty positions over two sheets: sheet present, next sheet; the stored address heads the first sheet.
// Unsigned the first sheet holds 17 positions, signed (TSE block) 11.
TEST_F(SlipTest, InvoiceOverTwoSheetsSignedAndUnsigned) {
  for (bool signed_receipt : {false, true}) {
    SCOPED_TRACE(signed_receipt ? "signed" : "unsigned");
    printer_.clear();
    ui_.alerts.clear();
    ctx().receipt.APOS.clear();
    positions(20);
    if (signed_receipt) {
      sign();
    } else {
      store_address({"Meier GmbH", "Einkauf", "Hauptstr. 1", "12345", "Berlin"});
    }
    printer_.set_status(1, 0x16);                       // online
    printer_.script_status(5, {0x20, 0x00, 0x00, 0x52, 0x52});  // not ready, ready twice, next sheet twice
    headless_->push_key(k::kEsc);                       // the address form is left as it stands
    headless_->push_text("4711\r");                     // typed while the slip prints: kept for later
    ASSERT_TRUE(EXTRECHNUNG(true));
    auto ev = document(2);
    std::string all = dump(ev);
    EXPECT_TRUE(ui_.alerts.empty()) << all;
    std::string kept;
    for (int key; (key = console::con().inkey()) != 0;) kept += static_cast<char>(key);
    EXPECT_EQ(kept, "4711\r");
    auto sh = sheets(ev);
    ASSERT_EQ(sh.size(), 2u) << all;
    EXPECT_EQ(positions_on(sh[0]), signed_receipt ? 11 : 17) << all;
    EXPECT_EQ(positions_on(sh[1]), signed_receipt ? 9 : 3) << all;
    EXPECT_EQ(sh[0][0].rfind("     Meier GmbH   ", 0), 0u) << all;
    EXPECT_EQ(sh[0][4], "     12345 Berlin") << all;
    EXPECT_EQ(sh[0][7], "     Rechnung                                Kd-Nr.: 9999999") << all;
    EXPECT_EQ(sh[0][8].rfind("     Bon-Nr.:     42", 0), 0u) << all;
    EXPECT_NE(sh[0][8].find(" Seite 1"), std::string::npos) << all;
    EXPECT_NE(sh[1][1].find(" Seite 2"), std::string::npos) << all;
    // A return prints its price and total with its sign.
    EXPECT_NE(std::find(sh[0].begin(), sh[0].end(),
                        "        -1 Artikel 2  1      -1.00     -1.00"),
              sh[0].end()) << all;
    // The closing block ends the last sheet, after the fill lines.
    EXPECT_EQ(sh[1].back(), "    Zahlart: Bar") << all;
    EXPECT_NE(std::find(sh[1].begin(), sh[1].end(), "    " "     16.81" "       0.00" "     3.19" "     0.00" "      16.81" "      20.00"),
              sh[1].end()) << all;
    bool signed_lines = all.find("           ") != std::string::npos && all.find("SIG") != std::string::npos;
    EXPECT_EQ(signed_lines, signed_receipt) << all;
  }
}

// Failing polls: offline after its ten polls; Esc while waiting for the next sheet (the rest printed
// without page heads); a delivery note with its collector.
TEST_F(SlipTest, OfflineAndEscWhileWaiting) {
  positions(20);
  printer_.set_status(1, 0x12);  // never online
  headless_->push_key(k::kEsc);
  ASSERT_TRUE(EXTRECHNUNG(true));
  auto ev = document(1);
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Drucker Offline!"});
  for (const auto& e : ev) EXPECT_NE(e.kind, Kind::kText) << dump(ev);
  int requests = 0;
  for (const auto& e : ev) requests += e.kind == Kind::kStatusRequest && e.value == 1;
  EXPECT_EQ(requests, 1);

  printer_.clear();
  ui_.alerts.clear();
  printer_.set_status(1, 0x16);
  printer_.script_status(5, {0x00, 0x00});
  printer_.set_status(5, 0x00);  // the next sheet never reports
  ctx().receipt.CPOSPER = "Hans Abholer";
  headless_->push_key(k::kEsc);  // the form
  headless_->push_pause(2.65);   // the first sheet's polls
  headless_->push_key(k::kEsc);  // while waiting for the next sheet
  ASSERT_TRUE(EXTRECHNUNG(false));
  ev = document(2);
  std::string all = dump(ev);
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Fehler Papier A5!"}) << all;
  auto sh = sheets(ev);
  ASSERT_EQ(sh.size(), 2u) << all;
  EXPECT_EQ(positions_on(sh[1]), 3) << all;
  EXPECT_EQ(sh[1][0].find("Seite"), std::string::npos) << all;
  EXPECT_NE(std::find(sh[1].begin(), sh[1].end(), "    Ware erhalten:                    Abholer: Hans Abholer"),
            sh[1].end()) << all;
  int slip_requests = 0;
  for (const auto& e : ev) slip_requests += e.kind == Kind::kStatusRequest && e.value == 5;
  EXPECT_LT(slip_requests, 2 + 30) << all;
}

// The address form writes a new row, changes it under its lock, refuses a change while another holds the
// lock, and deletes it when every field is cleared.
TEST_F(SlipTest, AddressFormWritesChangesAndDeletes) {
  auto row = [&] { return stored_address(); };
  auto enter = [&](std::vector<std::string> fields) {
    for (const auto& f : fields) {
      if (!f.empty()) headless_->push_text(f);
      headless_->push_key(k::kEnter);
    }
  };
  // Every field emptied: a blank typed first empties a text field; the postcode takes no blank, Del empties it.
  auto clear_all = [&] {
    enter({" ", " ", " "});
    headless_->push_keys({k::kDel, k::kDel, k::kDel, k::kDel, k::kDel, k::kEnter});
    enter({" "});
  };
  enter({"Hans Meier", "", "Weg 1", "12345", "Berlin"});
  auto v = SLIPKUNDE();
  EXPECT_EQ(v[0], "Hans Meier" + std::string(20, ' '));
  EXPECT_EQ(row(), (std::vector<std::string>{"Hans Meier", "", "Weg 1", "12345", "Berlin"}));

  headless_->push_text("Anna Meier");
  headless_->push_key(k::kEnter);
  headless_->push_key(k::kEsc);
  SLIPKUNDE();
  EXPECT_EQ(row(), (std::vector<std::string>{"Anna Meier", "", "Weg 1", "12345", "Berlin"}));

  {
    auto other = kt("KT4000", "KT4001");
    ASSERT_TRUE(other->seek(Value(int64_t{42}), dbf::SeekMode::kExact).ok() && other->found());
    ASSERT_TRUE(other->lock_record());
    headless_->push_text("Otto");
    headless_->push_key(k::kEnter);
    headless_->push_key(k::kEsc);
    v = SLIPKUNDE();
    EXPECT_EQ(v[0].substr(0, 4), "Otto");  // still returned
    EXPECT_EQ(row()[0], "Anna Meier");
    clear_all();
    SLIPKUNDE();
    EXPECT_EQ(row()[0], "Anna Meier");  // not deleted without the lock
  }
  clear_all();
  SLIPKUNDE();
  EXPECT_TRUE(row().empty());
  EXPECT_TRUE(headless_->script_empty());
}

// Up and Down move between the address fields keeping what was typed; Esc ends the form, the field being
// edited keeping its value from before that edit.
TEST_F(SlipTest, AddressFormIsCorrectedWithUpAndEscKeepsTheFieldFromBefore) {
  auto row = [&] { return stored_address(); };
  struct Case {
    std::vector<std::string> keys;  // "UP", "DOWN", "ENTER", "ESC", or text
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {{"Hans Meer", "ENTER", "ENTER", "Weg 1", "UP", "UP", "Hans Meier", "DOWN", "DOWN", "ENTER", "12345", "ENTER",
        "Berlin", "ENTER"},
       {"Hans Meier", "", "Weg 1", "12345", "Berlin"}},
      {{"Otto", "ENTER", "Zusatz", "ESC"}, {"Otto", "", "Weg 1", "12345", "Berlin"}},
      {{"Paul", "ENTER", "UP", "Peter", "ESC"}, {"Paul", "", "Weg 1", "12345", "Berlin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0]);
    for (const std::string& key : c.keys) {
      if (key == "UP") {
        headless_->push_key(k::kUp);
      } else if (key == "DOWN") {
        headless_->push_key(k::kDown);
      } else if (key == "ENTER") {
        headless_->push_key(k::kEnter);
      } else if (key == "ESC") {
        headless_->push_key(k::kEsc);
      } else {
        headless_->push_text(key);
      }
    }
    SLIPKUNDE();
    EXPECT_TRUE(headless_->script_empty());
    EXPECT_EQ(row(), c.stored);
  }
}

// The postcode takes digits only: letters typed among them are refused with a click as they are typed, and
// the form shows what is stored.
TEST_F(SlipTest, PostcodeTakesOnlyDigitsAndShowsWhatIsStored) {
  headless_->push_text("Hans Meier");
  headless_->push_keys({k::kEnter, k::kEnter, k::kEnter});
  headless_->push_text("4a0b1");
  headless_->push_key(k::kEnter);
  std::string shown;
  console::con().add_idle_task([&] {
    if (!shown.empty() || !headless_->script_empty()) return;
    shown = console::con().screen().text(14, 31, 5);
    headless_->push_text("Berlin");
    headless_->push_key(k::kEnter);
  });
  headless_->clear_tones();
  const auto v = SLIPKUNDE();
  EXPECT_EQ(shown, "401  ");
  EXPECT_EQ(v[3], "401  ");
  const auto stored = stored_address();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[3], "401");  // KT4000.KT08
  EXPECT_EQ(stored[4], "Berlin");
  EXPECT_EQ(headless_->tones().size(), 2u);
  EXPECT_TRUE(headless_->script_empty());
}

}  // namespace
}  // namespace reg
