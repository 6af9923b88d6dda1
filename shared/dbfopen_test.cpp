#include "shared/dbfopen.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <functional>

#include <gtest/gtest.h>

#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "shared/errorsys.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"

namespace shared {
namespace {

using xbase::Value;

// Answers dialogs from the test and records them.
class ScriptedUi : public Ui {
 public:
  std::vector<std::string> alerts;
  std::vector<std::vector<std::string>> buttons;
  int waits = 0;
  int pauses = 0;
  std::function<int(const std::string&)> on_alert = [](const std::string&) { return 1; };
  std::function<int()> on_wait = [] { return 0; };
  std::string wait_text, wait_color;

  int alert(const std::string& text, const std::vector<std::string>& b) override {
    alerts.push_back(text);
    buttons.push_back(b);
    return on_alert(text);
  }
  int wait_line(int row, const std::string& text, const std::string& color, double seconds) override {
    ++waits;
    EXPECT_EQ(row, 24);
    EXPECT_EQ(seconds, 1.0);
    wait_text = text;
    wait_color = color;
    return on_wait();
  }
  // The pauses of the open retries (half a second each) are counted in `pauses`; the short ones of the
  // lock retries before the first wait line in `short_pauses`, and their time added up.
  int short_pauses = 0;
  double short_seconds = 0;
  int waits_before_short = 0;  // wait lines shown before the last short pause
  std::function<void()> on_short_pause = [] {};
  void pause(double seconds) override {
    if (seconds < 0.5) {
      ++short_pauses;
      short_seconds += seconds;
      waits_before_short = waits;
      on_short_pause();
      return;
    }
    EXPECT_EQ(seconds, 0.5);
    ++pauses;
  }
};

class DbfOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui(&ui_);
    sys::set_program_path(dir_.file("kasse"));
    table_paths().CPATH_DA = dir_.path() + "/DATEN";
    table_paths().CPATH_IN = dir_.path() + "/INDEX";
    std::filesystem::create_directories(table_paths().CPATH_DA);
    std::filesystem::create_directories(table_paths().CPATH_IN);
    std::string ks = table_paths().CPATH_DA + "/KS1000.DBF";
    ASSERT_TRUE(dbf::Table::create(ks, {{"KS04", 'N', 7, 0}, {"KS07", 'C', 30, 0}}).ok());
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(ks, true, t).ok());
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("KS04", Value(10 - i)).ok());
      ASSERT_TRUE(t->put("KS07", Value("Kunde " + std::to_string(i))).ok());
    }
    ASSERT_TRUE(t->create_index(table_paths().CPATH_IN + "/KS1005.NTX", "KS04").ok());
    std::string la = table_paths().CPATH_DA + "/LA1000.DBF";
    ASSERT_TRUE(dbf::Table::create(la, {{"LA04", 'N', 10, 0}, {"LA05", 'C', 12, 0}}).ok());
    ASSERT_TRUE(dbf::Table::open(la, true, t).ok());
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("LA05", Value(" AB-12")).ok());
  }
  void TearDown() override {
    dbf::workspace().close_all();
    dbf::workspace().select(1);
    set_ui(nullptr);
  }
  std::string err_log() {
    std::string out;
    sys::read_file(dir_.file("kasse.err"), out);
    return out;
  }
  testing_support::TempDir dir_;
  ScriptedUi ui_;
};

TEST_F(DbfOpenTest, OpensByNameInAnyCaseAndCloses) {
  dbf::Workspace& ws = dbf::workspace();
  DBFSTATUS st = DBFOPEN("ks1000");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(ws.selected(), st.area);
  ASSERT_NE(ws.current(), nullptr);
  EXPECT_EQ(ws.current()->alias(), "KS1000");
  ASSERT_TRUE(DBFINDEX({"ks1005"}).ok());
  ASSERT_TRUE(ws.current()->seek(Value(7)).ok());
  EXPECT_TRUE(ws.current()->found());
  EXPECT_EQ(ws.current()->recno(), 3u);
  EXPECT_TRUE(DBFCLOSE(st));
  EXPECT_EQ(ws.table(st.area), nullptr);
  EXPECT_TRUE(ui_.alerts.empty());
  EXPECT_TRUE(DBFCLOSE(DBFSTATUS{}));
}

TEST_F(DbfOpenTest, NestedOpenRestoresOrderRecordAndRelation) {
  dbf::Workspace& ws = dbf::workspace();
  DBFSTATUS la = DBFOPEN("LA1000");
  ASSERT_FALSE(la.empty());
  DBFSTATUS outer = DBFOPEN("KS1000");
  ASSERT_EQ(outer.size(), 1u);
  ASSERT_TRUE(DBFINDEX({"KS1005"}).ok());
  dbf::Table* ks = ws.current();
  ASSERT_TRUE(ks->go_to(4).ok());

  // Without a relation: the state names no relation and the table's own alias; nothing is set back.
  DBFSTATUS inner = DBFOPEN("KS1000");
  ASSERT_EQ(inner.size(), 5u);
  EXPECT_EQ(inner.area, outer.area);
  EXPECT_EQ(inner.order, 1);
  EXPECT_EQ(inner.recno, 4u);
  EXPECT_EQ(inner.relation, "");
  EXPECT_EQ(inner.related_alias, "KS1000");
  ASSERT_TRUE(ks->set_order(0).ok());
  ASSERT_TRUE(ks->go_to(1).ok());
  EXPECT_TRUE(DBFCLOSE(inner));
  EXPECT_EQ(ks->order(), 1);
  EXPECT_EQ(ks->recno(), 4u);
  EXPECT_EQ(ks->relation_text(), "");

  // With a relation: the inner open clears it, the close sets it again.
  ASSERT_TRUE(ks->set_relation("LA1000", "1").ok());
  inner = DBFOPEN("ks1000");
  ASSERT_EQ(inner.size(), 5u);
  EXPECT_EQ(inner.relation, "1");
  EXPECT_EQ(inner.related_alias, "LA1000");
  EXPECT_EQ(ks->relation_text(), "");
  ws.select(la.area);
  EXPECT_TRUE(DBFCLOSE(inner));
  EXPECT_EQ(ws.selected(), outer.area);  // DBFCLOSE selects the state's area
  EXPECT_EQ(ks->relation_text(), "1");
  EXPECT_EQ(ks->relation_alias(), "LA1000");
  EXPECT_EQ(ks->recno(), 4u);
  EXPECT_TRUE(DBFCLOSE(outer));
  EXPECT_EQ(ws.find("KS1000"), nullptr);
}

TEST_F(DbfOpenTest, InnerIndexListDoesNotLeakIntoTheOuterCaller) {
  dbf::Workspace& ws = dbf::workspace();
  DBFSTATUS outer = DBFOPEN("KS1000");
  {
    dbf::Table* t = ws.current();
    t->clear_indexes();
    ASSERT_TRUE(t->create_index(table_paths().CPATH_IN + "/KS1002.NTX", "KS07").ok());
  }
  ASSERT_TRUE(DBFINDEX({"KS1005", "KS1002"}).ok());
  dbf::Table* ks = ws.current();
  ASSERT_TRUE(ks->set_order(2).ok());
  ASSERT_TRUE(ks->go_to(2).ok());
  DBFSTATUS inner = DBFOPEN("KS1000");
  ASSERT_TRUE(DBFINDEX({"KS1002"}).ok());  // the inner caller's own list
  ASSERT_TRUE(ks->seek(Value("Kunde 5")).ok());
  EXPECT_TRUE(DBFCLOSE(inner));
  ASSERT_EQ(ks->index_count(), 2);
  EXPECT_EQ(ks->order(), 2);
  EXPECT_NE(ks->index(2).path().find("KS1002"), std::string::npos);
  EXPECT_EQ(ks->recno(), 2u);
  DBFCLOSE(outer);
}

TEST_F(DbfOpenTest, AnIdenticalIndexListStaysAttached) {
  dbf::Workspace& ws = dbf::workspace();
  DBFSTATUS st = DBFOPEN("KS1000");
  ASSERT_TRUE(DBFINDEX({"KS1005"}).ok());
  dbf::Table* ks = ws.current();
  const dbf::NtxIndex* first = &ks->index(1);
  ASSERT_TRUE(ks->set_order(0).ok());
  // The same list (in any spelling) keeps the open index file and makes it the controlling order again.
  DBFSTATUS inner = DBFOPEN("ks1000");
  EXPECT_TRUE(inner.reused);
  ASSERT_TRUE(DBFINDEX({"ks1005"}).ok());
  EXPECT_EQ(&ks->index(1), first);
  EXPECT_EQ(ks->order(), 1);
  ASSERT_TRUE(ks->seek(Value(7), dbf::SeekMode::kExact).ok());
  EXPECT_TRUE(ks->found());
  DBFCLOSE(inner);
  EXPECT_EQ(ks->order(), 0);
  // Another list replaces it; a missing file fails and names it.
  dbf::Status s = DBFINDEX({"KS1005", "KS1009"});
  EXPECT_EQ(s.code(), dbf::Status::Code::kNotFound);
  EXPECT_NE(s.message().find("KS1009"), std::string::npos);
  DBFCLOSE(st);
}

TEST_F(DbfOpenTest, FindPrefersTheNameAsSpelled) {
  testing_support::spit(table_paths().CPATH_DA + "/idx.ntx", "a");
  testing_support::spit(table_paths().CPATH_IN + "/IDX.NTX", "b");
  EXPECT_EQ(DBFFIND("IDX", ".NTX"), table_paths().CPATH_IN + "/IDX.NTX");
  EXPECT_EQ(DBFFIND("idx", ".ntx"), table_paths().CPATH_DA + "/idx.ntx");
  // Spelled as neither: the search ignoring case takes the folders in their order.
  EXPECT_EQ(DBFFIND("Idx", ".Ntx"), table_paths().CPATH_DA + "/idx.ntx");
  EXPECT_EQ(DBFFIND("nix", ".NTX"), "");
  // A name with its folder is looked up there alone, also ignoring case.
  EXPECT_EQ(DBFFIND(table_paths().CPATH_DA + "/IDX", ".NTX"), table_paths().CPATH_DA + "/idx.ntx");
  EXPECT_EQ(DBFFIND(table_paths().CPATH_IN + "/IDX", ".NTX"), table_paths().CPATH_IN + "/IDX.NTX");
  EXPECT_EQ(DBFFIND(table_paths().CPATH_IN + "/nix", ".NTX"), "");
}

// Where a file was found is remembered, but never hides a change: a file removed or moved is searched
// for anew at once, and one put earlier on the search path is found once the remembered place is older
// than a second.
TEST_F(DbfOpenTest, ARememberedPlaceFollowsFilesRemovedMovedAndPutEarlier) {
  const std::string da = table_paths().CPATH_DA + "/MOVE.NTX", in = table_paths().CPATH_IN + "/MOVE.NTX";
  testing_support::spit(in, "b");
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), in);
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), in);
  std::filesystem::remove(in);
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), "");
  testing_support::spit(in, "b");
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), in);
  std::filesystem::rename(in, da);
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), da);
  // Another search path is another search.
  const std::string other = dir_.path() + "/OTHER";
  std::filesystem::create_directories(other);
  testing_support::spit(other + "/MOVE.NTX", "c");
  const std::string kept = table_paths().CPATH_DA;
  table_paths().CPATH_DA = other;
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), other + "/MOVE.NTX");
  table_paths().CPATH_DA = kept;
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), da);
  // Put back in the index folder and also into the current folder, which comes first.
  std::filesystem::rename(da, in);
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), in);
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(other);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(DBFFIND("MOVE", ".NTX"), "./MOVE.NTX");
  std::filesystem::current_path(here);
}

// DBFOPEN and DBFINDEX open a remembered place without asking first whether the file is still there: a
// table or index file moved or removed since is searched for when the open finds nothing there.
TEST_F(DbfOpenTest, OpensFollowTablesAndIndexFilesMovedOrRemovedSinceTheyWereFound) {
  dbf::Workspace& ws = dbf::workspace();
  const std::string da = table_paths().CPATH_DA, in = table_paths().CPATH_IN;
  DBFSTATUS st = DBFOPEN("KS1000");
  ASSERT_FALSE(st.empty());
  ASSERT_TRUE(DBFINDEX({"KS1005"}).ok());
  DBFCLOSE(st);
  std::filesystem::rename(da + "/KS1000.DBF", in + "/KS1000.DBF");
  std::filesystem::rename(in + "/KS1005.NTX", da + "/KS1005.NTX");
  st = DBFOPEN("KS1000");
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(ws.current()->path(), in + "/KS1000.DBF");
  ASSERT_TRUE(DBFINDEX({"KS1005"}).ok());
  EXPECT_EQ(ws.current()->index(1).path(), da + "/KS1005.NTX");
  ASSERT_TRUE(ws.current()->seek(Value(7)).ok());
  EXPECT_TRUE(ws.current()->found());
  DBFCLOSE(st);

  std::filesystem::remove(da + "/KS1005.NTX");
  st = DBFOPEN("KS1000");
  ASSERT_FALSE(st.empty());
  dbf::Status s = DBFINDEX({"KS1005"});
  EXPECT_EQ(s.code(), dbf::Status::Code::kNotFound);
  EXPECT_EQ(s.message(), "KS1005.NTX: index file not found");
  DBFCLOSE(st);
  std::filesystem::remove(in + "/KS1000.DBF");
  st = DBFOPEN("KS1000");
  EXPECT_TRUE(st.empty());
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "Fehler bei \x94" "ffnen Datei KS1000 !");
  EXPECT_EQ(ui_.pauses, 0);
  EXPECT_EQ(err_log().find("file not found"), std::string::npos) << err_log();  // as for a table never there
  set_network_error(false);
}

TEST_F(DbfOpenTest, MissingTableAlertsAndLogs) {
  DBFSTATUS st = DBFOPEN("xy1000");
  EXPECT_TRUE(st.empty());
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "Fehler bei \x94" "ffnen Datei xy1000 !");
  EXPECT_EQ(ui_.pauses, 0);  // no open attempt
  std::string log = err_log();
  EXPECT_NE(log.find("FILE xy1000\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("PATH |" + table_paths().CPATH_DA + "|" + table_paths().CPATH_IN + "|\r\n"), std::string::npos);
}

TEST_F(DbfOpenTest, TableHeldExclusivelyIsTriedTenTimes) {
  std::unique_ptr<dbf::Table> other;
  ASSERT_TRUE(dbf::Table::open(table_paths().CPATH_DA + "/KS1000.DBF", true, other).ok());
  DBFSTATUS st = DBFOPEN("KS1000");
  EXPECT_TRUE(st.empty());
  EXPECT_EQ(ui_.pauses, 10);
  EXPECT_EQ(ui_.alerts.size(), 1u);
  EXPECT_TRUE(network_error());
  set_network_error(false);
}

TEST_F(DbfOpenTest, DamagedTableNamesTheFileInTheErrorLog) {
  std::string path = table_paths().CPATH_DA + "/KS1000.DBF";
  std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out).write("\x42", 1);
  DBFSTATUS st = DBFOPEN("KS1000");
  EXPECT_TRUE(st.empty());
  EXPECT_EQ(ui_.pauses, 0);
  EXPECT_NE(err_log().find(path + ": table header is damaged"), std::string::npos) << err_log();
  set_network_error(false);
}

TEST_F(DbfOpenTest, ReclockWithoutTableIsTrue) {
  dbf::workspace().select(dbf::workspace().first_free());
  EXPECT_TRUE(RECLOCK());
  EXPECT_EQ(ui_.waits, 0);
}

TEST_F(DbfOpenTest, RecordLockedElsewhereAsksAfterFifteenWaits) {
  std::unique_ptr<dbf::Table> other;
  ASSERT_TRUE(dbf::Table::open(table_paths().CPATH_DA + "/LA1000.DBF", false, other).ok());
  ASSERT_TRUE(other->lock_record());
  DBFSTATUS st = DBFOPEN("LA1000");
  ASSERT_FALSE(st.empty());
  // First question: "Abbrechen".
  ui_.on_alert = [](const std::string&) { return 1; };
  EXPECT_FALSE(RECLOCK());
  EXPECT_EQ(ui_.waits, 15);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "Datensatz \"AB-12\" befindet sich zur Zeit in Zugriff ");
  EXPECT_EQ(ui_.buttons[0], (std::vector<std::string>{"Abbrechen", "Nocheinmal"}));
  EXPECT_EQ(ui_.wait_text, " FUNKTION ERFORDERT SATZSPERRE - WARTE AUF SATZFREIGABE ABBRUCH BELIEBIGE TASTE ");
  EXPECT_EQ(ui_.wait_text.size(), 80u);
  EXPECT_EQ(ui_.wait_color, "W+/R");
  // Second time: "Nocheinmal", and the other station lets go meanwhile.
  ui_.waits = 0;
  ui_.alerts.clear();
  ui_.on_alert = [&](const std::string&) {
    other->unlock_all();
    return 2;
  };
  EXPECT_TRUE(RECLOCK());
  EXPECT_EQ(ui_.waits, 15);
  EXPECT_EQ(ui_.alerts.size(), 1u);
  EXPECT_FALSE(other->lock_record());
  DBFCLOSE(st);
}

// A record that another register holds for the few milliseconds of its booking is taken after a few short
// pauses, without the wait line; one held longer gets the whole-second waits as before, the short pauses
// coming only before the first of them and adding up to a fraction of a second.
TEST_F(DbfOpenTest, RecordLockedBrieflyIsTakenWithoutTheWaitLine) {
  std::unique_ptr<dbf::Table> other;
  ASSERT_TRUE(dbf::Table::open(table_paths().CPATH_DA + "/LA1000.DBF", false, other).ok());
  DBFSTATUS st = DBFOPEN("LA1000");
  ASSERT_FALSE(st.empty());
  for (bool keep : {false, true}) {
    ASSERT_TRUE(other->lock_record());
    ui_.short_pauses = 0;
    ui_.on_short_pause = [&] {
      if (ui_.short_pauses == 3) other->unlock_all();
    };
    EXPECT_TRUE(RECLOCK(keep));
    EXPECT_EQ(ui_.short_pauses, 3);
    EXPECT_EQ(ui_.waits, 0);
    EXPECT_TRUE(ui_.alerts.empty());
    EXPECT_FALSE(other->lock_record());
    dbf::workspace().current()->unlock_all();
  }
  DBFCLOSE(st);
}

TEST_F(DbfOpenTest, ShortPausesComeOnlyBeforeTheFirstWaitLine) {
  std::unique_ptr<dbf::Table> other;
  ASSERT_TRUE(dbf::Table::open(table_paths().CPATH_DA + "/LA1000.DBF", false, other).ok());
  ASSERT_TRUE(other->lock_record());
  DBFSTATUS st = DBFOPEN("LA1000");
  ASSERT_FALSE(st.empty());
  int asked = 0;
  ui_.on_alert = [&](const std::string&) { return ++asked == 1 ? 2 : 1; };  // "Nocheinmal", then "Abbrechen"
  EXPECT_FALSE(RECLOCK());
  EXPECT_EQ(ui_.waits, 30);
  EXPECT_EQ(ui_.alerts.size(), 2u);
  EXPECT_GT(ui_.short_pauses, 0);
  EXPECT_EQ(ui_.waits_before_short, 0);
  EXPECT_GT(ui_.short_seconds, 0.05);
  EXPECT_LT(ui_.short_seconds, 0.5);
  DBFCLOSE(st);
}

TEST_F(DbfOpenTest, KeyDuringTheFirstWaitBreaksOff) {
  std::unique_ptr<dbf::Table> other;
  ASSERT_TRUE(dbf::Table::open(table_paths().CPATH_DA + "/KS1000.DBF", false, other).ok());
  ASSERT_TRUE(other->lock_record());
  DBFSTATUS st = DBFOPEN("KS1000");
  ui_.on_wait = [] { return 13; };
  EXPECT_FALSE(RECLOCK());
  EXPECT_EQ(ui_.waits, 1);
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0], "Wartezeit f\x81r Satzsperre abgebrochen ");
  EXPECT_EQ(ui_.buttons[0], (std::vector<std::string>{"OK"}));
  DBFCLOSE(st);
}

}  // namespace
}  // namespace shared
