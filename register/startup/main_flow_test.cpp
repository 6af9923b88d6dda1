// The register's start and end, run headless on temporary installations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "register/booking/booking.h"
#include "register/startup/startup.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/serialize.h"
#include "shared/testing/temp_dir.h"
#include "tools/backoffice_standin.h"
#include "tools/demo_install.h"

namespace reg {
namespace {

namespace fs = std::filesystem;

class MainFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context();
    dbf::workspace().close_all();
    sys::set_upper_case_names(false);
    headless = &console::start_headless();
    shared::install_console_ui();
    // Every screen the run shows while it waits, for the dialogs' texts.
    testing_support::record_screens(&screens);
  }
  void TearDown() override {
    dbf::workspace().close_all();
    sys::set_upper_case_names(false);
  }

  // A back-office installation with the program in QDN/KASSE (data mode 2).
  std::string back_office(const std::string& ini = "") {
    std::string qdn = dir.file("QDN");
    std::string error;
    tools::DemoOptions options;
    options.articles = 20;
    EXPECT_TRUE(tools::write_demo_installation(qdn, options, false, &error)) << error;
    return place_program(qdn + "/KASSE", ini);
  }

  std::string place_program(const std::string& folder, const std::string& ini) {
    fs::create_directories(folder);
    std::string program = folder + "/kasse";
    sys::set_program_path(program);
    // No settings: no file, the defaults.
    if (!ini.empty()) std::ofstream(folder + "/kasse.ini", std::ios::binary) << ini;
    return folder;
  }

  // Keys arrive after a moment in which the screen is looked at.
  void keys(std::initializer_list<int> ks) {
    for (int k : ks) {
      headless->push_pause(0.2);
      headless->push_key(k);
    }
  }

  bool shown(const std::string& text) const { return testing_support::any_shows(screens, text); }

  std::string log(const std::string& folder) { return testing_support::slurp(sys::resolve(folder + "/kasse.log")); }

  testing_support::TempDir dir;
  console::Headless* headless = nullptr;
  std::vector<std::string> screens;
};

TEST_F(MainFlowTest, BackOfficeInstallationStartsCreatesOwnTablesAndEndsOnEscJa) {
  std::string folder = back_office("[SYSTEM]\r\nKASSE=3\r\n");
  // The installation has no signing device: its alert is confirmed, then "Nein" first: the register goes on.
  keys({console::kEnter, console::kEsc, 'N', console::kEsc, 'J'});
  EXPECT_EQ(MAIN(), 0);
  EXPECT_TRUE(shown("ERROR TSE DRIVER!"));
  EXPECT_TRUE(shown("NUMMER       1"));
  EXPECT_TRUE(shown("Kasse beenden?"));
  std::string text = log(folder);
  EXPECT_NE(text.find(" START |TERM|J|         1|         0|0000|2|0|0|2.7.9|TSE-OFFLINE|OFFLINE|\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" ENDE\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder + "/kasse.RUN"));
  // Own tables and indexes in DATEN and INDEX; register rows up to the register number.
  for (const auto& own : own_tables()) {
    EXPECT_TRUE(sys::exists(dir.file("QDN/DATEN/") + own.name + ".DBF")) << own.name;
    for (const auto& ix : own.indexes) EXPECT_TRUE(sys::exists(dir.file("QDN/INDEX/") + ix.name + ".NTX"));
  }
  std::unique_ptr<dbf::Table> kt1000;
  ASSERT_TRUE(dbf::Table::open(sys::resolve(dir.file("QDN/DATEN/KT1000.DBF")), false, kt1000).ok());
  EXPECT_EQ(kt1000->reccount(), 3u);
  for (uint32_t r = 1; r <= 3; ++r) {
    ASSERT_TRUE(kt1000->go_to(r).ok());
    EXPECT_EQ(kt1000->get("KT05").as_text(), "9999999 Barkunde                      ");
    EXPECT_EQ(kt1000->get("KT06").as_text(), "999-Bar             ");
    EXPECT_EQ(kt1000->get("KT04").as_integer(), 0);
    EXPECT_EQ(kt1000->get("KT11").as_text(), "Vielen Dank f\x81r Ihren Einkauf");
  }
}

TEST_F(MainFlowTest, SecondStartWhileTheFirstRunsIsRefused) {
  std::string folder = back_office();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t first = fork();
  if (first == 0) {
    PathState p;
    bool ok = take_run_lock(p);
    char c = ok ? '1' : '0';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  keys({console::kEnter});
  EXPECT_EQ(MAIN(), 1);
  EXPECT_TRUE(shown("Fehler Kasse bereits aktiv!"));
  EXPECT_NE(log(folder).find(" RUN ERROR\r\n"), std::string::npos);
  // The first run is undisturbed: still running, its lock file still there and still held.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
  EXPECT_TRUE(fs::exists(folder + "/kasse.RUN"));
  PathState probe;
  EXPECT_FALSE(take_run_lock(probe));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  // A lock file left behind by the ended run does not block the next start (the alert of the missing
  // signing device confirmed).
  keys({console::kEnter, console::kEsc, 'J'});
  EXPECT_EQ(MAIN(), 0);
  EXPECT_FALSE(fs::exists(folder + "/kasse.RUN"));
}

// The register's files beside it are taken only as its own regular files. A FIFO as the note of a receipt
// not printed (which an open to read would wait on for ever) is named in the error log and the start goes
// on to the sales screen at once.
TEST_F(MainFlowTest, AFifoAsTheNoteOfAReceiptNotPrintedHoldsNothing) {
  const std::string folder = back_office("[SYSTEM]\r\nKASSE=2\r\n");
  const std::string note = folder + "/kasse.p02";
  ASSERT_EQ(::mkfifo(note.c_str(), 0644), 0);
  keys({console::kEnter, console::kEsc, 'J'});  // the alert of the missing signing device, then the end
  EXPECT_EQ(MAIN(), 0);
  EXPECT_TRUE(shown("NUMMER       1"));
  EXPECT_NE(testing_support::slurp(sys::resolve(folder + "/kasse.err")).find(note + " ERROR\r\n"), std::string::npos);
  EXPECT_NE(log(folder).find(" ENDE\r\n"), std::string::npos);
}

// A link as the lock file, leading to a file elsewhere: the file keeps every byte. The link is named in the
// error log and left as it is; the start ends as when the lock file cannot be made.
TEST_F(MainFlowTest, ALinkAsTheLockFileIsNeverEmptiedThrough) {
  const std::string folder = back_office();
  testing_support::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  const std::string bytes(30000, 'v');
  testing_support::spit(victim, bytes);
  const std::string lock = folder + "/kasse.RUN";
  fs::create_symlink(victim, lock);
  keys({console::kEnter});
  EXPECT_EQ(MAIN(), 1);
  EXPECT_TRUE(testing_support::slurp(victim) == bytes) << "the file behind the link changed";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock)));
  EXPECT_TRUE(shown("Fehler Kasse bereits aktiv!"));
  EXPECT_NE(log(folder).find(" RUN ERROR\r\n"), std::string::npos);
  EXPECT_NE(testing_support::slurp(sys::resolve(folder + "/kasse.err")).find(lock + " ERROR\r\n"), std::string::npos);
  // The register's own lock file is emptied at every start, as ever.
  fs::remove(lock);
  testing_support::spit(lock, "left by an earlier run");
  std::optional<uintmax_t> size_while_running;
  console::con().add_idle_task([&] {
    std::error_code ec;
    if (!size_while_running && fs::is_regular_file(fs::symlink_status(lock))) size_while_running = fs::file_size(lock, ec);
  });
  keys({console::kEnter, console::kEsc, 'J'});
  screens.clear();
  EXPECT_EQ(MAIN(), 0);
  EXPECT_TRUE(shown("NUMMER       1"));
  EXPECT_EQ(size_while_running, std::optional<uintmax_t>(0));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(MainFlowTest, NoDataModeEndsWithFehlerProgrammdaten) {
  // A QDN path whose DATEN lacks KS1000.DBF, even though the path also holds XJM with data.
  fs::create_directories(dir.file("XJM/DATEN"));
  std::ofstream(dir.file("XJM/DATEN/KS1000.DBF")) << "";
  std::string folder = place_program(dir.file("XJM/QDN/KASSE"), "");
  keys({console::kEnter});
  EXPECT_EQ(MAIN(), 1);
  EXPECT_TRUE(shown("Fehler Programmdaten!"));
  EXPECT_TRUE(fs::exists(folder + "/kasse.RUN"));  // an early end leaves the lock file
}

// Registers sharing an installation are numbered 1 to 9 (the register fields hold one digit): register 10
// in data mode 2 ends at once with the alert and the error log line, before it stores anything under its
// number.
TEST_F(MainFlowTest, RegisterNumberTenInABackOfficeInstallationEnds) {
  const std::string folder = back_office("[SYSTEM]\r\nKASSE=10\r\n");
  keys({console::kEnter});
  EXPECT_EQ(MAIN(), 1);
  EXPECT_EQ(ctx().paths.NPATH, 2);
  EXPECT_TRUE(shown("Fehler Kassennummer 10!"));
  EXPECT_TRUE(shown("Kassen einer Installation: 1 bis 9"));
  EXPECT_NE(testing_support::slurp(sys::resolve(folder + "/kasse.err")).find("KASSE 10 ERROR NUMMER 1-9"),
            std::string::npos);
  EXPECT_EQ(log(folder).find(" START "), std::string::npos);
  std::unique_ptr<dbf::Table> kt1000;
  if (dbf::Table::open(sys::resolve(dir.file("QDN/DATEN/KT1000.DBF")), false, kt1000).ok()) {
    EXPECT_LT(kt1000->reccount(), 10u);
  }
}

TEST_F(MainFlowTest, ABrokenSettingsFileIsNamedWithItsLineAndNothingStarts) {
  const std::string folder = back_office("[SYSTEM]\r\nKASSE=3\r\n");
  const std::string ini = folder + "/kasse.ini";
  struct Case {
    std::string what;
    std::string text;
    int line;
  };
  const std::vector<Case> cases = {
      {"empty", "", 1},
      {"without a section", "KASSE=3\r\nDEBUG=2\r\n", 1},
      {"garbage in a section", "[SYSTEM]\r\nKASSE=3\r\n\x89PNG\x1A\r\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_context();
    screens.clear();
    testing_support::spit(ini, c.text);
    keys({console::kEnter});
    EXPECT_EQ(MAIN(), 1);
    EXPECT_TRUE(shown("Fehler bei lesen Datei kasse.ini Zeile " + std::to_string(c.line) + " !"));
    EXPECT_EQ(testing_support::slurp(ini), c.text);
    EXPECT_NE(testing_support::slurp(sys::resolve(folder + "/kasse.err")).find(ini + " line " + std::to_string(c.line)),
              std::string::npos);
    EXPECT_FALSE(sys::exists(dir.file("QDN/DATEN/KT1000.DBF")));  // nothing of the run began
    EXPECT_FALSE(fs::exists(folder + "/kasse.RUN"));
  }
}

TEST_F(MainFlowTest, OwnFolderWithoutServerEndsWithFehlerOnlinedaten) {
  std::string folder = place_program(dir.file("k"), "");
  fs::create_directories(folder + "/DAT");
  keys({console::kEnter, console::kEnter});
  EXPECT_EQ(MAIN(), 1);
  EXPECT_TRUE(shown("Achtung Server nicht verf\x81gbar!"));
  EXPECT_TRUE(shown("Fehler Onlinedaten!"));
  ASSERT_GE(screens.size(), 2u);
}

TEST_F(MainFlowTest, OwnFolderWithCustomerTableStartsOffline) {
  std::string folder = place_program(dir.file("k"), "[SYSTEM]\r\nKASSE=2\r\n");
  tools::DemoOptions options;
  options.articles = 10;
  std::string error;
  ASSERT_TRUE(tools::write_demo_installation(dir.file("bo"), options, false, &error)) << error;
  // The register's own folder holds what the server's download brings: tables and indexes together.
  fs::create_directories(folder + "/DAT");
  for (const char* sub : {"bo/DATEN", "bo/INDEX"}) {
    for (const auto& e : fs::directory_iterator(dir.file(sub))) {
      fs::copy_file(e.path(), folder + "/DAT/" + e.path().filename().string());
    }
  }
  keys({console::kEnter, console::kEnter, console::kEsc, 'J', console::kEnter});  // 2nd: no signing device
  EXPECT_EQ(MAIN(), 0);
  EXPECT_TRUE(shown("Achtung Server nicht verf\x81gbar!"));
  EXPECT_TRUE(shown("ZAHLART 999-Bar"));
  std::unique_ptr<dbf::Table> kt1000;
  ASSERT_TRUE(dbf::Table::open(sys::resolve(folder + "/DAT/KT1000.DBF"), false, kt1000).ok());
  EXPECT_EQ(kt1000->reccount(), 2u);  // the early check made row 1, the full check row 2
  std::string text = log(folder);
  EXPECT_NE(text.find("|0000|1|"), std::string::npos) << text;
  EXPECT_NE(text.find(" ENDE\r\n"), std::string::npos);
}

// A register in data mode 1 with a back-office server: the first start fetches its tables, a sale booked
// offline waits in the cash book and the next start uploads it and clears its mark.
TEST_F(MainFlowTest, DataModeOneFetchesItsTablesAndTheNextRunUploadsTheSale) {
  tools::BackofficeStandin server;
  ASSERT_TRUE(server.listening());
  // The server's copy of the tables: the back office's master tables and this register's own tables.
  std::string served = dir.file("served");
  {
    std::string error;
    tools::DemoOptions options;
    options.articles = 10;
    ASSERT_TRUE(tools::write_demo_installation(dir.file("bo"), options, false, &error)) << error;
    fs::create_directories(served);
    for (const char* sub : {"bo/DATEN", "bo/INDEX"}) {
      for (const auto& e : fs::directory_iterator(dir.file(sub))) {
        fs::copy_file(e.path(), served + "/" + e.path().filename().string());
      }
    }
    ctx().paths.CPATH_DA = ctx().paths.CPATH_IN = served;
    shared::table_paths().CPATH_DA = shared::table_paths().CPATH_IN = served;
    ctx().settings.NKASSE = 1;
    ASSERT_TRUE(DBFTEST());
    dbf::workspace().close_all();
    reset_context();
  }
  server.set_tables_folder(served);
  std::string folder = place_program(dir.file("k"), "[SYSTEM]\r\nKASSE=1\r\n[ONLINE]\r\nHOST=" + server.host() + "\r\n");
  fs::create_directories(folder + "/DAT");

  // First start: nothing local yet, the tables come with the download; the alert of the missing signing
  // device, then Esc and "Ja".
  keys({console::kEnter, console::kEsc, 'J'});
  EXPECT_EQ(MAIN(), 0);
  EXPECT_FALSE(shown("Fehler Onlinedaten!"));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].type, "999");
  EXPECT_TRUE(fs::exists(folder + "/DAT/LA1000.DBF"));
  EXPECT_TRUE(fs::exists(folder + "/DAT/KT1000.DBF"));

  // A cash sale booked while the server is away: its cash-book row waits as "OFFLINE".
  ReceiptState& r = ctx().receipt;
  r.NPOSNUM = BONIDNR(false);
  r.CPOSTYP = "999-Bar";
  r.CPOSLAG = "001-Laden";
  r.NPOSKUN = 9999999;
  r.NARTBAR = 999;
  r.APOS.clear();
  PosZeile p;
  p.article = tools::kFirstArticleId + 1;
  p.text = "Schrauben";
  p.quantity = 2;
  p.price_unit = 1;
  p.unit_price = 1.50;
  p.line_total = 3.00;
  p.vat_group = 1;
  r.APOS.push_back(p);
  r.ASUM = {2.52, 0, 2.52, 0.48, 0, 3.00, 3.00, 0, 0};
  const int64_t sold = r.NPOSNUM;
  ASSERT_TRUE(POSBUCH());
  ASSERT_TRUE(BONSAVE(true));
  fs::remove(unprinted_receipt_file());  // printed: the checkout removes its note then
  dbf::workspace().close_all();
  auto cash_mark = [&] {
    std::unique_ptr<dbf::Table> kt5;
    EXPECT_TRUE(dbf::Table::open(sys::resolve(folder + "/DAT/KT5000.DBF"), false, kt5).ok());
    std::string mark = "(none)";
    for (uint32_t rec = 1; kt5 && rec <= kt5->reccount(); ++rec) {
      kt5->go_to(rec);
      if (kt5->get("KT04").as_integer() == sold) mark = kt5->get("KT00").as_text();
    }
    while (!mark.empty() && mark.back() == ' ') mark.pop_back();
    return mark;
  };
  ASSERT_EQ(cash_mark(), "OFFLINE");

  // Next start: the synchronisation run uploads the receipt, and the server's "OK" clears its mark.
  server.clear_requests();
  screens.clear();
  keys({console::kEnter, console::kEsc, 'J'});
  EXPECT_EQ(MAIN(), 0);
  std::vector<tools::BackofficeRequest> requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].type, "998");
  auto payload = shared::deserialize_value(*xbase::base64_decode(requests[0].wert));
  ASSERT_TRUE(payload && payload->is_list());
  EXPECT_EQ((*(*payload->as_list())[0].as_list())[0].as_integer(), sold);
  EXPECT_EQ((*payload->as_list())[3].as_list()->size(), 1u);  // the receipt's one line
  EXPECT_EQ(cash_mark(), "");
  for (const auto& rq : requests) EXPECT_NE(rq.type, "999");  // the tables are today's: no download
  EXPECT_NE(log(folder).find("BON " + std::to_string(sold) + " |OK|"), std::string::npos);
}

TEST_F(MainFlowTest, CloseRequestEndsWithExitAndNoLockFile) {
  std::string folder = back_office();
  keys({console::kEnter});  // the alert of the missing signing device
  EXPECT_EXIT(
      {
        console::con().add_idle_task([] {
          if (!console::con().screen().row_text(1).empty() &&
              console::con().screen().row_text(1).find("NUMMER") != std::string::npos) {
            console::Console::request_close();
          }
        });
        MAIN();
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = log(folder);
  EXPECT_NE(text.find(" EXIT\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(" ENDE"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder + "/kasse.RUN"));
}

}  // namespace
}  // namespace reg
