// The register record, the own tables and the cash on hand, on small fixtures.
#include "register/state/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/state/closing_layout.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/testing/temp_dir.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using xbase::Value;

class RegisterDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context();
    dbf::workspace().close_all();
    headless = &console::start_headless();
    shared::install_console_ui();
    data = dir.file("DATEN");
    fs::create_directories(data);
    sys::set_program_path(dir.file("kasse"));
    shared::table_paths().CPATH_DA = data;
    shared::table_paths().CPATH_IN = data;
    ASSERT_TRUE(dbf::Table::create(data + "/KS1000.DBF", {{"KS04", 'N', 7, 0}}).ok());
  }
  void TearDown() override { dbf::workspace().close_all(); }

  std::unique_ptr<dbf::Table> open(const std::string& name) {
    std::unique_ptr<dbf::Table> t;
    EXPECT_TRUE(dbf::Table::open(data + "/" + name + ".DBF", false, t).ok()) << name;
    return t;
  }

  void payment_types(std::initializer_list<std::pair<int, const char*>> rows) {
    ASSERT_TRUE(dbf::Table::create(data + "/ZA1000.DBF", {{"ZA04", 'N', 3, 0}, {"ZA05", 'C', 30, 0}}).ok());
    auto t = open("ZA1000");
    for (auto [n, name] : rows) {
      ASSERT_TRUE(t->append().ok());
      t->put("ZA04", Value(n));
      t->put("ZA05", Value(name));
      ASSERT_TRUE(t->commit().ok());
    }
  }

  // A cash-book row: receipt number, register number, cash on hand after it.
  void cash_row(dbf::Table& t, int number, int reg, double cash, const char* mark = "") {
    ASSERT_TRUE(t.append().ok());
    t.put("KT00", Value(mark));
    t.put("KT04", Value(number));
    t.put("KT13", Value(reg));
    t.put("KT12", Value(cash));
    ASSERT_TRUE(t.commit().ok());
  }

  void set_counter(int64_t last) {
    auto t = open("KT1000");
    ASSERT_TRUE(t->go_to(static_cast<uint32_t>(ctx().settings.NKASSE)).ok());
    ASSERT_TRUE(t->lock_record());
    t->put("KT04", Value(last));
    ASSERT_TRUE(t->commit().ok());
  }

  testing_support::TempDir dir;
  std::string data;
  console::Headless* headless = nullptr;
};

TEST_F(RegisterDataTest, NoCustomerTableChangesNothing) {
  fs::remove(data + "/KS1000.DBF");
  EXPECT_FALSE(DBFTEST());
  EXPECT_FALSE(fs::exists(data + "/KT1000.DBF"));
}

TEST_F(RegisterDataTest, FirstStartCreatesTablesWithTheirKeysAndRowsUpToTheRegister) {
  ctx().settings.NKASSE = 3;
  ASSERT_TRUE(DBFTEST());
  for (const auto& own : own_tables()) {
    auto t = open(own.name);
    ASSERT_EQ(t->field_count(), static_cast<int>(own.fields.size())) << own.name;
    for (int i = 0; i < t->field_count(); ++i) {
      EXPECT_EQ(t->field(i).name, own.fields[i].name);
      EXPECT_EQ(t->field(i).type, own.fields[i].type);
      EXPECT_EQ(t->field(i).length, own.fields[i].length) << own.name << " " << own.fields[i].name;
      EXPECT_EQ(t->field(i).decimals, own.fields[i].decimals);
    }
    for (const auto& ix : own.indexes) {
      ASSERT_TRUE(t->add_index(data + "/" + ix.name + ".NTX").ok()) << ix.name;
      EXPECT_EQ(t->index(t->index_count()).spec().key_text, ix.key);
      EXPECT_EQ(t->index(t->index_count()).spec().for_text, ix.condition);
    }
  }
  EXPECT_EQ(open("KT1000")->reccount(), 3u);
  // A second run adds nothing and rebuilds nothing.
  auto before = fs::last_write_time(data + "/KT2001.NTX");
  ASSERT_TRUE(DBFTEST());
  EXPECT_EQ(open("KT1000")->reccount(), 3u);
  EXPECT_EQ(fs::last_write_time(data + "/KT2001.NTX"), before);
}

// The closing records: a register with its own folder makes the table when missing (already in the early
// check) and keeps one that exists; inside a back-office installation the table is the back office's.
TEST_F(RegisterDataTest, InItsOwnFolderTheRegisterMakesTheClosingTableWhenMissing) {
  ctx().paths.NPATH = 2;
  ASSERT_TRUE(DBFTEST());
  EXPECT_FALSE(fs::exists(data + "/KT7000.DBF"));
  ctx().paths.NPATH = 1;
  ASSERT_TRUE(DBFTEST(false));
  {
    auto t = open("KT7000");
    const auto& fields = closing_record_fields();
    ASSERT_EQ(t->field_count(), static_cast<int>(fields.size()));
    for (int i = 0; i < t->field_count(); ++i) {
      EXPECT_EQ(t->field(i).name, fields[i].name);
      EXPECT_EQ(t->field(i).type, fields[i].type);
      EXPECT_EQ(t->field(i).length, fields[i].length);
      EXPECT_EQ(t->field(i).decimals, fields[i].decimals);
    }
    ASSERT_TRUE(t->append().ok());
    t->put("KT00", Value("QW00000001"));
    ASSERT_TRUE(t->commit().ok());
  }
  ASSERT_TRUE(DBFTEST());
  EXPECT_EQ(open("KT7000")->reccount(), 1u);
}

TEST_F(RegisterDataTest, AMissingIndexIsBuiltFromTheRowsItCovers) {
  ASSERT_TRUE(DBFTEST());
  {
    auto t = open("KT5000");
    cash_row(*t, 1, 1, 10, "OFFLINE");
    cash_row(*t, 2, 1, 20, "");
    cash_row(*t, 3, 1, 30, "UPDATE");
  }
  fs::remove(data + "/KT5002.NTX");
  ASSERT_TRUE(DBFTEST());
  auto t = open("KT5000");
  ASSERT_TRUE(t->add_index(data + "/KT5002.NTX").ok());
  ASSERT_TRUE(t->set_order(1).ok());
  std::vector<int64_t> seen;
  for (t->go_top(); !t->eof(); t->skip(1)) seen.push_back(t->get("KT04").as_integer());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3}));  // "OFFLINE" < "UPDATE"; the empty mark is left out
  EXPECT_TRUE(t->check_index(1).ok());
}

TEST_F(RegisterDataTest, CashOnHandComesFromTheCashBook) {
  struct Case {
    int64_t reg;
    int64_t last_receipt;
    std::vector<std::tuple<int, int, double>> rows;  // number, register, cash
    double expected;
    int npath = 0;  // 2: registers sharing the installation; 0 the context's default
  } cases[] = {
      {2, 100, {{99, 2, 5}, {101, 1, 77}}, 0},       // the row found belongs to register 1
      {1, 57, {{50, 1, 4}, {55, 2, 12.5}}, 12.5},     // register 1 takes the row whatever its register
      {1, 0, {}, 0},                                  // empty cash book
      {2, 10, {{9, 2, 8.25}, {12, 2, 99}}, 8.25},    // highest number at or below the next receipt (11)
      // Sharing the installation, each register starts from its own last row, whatever the other's
      // numbers.
      {2, 100, {{99, 2, 5}, {101, 1, 77}}, 5, 2},
      {1, 5, {{5, 1, 30}, {6, 2, 10}}, 30, 2},
      {2, 3, {{3, 1, 7}, {3, 2, 15}, {4, 1, 30}}, 15, 2},
      {1, 57, {{50, 1, 4}, {55, 2, 12.5}}, 4, 2},
      {1, 5, {{4, 0, 3}, {6, 2, 10}}, 3, 2},          // register 1 takes a row without a register number
      {2, 5, {{4, 0, 3}, {6, 1, 10}}, 0, 2},
  };
  const int default_npath = ctx().paths.NPATH;
  for (const auto& c : cases) {
    ctx().paths.NPATH = c.npath ? c.npath : default_npath;
    dbf::workspace().close_all();
    for (const auto& own : own_tables()) {
      fs::remove(data + "/" + own.name + ".DBF");
      fs::remove(data + "/" + own.name + ".DBT");
      for (const auto& ix : own.indexes) fs::remove(data + "/" + ix.name + ".NTX");
    }
    ctx().settings.NKASSE = c.reg;
    ctx().reg.NBESTAND = -1;
    ASSERT_TRUE(DBFTEST(false));
    EXPECT_EQ(ctx().reg.NBESTAND, -1);  // the early check leaves it alone
    set_counter(c.last_receipt);
    {
      auto t = open("KT5000");
      ASSERT_TRUE(t->add_index(data + "/KT5001.NTX").ok());
      ASSERT_TRUE(t->add_index(data + "/KT5002.NTX").ok());
      for (auto [n, r, cash] : c.rows) cash_row(*t, n, r, cash);
    }
    ASSERT_TRUE(DBFTEST());
    EXPECT_EQ(ctx().reg.NBESTAND, c.expected) << "register " << c.reg << " last " << c.last_receipt;
  }
}

// Registers sharing an installation are numbered 1 to 9; whose tables cannot tell their lines or addresses
// apart are told at start when their counters run in the same range.
TEST_F(RegisterDataTest, SharedRegistersNumberAndCounterRanges) {
  testing_support::ScriptedUi ui;
  shared::set_ui(&ui);
  auto err_log = [] { return testing_support::slurp(shared::log_file(".err")); };
  struct NumberCase {
    int npath;
    int64_t kasse;
    bool ok;
  } numbers[] = {{2, 1, true}, {2, 9, true}, {2, 10, false}, {2, 0, false}, {1, 12, true}};
  for (const auto& c : numbers) {
    ctx().paths.NPATH = c.npath;
    ctx().settings.NKASSE = c.kasse;
    ui.alerts.clear();
    EXPECT_EQ(shared_register_number_ok(), c.ok) << c.kasse;
    EXPECT_EQ(ui.alerts, c.ok ? std::vector<std::string>{}
                              : std::vector<std::string>{"Fehler Kassennummer " + std::to_string(c.kasse) +
                                                         "!|Kassen einer Installation: 1 bis 9"});
  }
  EXPECT_NE(err_log().find("KASSE 10 ERROR NUMMER 1-9"), std::string::npos);

  ctx().paths.NPATH = 2;
  ctx().settings.NKASSE = 2;
  ASSERT_TRUE(DBFTEST());
  ctx().settings.NKASSE = 1;
  set_counter(50);
  ui.alerts.clear();
  EXPECT_TRUE(check_shared_counters());  // the tables the register made carry the register
  // Tables made before, without the register field.
  struct TableCase {
    const char* lacking;
    int64_t other_counter;
    bool warned;
  } tables[] = {{"KT3000", 10, true}, {"KT4000", 10, true}, {"KT3000", 2000010, false}, {"KT4000", 0, false}};
  for (const auto& c : tables) {
    SCOPED_TRACE(std::string(c.lacking) + " " + std::to_string(c.other_counter));
    dbf::workspace().close_all();
    for (const auto& own : own_tables()) {
      if (std::string(own.name) != "KT3000" && std::string(own.name) != "KT4000") continue;
      fs::remove(data + "/" + own.name + ".DBF");
      fs::remove(data + "/" + own.name + ".DBT");
      auto fields = own.fields;
      if (std::string(own.name) == c.lacking) fields.pop_back();
      ASSERT_TRUE(dbf::Table::create(data + "/" + own.name + ".DBF", fields).ok());
    }
    ctx().settings.NKASSE = 2;
    set_counter(c.other_counter);
    ctx().settings.NKASSE = 1;
    ui.alerts.clear();
    EXPECT_EQ(check_shared_counters(), !c.warned);
    ASSERT_EQ(ui.alerts.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(ui.alerts[0], "Achtung Bonnummern wie Kasse 2!|" + std::string(c.lacking) +
                                  " ohne Kassennummer:|KT04 in KT1000 je Kasse eigene Million");
      EXPECT_NE(err_log().find("KASSE 1 BONNUMMERN WIE KASSE 2 " + std::string(c.lacking) + " OHNE KASSENNUMMER"),
                std::string::npos);
    }
  }
  shared::set_ui(nullptr);
}

TEST_F(RegisterDataTest, ReceiptNumbersAreConsecutiveUnderTheLock) {
  ASSERT_TRUE(DBFTEST());
  EXPECT_EQ(BONIDNR(false), 1);
  EXPECT_EQ(open("KT1000")->get("KT04").as_integer(), 0);
  EXPECT_EQ(BONIDNR(true), 1);
  EXPECT_EQ(BONIDNR(true), 2);
  EXPECT_EQ(BONIDNR(false), 3);
  auto t = open("KT1000");
  t->go_to(1);
  EXPECT_EQ(t->get("KT04").as_integer(), 2);
  // Held by another station: the cashier gives up at the first wait, and the counter stays.
  ASSERT_TRUE(t->lock_record());
  headless->push_key(console::kEnter);  // a key during the wait breaks it off
  headless->push_key(console::kEnter);  // and confirms the notice
  EXPECT_EQ(BONIDNR(true), 0);
  t.reset();
  EXPECT_EQ(BONIDNR(false), 3);
}

TEST_F(RegisterDataTest, DefaultsLoadAndStore) {
  payment_types({{1, "Bar"}, {5, "  PayPal "}, {6, "paypal plus"}, {7, "KREDITKARTE"}});
  ASSERT_TRUE(DBFTEST());
  auto& r = ctx().receipt;
  EXPECT_TRUE(DBFDATA(false));
  EXPECT_EQ(r.NPOSKUN, 9999999);
  EXPECT_EQ(r.NBARKUN, 9999999);
  EXPECT_EQ(r.CPOSKUN, "Barkunde" + std::string(22, ' '));
  EXPECT_EQ(r.CPOSTYP, "999-Bar" + std::string(13, ' '));
  EXPECT_EQ(r.NARTBAR, 0);
  EXPECT_EQ(r.NPOSNUM, 1);
  EXPECT_EQ(r.NARTPAL, 5);
  EXPECT_EQ(r.NARTMAX, 7);
  EXPECT_EQ(BARIDNR(), 999);

  r.NPOSKUN = 4711;
  r.CPOSKUN = "Meier GmbH" + std::string(20, ' ');
  r.CPOSTYP = "002-EC-Karte        ";
  EXPECT_TRUE(DBFDATA(true));
  EXPECT_EQ(r.NARTBAR, 2);
  EXPECT_EQ(r.NBARKUN, 4711);
  auto t = open("KT1000");
  t->go_to(1);
  EXPECT_EQ(t->get("KT05").as_text(), "   4711-Meier GmbH" + std::string(20, ' '));
  EXPECT_EQ(t->get("KT09").as_integer(), 2);
  t.reset();
  reset_context();
  EXPECT_TRUE(DBFDATA(false));
  EXPECT_EQ(ctx().receipt.NPOSKUN, 4711);
  EXPECT_EQ(ctx().receipt.CPOSKUN, "Meier GmbH" + std::string(20, ' '));
  EXPECT_EQ(BARIDNR(), 2);
}

TEST_F(RegisterDataTest, MissingTablesLeaveTheDefaults) {
  // No ZA1000: nothing is loaded, the result is true, and the failure is shown.
  ASSERT_TRUE(DBFTEST());
  headless->push_key(console::kEnter);
  ctx().receipt.NPOSNUM = 42;
  EXPECT_TRUE(DBFDATA(false));
  EXPECT_EQ(ctx().receipt.NPOSNUM, 42);
}

TEST_F(RegisterDataTest, FooterEditorLeftWithEscWritesTheTextBack) {
  ASSERT_TRUE(DBFTEST());
  ctx().receipt.CPOSINF = "Danke";
  headless->push_text("xyz");
  headless->push_key(console::kEsc);
  DBFINFO();
  EXPECT_EQ(ctx().receipt.CPOSINF, "Danke");
  auto t = open("KT1000");
  t->go_to(1);
  EXPECT_EQ(t->get("KT11").as_text(), "Danke");
  t.reset();
  headless->push_key(console::kEnd);
  headless->push_text("!");
  headless->push_key(console::kCtrlW);
  DBFINFO();
  EXPECT_EQ(ctx().receipt.CPOSINF, "Danke!");
}

// A footer saved into a register table whose memo file's header is damaged (its next free block far beyond
// the end of the file): nothing is written, and the cashier and the error log learn which file is damaged.
TEST_F(RegisterDataTest, FooterSavedIntoADamagedMemoFileNamesTheFile) {
  ASSERT_TRUE(DBFTEST());
  const std::string dbt = data + "/KT1000.DBT";
  std::string header = testing_support::slurp(dbt);
  ASSERT_LT(header.size(), 2u * 512);
  const uint32_t next = 2147483632u;
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(next >> (8 * i));
  testing_support::spit(dbt, header);
  const auto before = testing_support::files_below(data);

  testing_support::ScriptedUi ui;
  shared::set_ui(&ui);
  ctx().receipt.CPOSINF = "Danke";
  headless->push_text("!");
  headless->push_key(console::kCtrlW);
  DBFINFO();
  shared::set_ui(nullptr);

  EXPECT_EQ(testing_support::changed_files(before, testing_support::files_below(data)), std::vector<std::string>{});
  EXPECT_EQ(ui.alerts, std::vector<std::string>{"Fehler bei \x94" "ffnen Datei KT1000 !"});
  const std::string log = testing_support::slurp(shared::log_file(".err"));
  EXPECT_NE(log.find("FILE KT1000\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(dbt + ": memo file header is damaged"), std::string::npos) << log;
}

TEST_F(RegisterDataTest, ClientCodeAndRegisterId) {
  std::vector<std::pair<std::string, std::string>> table = {{"NORD", "0051"}, {"M\x9aLLER", "0082"}};
  EXPECT_EQ(client_code_for("Laden Nord GmbH", table), "0051");
  EXPECT_EQ(client_code_for("m\x81ller & Sohn", table), "0082");
  EXPECT_EQ(client_code_for("S\x81" "d", table), "0000");
  headless->push_key(console::kEnter);  // the open failure of the missing company table
  EXPECT_EQ(DATSERIAL(), "0000");
  ctx().reg.CIDNR = "0000";
  EXPECT_EQ(KASSENNR(7), "QW00000007");
  ctx().reg.CIDNR = "0051";
  ctx().settings.NKASSE = 2;
  EXPECT_EQ(KASSENID(), "QW00510002");
}

}  // namespace
}  // namespace reg
