/*
 * Tests the start-up helpers against a temp folder: program paths, the run lock across two
 * processes, data-mode decisions over a table of folder layouts, settings defaults, customer cards
 * and the start line. StartupTest places a program at kasse/kasse, gives it to
 * sys::set_program_path and sets ctx().paths from it. Side files such as kasse.RUN then resolve
 * beside it. write_ini writes kasse/kasse.ini there, which the settings tests then read.
 */
#include "register/state/setup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/system/paths.h"
#include "shared/testing/temp_dir.h"

namespace reg {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, then an empty file.
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "";
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_context();
    program = dir.file("kasse/kasse");
    fs::create_directories(dir.file("kasse"));
    sys::set_program_path(program);
    // Fills ctx().paths, so take_run_lock(ctx().paths) records its handle in the shared context.
    set_program_paths(ctx().paths, program);
  }
  void write_ini(const std::string& text) { std::ofstream(dir.file("kasse/kasse.ini"), std::ios::binary) << text; }
  testing_support::TempDir dir;
  std::string program;
};

TEST_F(StartupTest, ProgramPaths) {
  PathState p;
  // The whole path is lower-cased and only the text after the last dot of the name is dropped.
  set_program_paths(p, "/Opt/Kasse/KASSE.exe");
  EXPECT_EQ(p.CDIR, "/opt/kasse/");
  EXPECT_EQ(p.CAPP, "/opt/kasse/kasse");
}

TEST_F(StartupTest, RunLockBlocksASecondRunOnlyWhileHeld) {
  ASSERT_TRUE(take_run_lock(ctx().paths));
  EXPECT_TRUE(fs::exists(dir.file("kasse/kasse.RUN")));
  // A second process finds the lock held.
  pid_t pid = fork();
  if (pid == 0) {
    PathState other;
    _exit(take_run_lock(other) ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The first run is undisturbed and releases in order.
  release_run_lock(ctx().paths);
  EXPECT_FALSE(fs::exists(dir.file("kasse/kasse.RUN")));
  // A file left behind by a crashed run does not block.
  touch(dir.file("kasse/kasse.RUN"));
  PathState again;
  EXPECT_TRUE(take_run_lock(again));
  release_run_lock(again);
}

// Cases share one temp folder but use distinct prefixes, so files from one case do not reach
// another. Case b expects KT1000.DBF to be found in a lower-case dat folder. Case d expects the
// marker to be found in a lower-case qdn path. That path is rebuilt with the upper-case marker,
// which is why paths are compared after sys::resolve.
TEST_F(StartupTest, DataModeDecisions) {
  struct Case {
    std::string program;             // below the temp folder
    std::vector<std::string> files;  // files to create below the temp folder
    std::vector<std::string> dirs;
    int mode;
    std::string cpath_da;  // below the temp folder
    std::string cpath_in;
  } cases[] = {
      {"a/kasse", {}, {"a/DAT"}, 1, "a/DAT", "a/DAT"},
      {"b/kasse", {"b/dat/KT1000.DBF"}, {}, 1, "b/DAT", "b/DAT"},
      {"c/QDN/kasse/kasse", {"c/QDN/DATEN/KS1000.DBF"}, {"c/QDN/INDEX"}, 2, "c/QDN/DATEN", "c/QDN/INDEX"},
      {"d/qdn/k/kasse", {"d/qdn/daten/ks1000.dbf"}, {}, 2, "d/qdn/DATEN", "d/qdn/INDEX"},
      // QDN decides first: without KS1000.DBF there, XJM is not tried.
      {"e/XJM/QDN/k/kasse", {"e/XJM/DATEN/KS1000.DBF"}, {}, 0, "", ""},
      {"f/XJM/k/kasse", {"f/XJM/DATEN/KS1000.DBF"}, {}, 2, "f/XJM/DATEN", "f/XJM/INDEX"},
      {"g/kasse", {}, {}, 0, "", ""},
  };
  for (const auto& c : cases) {
    for (const auto& f : c.files) touch(dir.file(f));
    for (const auto& d : c.dirs) fs::create_directories(dir.file(d));
    // The program's folder must exist before the decision looks beside it.
    fs::create_directories(fs::path(dir.file(c.program)).parent_path());
    PathState p;
    set_program_paths(p, dir.file(c.program));
    EXPECT_EQ(decide_data_mode(p, dir.file(c.program)), c.mode) << c.program;
    EXPECT_EQ(p.NPATH, c.mode) << c.program;
    if (c.mode == 1) {
      EXPECT_EQ(sys::resolve(p.CPATH_DA), sys::resolve(dir.file(c.cpath_da))) << c.program;
      EXPECT_EQ(p.CPATH_IN, p.CPATH_DA);
    }
    if (c.mode == 2) {
      EXPECT_EQ(sys::resolve(p.CPATH_DA), sys::resolve(dir.file(c.cpath_da))) << c.program;
      EXPECT_EQ(sys::resolve(p.CPATH_IN), sys::resolve(dir.file(c.cpath_in))) << c.program;
    }
  }
}

TEST_F(StartupTest, SettingsCatalogueAndDefaults) {
  // CRLF lines; only KASSE, PORT, PREIS and the TSE host are set, so every other value is its
  // default.
  write_ini("[SYSTEM]\r\nKASSE=3\r\nPORT=COM2\r\nPREIS=2\r\n[TSE]\r\nHOST=10.0.0.5\r\n");
  SettingState s;
  TseState t;
  read_settings(s, t);
  EXPECT_EQ(s.NKASSE, 3);
  EXPECT_EQ(s.CPORT, "COM2");
  EXPECT_EQ(s.CSCREEN, "COM2");  // SCREEN defaults to the value of PORT
  EXPECT_EQ(s.CVKANZ, "J");
  EXPECT_EQ(s.NBAUD, 9600);
  EXPECT_EQ(s.CWSHOST, "127.0.0.1");
  EXPECT_EQ(s.CWSUSER, "001001");
  EXPECT_EQ(s.NWSTIME, 20000);
  EXPECT_EQ(s.CTSHOST, "10.0.0.5");
  EXPECT_EQ(t.NTSETYP, 2);
  EXPECT_EQ(s.vkaus_text, "2");
  // PREIS written as "2" shows as written; DEBUG is absent, so its default 0 is padded to ten
  // characters.
  EXPECT_EQ(s.debug_text, "         0");
}

TEST_F(StartupTest, CustomerCardsStopAtTheFirstEmptyKey) {
  // 003 is missing, so 004 is never read and two cards result.
  write_ini("[KARTE]\r\n001=4711,1000,Meier GmbH\r\n002=4712,1001,M\x81ller\r\n004=4714,1003,Nie\r\n");
  read_customer_cards(ctx().reg);
  ASSERT_EQ(ctx().reg.AKARTE.size(), 2u);
  EXPECT_TRUE(ctx().reg.LKARTE);
  EXPECT_EQ(ctx().reg.AKARTE[1].code, "4712");
  EXPECT_EQ(ctx().reg.AKARTE[1].number, "1001");
  EXPECT_EQ(ctx().reg.AKARTE[1].name, "M\x81ller");
  // An empty file yields no cards and clears LKARTE.
  write_ini("");
  read_customer_cards(ctx().reg);
  EXPECT_FALSE(ctx().reg.LKARTE);
}

TEST_F(StartupTest, StartLineFieldsAndDenominations) {
  write_ini("[SYSTEM]\r\nDEBUG=2\r\nWWWEAN=1\r\n");
  read_settings(ctx().settings, ctx().tse);
  ctx().paths.NPATH = 2;
  // TERM, SUMME default J, absent PREIS padded "         1", DEBUG as written "2", CIDNR "0000",
  // NPATH 2, WWWEAN 1, RUNDEN 0, version, TSE id, and OFFLINE. CIDNR, TSE id and OFFLINE come from
  // the context as reset.
  EXPECT_EQ(start_line(ctx(), "TERM"), "START |TERM|J|         1|2|0000|2|1|0|2.7.9|TSE-OFFLINE|OFFLINE|");
  auto eur = start_denominations();
  ASSERT_EQ(eur.size(), 15u);
  EXPECT_EQ(eur[0].value, 500);
  // Seven notes, so index 6 (5) is the last with kind 1 and index 7 (2) the first coin.
  EXPECT_EQ(eur[6].kind, 1);
  EXPECT_EQ(eur[7].value, 2);
  EXPECT_EQ(eur[7].kind, 0);
  EXPECT_EQ(eur[14].value, 0.01);
}

}  // namespace
}  // namespace reg
