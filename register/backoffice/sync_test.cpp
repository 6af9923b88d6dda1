// The back-office link against the back-office stand-in: the request's header lines, how replies are
// judged (accepted only "OK", whatever the status), the time-out of a server that never answers, the
// trace without the Authorization value; the synchronisation run's order, its marks and its failure stop;
// the download replacing tables only with intact files, never lowering the receipt counter; the job-file
// hand-over.
#include "register/backoffice/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/console/console.h"
#include "platform/dbf/ntx.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/date.h"
#include "register/backoffice/download.h"
#include "register/closing/closing.h"
#include "register/request/exchange.h"
#include "register/sales/orders.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/testing/crafted_note.h"
#include "register/testing/demo_register.h"
#include "register/tse/tse_block.h"
#include "register/voucher/voucher.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/serialize.h"
#include "shared/settings.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/backoffice_standin.h"
#include "tools/demo_install.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using tools::BackofficeReply;
using xbase::Value;

// Questions get the first button.
using TestUi = testing_support::ScriptedUi;

using testing_support::slurp;

// A register in data mode 1: program folder with DAT (the demo's tables and indexes together) and TMP.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.otherwise = 1;
    root_ = dir_.path() + "/";
    dat_ = root_ + "DAT";
    std::string demo;
    ASSERT_TRUE(testing_support::open_demo_register(dir_, {.articles = 20, .ui = &ui_, .npath = 1, .kasse = 1}, &demo,
                                                    &headless_));
    dbf::workspace().close_all();
    ASSERT_TRUE(server_.listening());
    ctx().settings.CWSHOST = server_.host();
    ctx().settings.NWSTIME = 2000;
    set_online("HOST", server_.host());
    set_online("DATE", today_text());
  }
  void TearDown() override {
    set_datsend_sender(nullptr);
    reply_bounds() = {};
    sync_seams() = saved_seams_;
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }
  void set_online(const std::string& key, const std::string& value) {
    shared::SETINISTR("ONLINE", key, value, shared::settings_file());
  }
  static std::string today_text() {
    int y, m, d;
    xbase::Date::today().to_ymd(y, m, d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
    return buf;
  }
  std::unique_ptr<dbf::Table> open(const std::string& name, std::vector<std::string> indexes = {}) {
    return testing_support::open_table(dat_, dat_, name, indexes);
  }
  // A cash-book row of receipt `number` with the mark `mark`.
  void book(int64_t number, const std::string& mark) {
    auto t = open("KT5000", {"KT5001", "KT5002"});
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("KT04", Value(number)).ok());
    ASSERT_TRUE(t->put("KT00", Value(mark)).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  std::string mark(int64_t number) {
    auto t = open("KT5000", {"KT5001"});
    t->seek(Value(number), dbf::SeekMode::kExact);
    std::string v = t->found() ? t->get("KT00").as_text() : "(none)";
    while (!v.empty() && v.back() == ' ') v.pop_back();
    t->close();
    return v;
  }
  // The receipt numbers of the type-998 requests received, in order.
  std::vector<int64_t> uploaded_receipts() {
    std::vector<int64_t> out;
    for (const auto& r : server_.requests()) {
      if (r.type != "998") continue;
      auto bytes = xbase::base64_decode(r.wert);
      auto v = bytes ? shared::deserialize_value(*bytes) : std::nullopt;
      if (!v || !v->is_list()) continue;
      out.push_back((*(*v->as_list())[0].as_list())[0].as_integer());
    }
    return out;
  }
  // The requests of one type received, each with its payload decoded.
  std::vector<Value> payloads(const std::string& type) {
    std::vector<Value> out;
    for (const auto& r : server_.requests()) {
      if (r.type != type) continue;
      auto bytes = xbase::base64_decode(r.wert);
      auto v = bytes ? shared::deserialize_value(*bytes) : std::nullopt;
      out.push_back(v ? *v : Value());
    }
    return out;
  }
  // The vouchers' upload marks by number (the counter row under minus the register number).
  std::map<int64_t, int64_t> voucher_marks() {
    auto t = open("GU1000");
    std::map<int64_t, int64_t> out;
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      out[t->get("GU04").as_integer()] = t->get("GU08").as_integer();
    }
    t->close();
    return out;
  }
  // The integer field `field` of every row of `table`, in record order.
  std::vector<int64_t> column(const std::string& table, const std::string& field) {
    auto t = open(table);
    std::vector<int64_t> out;
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      out.push_back(t->get(field).as_integer());
    }
    t->close();
    return out;
  }
  // The register's article table with the first article renamed, as the server would send it.
  std::string served_la_with_new_name() {
    const std::string served = dir_.file("served-la");
    fs::create_directories(served);
    fs::copy_file(dat_ + "/LA1000.DBF", served + "/LA1000.DBF", fs::copy_options::overwrite_existing);
    std::unique_ptr<dbf::Table> t;
    EXPECT_TRUE(dbf::Table::open(served + "/LA1000.DBF", false, t).ok());
    EXPECT_TRUE(t->go_to(1).ok());
    EXPECT_TRUE(t->lock_record());
    EXPECT_TRUE(t->put("LA05", Value("NEU VOM SERVER")).ok());
    EXPECT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
    return slurp(served + "/LA1000.DBF");
  }
  // A customer table of one record whose memo KS35 is the first memo of its memo file.
  void served_customer_with_memo(std::string& dbf_bytes, std::string& dbt_bytes) {
    const std::string served = dir_.file("served-ks");
    fs::create_directories(served);
    std::vector<dbf::FieldDef> fields;
    {
      auto t = open("KS1000");
      for (int i = 0; i < t->field_count(); ++i) fields.push_back(t->field(i));
      t->close();
    }
    fs::remove(served + "/KS1000.DBF");
    fs::remove(served + "/KS1000.DBT");
    ASSERT_TRUE(dbf::Table::create(served + "/KS1000.DBF", fields).ok());
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(served + "/KS1000.DBF", true, t).ok());
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("KS35", Value("Bemerkung vom Server")).ok());
    ASSERT_TRUE(t->commit().ok());
    t->close();
    dbf_bytes = slurp(served + "/KS1000.DBF");
    dbt_bytes = slurp(served + "/KS1000.DBT");
  }
  // Every file of the installation (program folder, settings, tables, the server's folders), the logs left
  // out.
  std::map<std::string, std::string> installation() {
    std::set<std::string> logs;
    for (const char* ext : {".log", ".err", ".deb", ".tse"}) logs.insert(fs::path(shared::log_file(ext)).filename().string());
    return testing_support::files_below(dir_.path(), logs);
  }
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dat_)) out[e.path().filename().string()] = slurp(e.path().string());
    return out;
  }

  testing_support::TempDir dir_;
  std::string root_, dat_;
  TestUi ui_;
  console::Headless* headless_ = nullptr;
  tools::BackofficeStandin server_;
  SyncSeams saved_seams_ = sync_seams();
};

TEST_F(SyncTest, RequestCarriesTheHeaderLinesInOrderAndOnlyOkIsAccepted) {
  struct Case {
    BackofficeReply reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {BackofficeReply::wert("OK"), true},
      {BackofficeReply::wert("OK", 500), true},
      {BackofficeReply::wert("ok"), false},
      {BackofficeReply::wert("OK "), false},
      {BackofficeReply::raw("<html>garbage</html>"), false},
      {BackofficeReply::raw("[\"OK\"]"), false},
      {BackofficeReply::raw("{\"wert\":1}"), false},
      {BackofficeReply::close(), false},
  };
  const std::string address = "http://" + server_.host() + "/dat/data.html?type=993&wert=ab+/=";
  for (const auto& c : cases) {
    server_.script(c.reply);
    EXPECT_EQ(DATSEND(address), c.accepted) << c.reply.body;
  }
  ASSERT_EQ(server_.requests().size(), cases.size());
  const tools::BackofficeRequest r = server_.requests()[0];
  EXPECT_EQ(r.request_line, "GET /dat/data.html?type=993&wert=ab+/= HTTP/1.1");
  ASSERT_EQ(r.header_lines.size(), 6u);
  EXPECT_EQ(r.header_lines[0], "Host: 127.0.0.1");
  EXPECT_EQ(r.header_lines[1], "User-agent: Client (MSIE 6.0)");
  EXPECT_EQ(r.header_lines[2], "Connection: close");
  EXPECT_EQ(r.header_lines[3], "Content-Type: application/json");
  EXPECT_EQ(r.header_lines[4].rfind("Date: ", 0), 0u);
  EXPECT_EQ(r.header_lines[5], "Authorization: orl1:001001");
  EXPECT_EQ(exchange_date(0).substr(0, 17), std::string("Thu, 1 Jan 1970 0"));
}

// Registers sharing one table set (data mode 2) have receipts of the same number: the upload of a receipt
// carries this register's header, lines, address and cash-book row of the number, never another
// register's, even where those come first. (The upload runs in data mode 1, whose tables are one
// register's own; its building follows the one lookup of a document by number and register.)
TEST_F(SyncTest, TheUploadOfAReceiptCarriesOnlyThisRegistersRowsOfItsNumber) {
  ctx().paths.NPATH = 2;
  ctx().settings.NKASSE = 1;
  auto rows = [&](int64_t kasse, int64_t number) {
    auto put_row = [&](const std::string& name, std::vector<std::string> indexes,
                       const std::vector<std::pair<const char*, Value>>& fields) {
      auto t = open(name, indexes);
      ASSERT_TRUE(t->append().ok());
      for (const auto& [f, v] : fields) ASSERT_TRUE(t->put(f, v).ok()) << name << "." << f;
      ASSERT_TRUE(t->commit().ok());
      t->close();
    };
    put_row("KT2000", {"KT2001", "KT2002"},
            {{"KT04", Value(number)}, {"KT07", Value(int64_t{1000} + kasse)}, {"KT16", Value(kasse)}});
    put_row("KT3000", {"KT3001"}, {{"KT04", Value(number)}, {"KT05", Value(int64_t{2000} + kasse)}, {"KT14", Value(kasse)}});
    put_row("KT4000", {"KT4001"},
            {{"KT04", Value(number)}, {"KT05", Value("Kunde " + std::to_string(kasse))}, {"KT10", Value(kasse)}});
    put_row("KT5000", {"KT5001", "KT5002"}, {{"KT04", Value(number)}, {"KT11", Value(10.0 * kasse)}, {"KT13", Value(kasse)}});
  };
  rows(2, 7);  // register 2's receipt 7 first, then this register's
  rows(1, 7);
  const std::string together = BON2URL("h", 7);
  // Register 2's rows moved to another number: what this register's receipt 7 is alone.
  for (const auto& [name, field] : std::vector<std::pair<std::string, const char*>>{
           {"KT2000", "KT16"}, {"KT3000", "KT14"}, {"KT4000", "KT10"}, {"KT5000", "KT13"}}) {
    auto t = open(name, name == "KT3000" ? std::vector<std::string>{"KT3001"}
                        : name == "KT4000" ? std::vector<std::string>{"KT4001"}
                                           : std::vector<std::string>{name.substr(0, 3) + "001", name.substr(0, 3) + "002"});
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      ASSERT_TRUE(t->go_to(r).ok());
      if (t->get(field).as_integer() != 2) continue;
      ASSERT_TRUE(t->lock_record());
      ASSERT_TRUE(t->put("KT04", Value(int64_t{9})).ok());
      ASSERT_TRUE(t->commit().ok());
      t->unlock_all();
    }
    t->close();
  }
  const std::string alone = BON2URL("h", 7);
  ASSERT_NE(alone.find("&wert="), std::string::npos);
  EXPECT_EQ(together, alone);
  auto bytes = xbase::base64_decode(alone.substr(alone.find("&wert=") + 6));
  auto v = bytes ? shared::deserialize_value(*bytes) : std::nullopt;
  ASSERT_TRUE(v && v->is_list());
  EXPECT_NE(shared::serialize_value(*v).find("Kunde 1"), std::string::npos);
}

TEST_F(SyncTest, AServerThatNeverAnswersCostsAtMostTheTotalTimeOutAndTheTraceHoldsNoSecret) {
  ctx().settings.NWSTIME = 300;
  ctx().settings.NDEBUG_ = 2;
  ctx().settings.CWSUSER = "secret42";
  server_.script(BackofficeReply::hang());
  EXPECT_FALSE(DATSEND("http://" + server_.host() + "/dat/data.html?type=993&wert=x"));
  server_.script(BackofficeReply::wert("OK"));
  EXPECT_TRUE(DATSEND("http://" + server_.host() + "/dat/data.html?type=993&wert=y"));
  const std::string trace = slurp(shared::log_file(".deb"));
  EXPECT_NE(trace.find("type=993&wert=y"), std::string::npos);
  EXPECT_EQ(trace.find("secret42"), std::string::npos);
  EXPECT_EQ(trace.find("Authorization"), std::string::npos);
}

TEST_F(SyncTest, RunUploadsOfflineThenUpdateThenTheOtherGroupsAndMarksOnlyWhatWasAccepted) {
  book(12, "UPDATE");
  book(10, "OFFLINE");
  book(11, "OFFLINE");
  std::vector<std::string> order;
  SyncSeams& s = sync_seams();
  s.GUTSEND = [&](int64_t n) { order.push_back("GUT" + std::to_string(n)); return true; };
  s.ARC2URL = [&] { order.push_back("ARC"); return true; };
  s.ZBONSEND = [&] { order.push_back("ZBON"); return true; };
  s.TSESEND = [&] { order.push_back("TSE"); return true; };
  server_.script(BackofficeReply::wert("OK"));
  server_.script(BackofficeReply::wert("ok"));
  server_.script(BackofficeReply::wert("OK", 500));
  EXPECT_TRUE(WEBTEST());  // the download is not due today
  EXPECT_EQ(uploaded_receipts(), (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(mark(10), "");
  EXPECT_EQ(mark(11), "OFFLINE");
  EXPECT_EQ(mark(12), "");
  EXPECT_EQ(order, (std::vector<std::string>{"ARC", "ZBON", "TSE"}));
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Achtung Bon 11 pr\x81" "fen!"}));
  // The next run sends only what is still marked; the payload carries the receipt's cash-book row.
  server_.clear_requests();
  EXPECT_TRUE(WEBTEST());
  EXPECT_EQ(uploaded_receipts(), (std::vector<int64_t>{11}));
  EXPECT_EQ(mark(11), "");
  server_.clear_requests();
  EXPECT_TRUE(WEBTEST());
  EXPECT_TRUE(server_.requests().empty());  // nothing pending, nothing due: nothing sent
}

TEST_F(SyncTest, TheThirdFailureStopsTheReceiptGroupAndAHangIsAFailure) {
  ctx().settings.NWSTIME = 300;
  for (int64_t n = 1; n <= 5; ++n) book(n, "OFFLINE");
  server_.script(BackofficeReply::raw("garbage"));
  server_.script(BackofficeReply::hang());
  server_.script(BackofficeReply::wert("OK"));
  server_.script(BackofficeReply::close());
  EXPECT_TRUE(WEBTEST());
  EXPECT_EQ(uploaded_receipts(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(mark(3), "");
  EXPECT_EQ(mark(4), "OFFLINE");
  EXPECT_EQ(mark(5), "OFFLINE");
  ASSERT_FALSE(ui_.alerts.empty());
  EXPECT_EQ(ui_.alerts.back(), "Abgleich Bon mit Fehlern abgebrochen!");
}

TEST_F(SyncTest, DueDownloadReplacesTheMasterDataAndTheIndexesOpen) {
  // The server's copy: the register's tables with one article renamed; a back office serves tables, memos
  // and indexes, never this program's change notes (which the check of the tables makes).
  const std::string served = dir_.file("served");
  fs::create_directories(served);
  for (const auto& e : fs::directory_iterator(dat_)) {
    if (e.path().extension() != ".NTJ") fs::copy_file(e.path(), served + "/" + e.path().filename().string());
  }
  {
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(served + "/LA1000.DBF", false, t).ok());
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("LA05", Value("NEU VOM SERVER")).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  server_.set_tables_folder(served);
  set_online("DATE", "20000101");
  EXPECT_TRUE(WEBTEST());
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].type, "999");
  auto names = shared::deserialize_value(*xbase::base64_decode(reqs[0].wert));
  auto sums = shared::deserialize_value(*xbase::base64_decode(reqs[0].code));
  ASSERT_TRUE(names && sums);
  EXPECT_EQ(names->as_list()->size(), 28u);
  ASSERT_EQ(sums->as_list()->size(), 28u);
  EXPECT_EQ((*sums->as_list())[0].as_text(), "1111");
  EXPECT_EQ((*sums->as_list())[1].as_text().size(), 32u);
  EXPECT_EQ(slurp(dat_ + "/LA1000.DBF"), slurp(served + "/LA1000.DBF"));
  EXPECT_EQ(shared::GETINISTR("ONLINE", "DATE", "", shared::settings_file()), today_text());
  shared::DBFSTATUS st = shared::DBFOPEN("LA1000");
  ASSERT_FALSE(st.empty());
  dbf::Table* t = dbf::workspace().table(st.area);
  ASSERT_TRUE(t->go_to(1).ok());
  EXPECT_EQ(t->get("LA05").as_text().substr(0, 14), "NEU VOM SERVER");
  shared::DBFCLOSE(st);
  for (const auto& e : fs::directory_iterator(dat_)) EXPECT_NE(e.path().filename().string().rfind(".download", 0), 0u);
}

// The exchange and the download show in the status box which step they are at, one after the other,
// and the box is gone when they end.
TEST_F(SyncTest, ExchangeAndDownloadShowTheirStepsAndClearThem) {
  struct Case {
    std::string job;
    std::vector<std::string> steps;  // in this order among the texts shown
  };
  const std::vector<Case> cases = {
      {"exchange",
       {"Daten pr\x81" "fen Bon...", "Bon 10 synchronisieren...", "Daten pr\x81" "fen Gutschein...",
        "Daten pr\x81" "fen Archiv...", "Daten pr\x81" "fen ZBon...", "Daten pr\x81" "fen TSE..."}},
      {"download",
       {"Daten werden gepr\x81" "ft...", "Daten aktualisieren...", "Daten entpacken LA1000.DBF",
        "Index pr\x81" "fen LA1000"}},
  };
  const std::string served = dir_.file("served");
  fs::create_directories(served);
  fs::copy_file(dat_ + "/LA1000.DBF", served + "/LA1000.DBF");
  server_.set_tables_folder(served);
  SyncSeams& seams = sync_seams();
  seams.GUTSEND = [](int64_t) { return true; };
  seams.ARC2URL = seams.ZBONSEND = seams.TSESEND = [] { return true; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    console::con().screen().clear_all();
    testing_support::StatusBoxTexts shown(*headless_);
    if (c.job == "exchange") {
      book(10, "OFFLINE");
      server_.script(BackofficeReply::wert("OK"));
      EXPECT_TRUE(WEBTEST());
    } else {
      EXPECT_TRUE(GETDATA(1));
    }
    EXPECT_EQ(shown.in_order(c.steps), c.steps.size()) << testing::PrintToString(shown.texts);
    EXPECT_FALSE(testing_support::StatusBoxTexts::shown(console::con().screen()));
  }
}

// A damaged or unsafe download archive leaves every table as it was. Each archive is a test of its own, so
// that they spread over the processors.
class DamagedDownloadTest : public SyncTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string archive(const std::string& what) {
    const std::string la = slurp(dat_ + "/LA1000.DBF");
    // Tables that come out of the archive whole but are no sound tables, each beside a good article table.
    const std::string la_good = served_la_with_new_name();
    auto with_good = [&](std::vector<std::pair<std::string, std::string>> entries) {
      entries.insert(entries.begin(), {"LA1000.DBF", la_good});
      return tools::BackofficeStandin::zip(entries);
    };
    auto patched32 = [](std::string bytes, size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
      return bytes;
    };
    const uint32_t la_count = static_cast<unsigned char>(la_good[4]) | static_cast<unsigned char>(la_good[5]) << 8;
    EXPECT_GT(la_count, 1u);
    std::string ks, ks_memo;
    served_customer_with_memo(ks, ks_memo);
    if (what == "dot-dot") return tools::BackofficeStandin::zip({{"LA1000.DBF", "x"}, {"../evil.DBF", "x"}});
    if (what == "absolute") return tools::BackofficeStandin::zip({{"LA1000.DBF", "x"}, {"/tmp/evil.DBF", "x"}});
    if (what == "folder") return tools::BackofficeStandin::zip({{"LA1000.DBF", "x"}, {"sub/evil.DBF", "x"}});
    const std::string good =
        tools::BackofficeStandin::zip({{"LA1000.DBF", std::string(la.size(), 'x')}, {"ZZ.DBF", "abc"}});
    if (what == "truncated") return good.substr(0, good.size() / 2);
    if (what == "bad checksum") {
      std::string bad_crc = good;
      for (size_t i = 0; i + 4 < bad_crc.size(); ++i) {
        if (bad_crc.compare(i, 4, "PK\x01\x02") == 0) bad_crc[i + 16] ^= 0x55;
        if (bad_crc.compare(i, 4, "PK\x03\x04") == 0) bad_crc[i + 14] ^= 0x55;
        if (bad_crc.compare(i, 4, "PK\x07\x08") == 0) bad_crc[i + 4] ^= 0x55;
      }
      return bad_crc;
    }
    if (what == "garbage table") return with_good({{"KS1000.DBF", std::string(4096, 'g')}});
    if (what == "header count above the records") {
      return with_good({{"KW1000.DBF", patched32(la_good, 4, la_count + 5)}});
    }
    if (what == "header count below the records") {
      return with_good({{"KW1000.DBF", patched32(la_good, 4, la_count - 1)}});
    }
    if (what == "bytes after the records") return with_good({{"KW1000.DBF", la_good + std::string(300, 'x')}});
    if (what == "memo header beyond the memo file") {
      return with_good({{"KS1000.DBF", ks}, {"KS1000.DBT", patched32(ks_memo, 0, 1183367150u)}});
    }
    if (what == "memo reference beyond the memo file") {
      // The record's memo reference (KS35, its last field) pointing far beyond the memo file.
      std::string ks_bad_reference = ks;
      ks_bad_reference.replace(ks.size() - (ks.back() == '\x1A' ? 11 : 10), 10, "      9999");
      EXPECT_EQ(ks.substr(ks.size() - (ks.back() == '\x1A' ? 11 : 10), 10), "         1");
      return with_good({{"KS1000.DBF", ks_bad_reference}, {"KS1000.DBT", ks_memo}});
    }
    if (what == "memo file missing") return with_good({{"KS1000.DBF", ks}});
    if (what == "too many entries") {
      std::vector<std::pair<std::string, std::string>> many;
      for (int i = 0; i < 1100; ++i) many.push_back({"F" + std::to_string(i) + ".TXT", "x"});
      return tools::BackofficeStandin::zip(many);
    }
    // Names the register finds ignoring case: the check would read one file, the register open the other.
    if (what == "names colliding ignoring case") {
      return with_good({{"KS1000.DBF", ks}, {"ks1000.dbt", ks_memo}, {"KS1000.DBT", patched32(ks_memo, 0, 2147483632u)}});
    }
    if (what == "table names colliding ignoring case") return with_good({{"la1000.dbf", la_good}});
    // Names no table, memo or index file has.
    if (what == "line end in a name") return with_good({{"EVIL\n.TXT", "x"}});
    if (what == "escape in a name") return with_good({{"EVIL\x1b[2J.TXT", "x"}});
    if (what == "blank in a name") return with_good({{"EVIL 1.TXT", "x"}});
    if (what == "hidden name") return with_good({{".EVIL", "x"}});
    // Indexes a rebuild would refuse, with their table or for the one installed: the header reads, but the
    // key (65535 bytes long) is refused.
    if (what.rfind("index with a key too long", 0) == 0) {
      const std::string path = dir_.file("served-ntx.NTX");
      dbf::NtxSpec spec;
      spec.key_text = "SPACE(65535)";
      spec.key_size = 10;
      EXPECT_TRUE(dbf::NtxIndex::create(path, spec, {}).ok());
      const std::string too_long_key = slurp(path);
      fs::remove(path);
      EXPECT_TRUE(fs::exists(dat_ + "/KS1000.DBF"));
      if (what == "index with a key too long, with its table") return with_good({{"LA1001.NTX", too_long_key}});
      if (what == "index with a key too long, alone") return tools::BackofficeStandin::zip({{"KS1001.NTX", too_long_key}});
    }
    // An index whose key gives a text on one record and a number on the others, whichever comes first; or
    // a text on every row but a number on a blank record, which every append makes before it fills the
    // fields: no index file holds keys of two types.
    if (what.rfind("index with a key of two types", 0) == 0) {
      const std::string path = dir_.file("served-ntx.NTX");
      dbf::NtxSpec spec;
      spec.key_text = what.find("number first") != std::string::npos ? "IIF(RECNO()=1,LA04,LA05)"
                      : what.find("blank record") != std::string::npos ? "IIF(EMPTY(LA05),LA04,LA05)"
                                                                        : "IIF(RECNO()=1,LA05,LA04)";
      spec.key_size = 20;
      EXPECT_TRUE(dbf::NtxIndex::create(path, spec, {}).ok());
      const std::string two_types = slurp(path);
      fs::remove(path);
      if (what.find("with its table") != std::string::npos) return with_good({{"LA1001.NTX", two_types}});
      return tools::BackofficeStandin::zip({{"LA1001.NTX", two_types}});
    }
    ADD_FAILURE() << "no such case: " << what;
    return "";
  }
};

TEST_P(DamagedDownloadTest, LeavesEveryTableAsItWas) {
  const std::string bytes = archive(GetParam());
  if (HasFailure()) return;
  const auto before = snapshot();
  const auto installed = installation();
  server_.script(BackofficeReply::wert(xbase::base64_encode(bytes)));
  EXPECT_FALSE(GETDATA(0));
  EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{});
  EXPECT_EQ(testing_support::changed_files(installed, installation()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root_ + "evil.DBF"));
  if (std::string(GetParam()) == "escape in a name") {
    // The reason is logged with the name shown, never with its escape byte.
    const std::string log = slurp(shared::log_file(".log"));
    EXPECT_NE(log.find("EVIL\\x1B[2J.TXT"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, DamagedDownloadTest,
                         ::testing::Values("dot-dot", "absolute", "folder", "truncated", "bad checksum", "garbage table",
                                           "header count above the records", "header count below the records",
                                           "bytes after the records", "memo header beyond the memo file",
                                           "memo reference beyond the memo file", "memo file missing",
                                           "too many entries", "names colliding ignoring case",
                                           "table names colliding ignoring case", "line end in a name",
                                           "escape in a name", "blank in a name", "hidden name",
                                           "index with a key too long, with its table",
                                           "index with a key too long, alone",
                                           "index with a key of two types, with its table",
                                           "index with a key of two types, number first, alone",
                                           "index with a key of two types on a blank record, with its table",
                                           "index with a key of two types on a blank record, alone"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// The register's own receipt table is never replaced, garbage or not, and a good archive is no download
// unless it comes with a complete 2xx answer.
TEST_F(SyncTest, AGoodArchiveIsADownloadOnlyWithA2xxAnswerAndNeverReplacesTheOwnTables) {
  const std::string la_good = served_la_with_new_name();
  std::string ks, ks_memo;
  served_customer_with_memo(ks, ks_memo);
  const auto before = snapshot();
  server_.script(BackofficeReply::wert(
      xbase::base64_encode(tools::BackofficeStandin::zip({{"KT2000.DBF", std::string(4096, 'g')}}))));
  GETDATA(0);
  EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{});
  const std::string good_archive =
      tools::BackofficeStandin::zip({{"LA1000.DBF", la_good}, {"KS1000.DBF", ks}, {"KS1000.DBT", ks_memo}});
  for (int status : {500, 404, 302}) {
    server_.script(BackofficeReply::wert(xbase::base64_encode(good_archive), status));
    EXPECT_FALSE(GETDATA(0)) << status;
    EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{}) << status;
  }
  server_.script(BackofficeReply::wert(xbase::base64_encode(good_archive)));
  EXPECT_TRUE(GETDATA(0));
  EXPECT_EQ(slurp(dat_ + "/LA1000.DBF"), la_good);
  // An entry spelled in other letters replaces the file the register opens, not one beside it.
  server_.script(BackofficeReply::wert(xbase::base64_encode(tools::BackofficeStandin::zip({{"ks1000.dbf", ks}, {"Ks1000.Dbt", ks_memo}}))));
  EXPECT_TRUE(GETDATA(0));
  EXPECT_FALSE(fs::exists(dat_ + "/ks1000.dbf"));
  EXPECT_FALSE(fs::exists(dat_ + "/Ks1000.Dbt"));
  EXPECT_EQ(slurp(dat_ + "/KS1000.DBF"), ks);
  EXPECT_EQ(slurp(dat_ + "/KS1000.DBT"), ks_memo);
  EXPECT_FALSE(fs::exists(root_ + "evil.DBF"));
  EXPECT_EQ(shared::GETINISTR("ONLINE", "DATE", "", shared::settings_file()), today_text());
}

// A download holding a table's change note that names the register's own article index and an index file
// outside the program folder, each with the key of a record they hold: checking the archive touches neither,
// whether the archive is refused (it also holds a damaged table) or taken, and no note comes out of it.
TEST_F(SyncTest, ANoteInADownloadIsNeverActedOnNorTaken) {
  testing_support::TempDir outside;
  fs::copy_file(dat_ + "/LA1004.NTX", outside.file("LA1004.NTX"));
  const dbf::NtxEntry first = testing_support::first_index_entry(dat_ + "/LA1004.NTX");
  ASSERT_GT(first.recno, 0u);
  const std::string note = testing_support::crafted_note_file(
      first.recno, {{dat_ + "/LA1004.NTX", {first.key}}, {outside.file("LA1004.NTX"), {first.key}}, {"../DAT/LA1004.NTX", {first.key}}});
  const std::string la_good = served_la_with_new_name();
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"LA1000.DBF", la_good}, {"LA1004.NTX", slurp(dat_ + "/LA1004.NTX")}, {"LA1000.NTJ", note}};
  auto refused = entries;
  refused.push_back({"KS1000.DBF", std::string(4096, 'g')});
  const auto before = installation();
  const std::string outside_before = slurp(outside.file("LA1004.NTX"));
  server_.script(BackofficeReply::wert(xbase::base64_encode(tools::BackofficeStandin::zip(refused))));
  EXPECT_FALSE(GETDATA(0));
  EXPECT_EQ(testing_support::changed_files(before, installation()), std::vector<std::string>{});
  EXPECT_TRUE(slurp(outside.file("LA1004.NTX")) == outside_before) << "the index outside changed";
  server_.script(BackofficeReply::wert(xbase::base64_encode(tools::BackofficeStandin::zip(entries))));
  EXPECT_TRUE(GETDATA(0));
  EXPECT_TRUE(slurp(dat_ + "/LA1000.DBF") == la_good);
  EXPECT_TRUE(slurp(dat_ + "/LA1000.NTJ") != note) << "the note was taken";
  EXPECT_TRUE(slurp(outside.file("LA1004.NTX")) == outside_before) << "the index outside changed";
}

TEST_F(SyncTest, AReplyBeyondItsBoundIsRefusedWithoutBeingHeldAndTheTraceHoldsOnlyTheStartOfABody) {
  ctx().settings.NDEBUG_ = 2;
  const auto before = snapshot();
  // The bounds lowered, so that replies many times their size take the same refusal as a reply of
  // gigabytes would at the real bounds, in a fraction of the time.
  reply_bounds() = {uint64_t{64} << 10, uint64_t{1} << 20};
  const uint64_t huge = uint64_t{16} << 20;
  // Announced by its length, or only found out while it comes.
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with length" : "without length");
    server_.script(BackofficeReply::huge(huge, with_length));
    EXPECT_FALSE(GETDATA(0));
    EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{});
    server_.script(BackofficeReply::huge(huge, with_length));
    EXPECT_FALSE(DATSEND("http://" + server_.host() + "/dat/data.html?type=993&wert=x"));
  }
  reply_bounds() = {};
  // A download of real size still comes; of its body only the start is traced.
  server_.set_tables_folder(dat_);
  ASSERT_TRUE(GETDATA(0));
  EXPECT_GT(fs::file_size(dat_ + "/LA1000.DBF"), 0u);
  EXPECT_LT(fs::file_size(shared::log_file(".deb")), 4 * kTracedBodyBytes + 4096);
  EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name.rfind(".", 0), 0u) << name;
    EXPECT_NE(e.path().extension(), ".zip") << name;
  }
}

// The download's reply is decoded as it arrives; what counts is the object's own member "wert", however
// the server writes it (escaped slashes, escaped letters, line breaks, other members around it), and a reply
// beyond the bound (here a small one) or with a second "wert" is no download.
TEST_F(SyncTest, TheDownloadIsDecodedAsItArrivesAndAReplyBeyondItsBoundChangesNothing) {
  const std::string la = served_la_with_new_name();
  const std::string b64 = xbase::base64_encode(tools::BackofficeStandin::zip({{"LA1000.DBF", la}}));
  ASSERT_NE(b64.find('/'), std::string::npos);
  std::string slashes = b64, letters = b64, lines = b64;
  for (size_t at = 0; (at = slashes.find('/', at)) != std::string::npos; at += 2) slashes.replace(at, 1, "\\/");
  letters.replace(0, 1, "\\u00" + [&] { char h[3]; std::snprintf(h, sizeof h, "%02X", b64[0]); return std::string(h); }());
  for (size_t at = 76; at < lines.size(); at += 78) lines.insert(at, "\\r\\n");
  const std::string plain = "{\"wert\":\"" + b64 + "\"}";
  uint64_t& limit = reply_bounds().download;
  const uint64_t saved_limit = limit;
  limit = plain.size() + 4096;
  struct Case {
    std::string what, body;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"escaped slashes", "{\"wert\":\"" + slashes + "\"}", true},
      {"a letter escaped", "{\"wert\":\"" + letters + "\"}", true},
      {"line breaks", "{\"wert\":\"" + lines + "\"}", true},
      {"other members around it", "{\"a\":{\"wert\":\"QUJD\"},\"b\":[\"wert\",1], \"wert\" : \"" + b64 + "\",\"c\":\"}\"}", true},
      {"its name escaped", "{\"w\\u0065rt\":\"" + b64 + "\"}", true},
      {"just within the bound", plain + std::string(limit - plain.size(), ' '), true},
      {"beyond the bound", plain + std::string(limit - plain.size() + 1, ' '), false},
      {"\"wert\" twice", "{\"wert\":\"" + b64 + "\",\"wert\":\"" + b64 + "\"}", false},
      {"a character no Base64 has", "{\"wert\":\"" + b64.substr(0, 100) + "\\u00e9" + b64.substr(100) + "\"}", false},
      {"cut in the middle", "{\"wert\":\"" + b64.substr(0, b64.size() / 2), false},
      {"not text", "{\"wert\":[\"" + b64 + "\"]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The installed article table as it was before, whatever the case before did.
    ASSERT_NO_FATAL_FAILURE({
      auto t = open("LA1000");
      ASSERT_TRUE(t->go_to(1).ok());
      ASSERT_TRUE(t->lock_record());
      ASSERT_TRUE(t->put("LA05", Value("ALT")).ok());
      ASSERT_TRUE(t->commit().ok());
      t->unlock_all();
      t->close();
    });
    const auto before = c.taken ? std::map<std::string, std::string>() : installation();
    server_.script(BackofficeReply::raw(c.body));
    EXPECT_EQ(GETDATA(1), c.taken);
    if (c.taken) {
      EXPECT_EQ(slurp(dat_ + "/LA1000.DBF"), la);
    } else {
      EXPECT_EQ(testing_support::changed_files(before, installation()), std::vector<std::string>{});
    }
    for (const auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().extension(), ".zip") << e.path();
  }
  limit = saved_limit;
}

// A reply whose "wert" does not decode is no download: nothing of the installation changes and the log
// says what was wrong; the run that asked for it shows the alert of a failed download.
TEST_F(SyncTest, AWertThatDoesNotDecodeIsLoggedAndChangesNothing) {
  const std::string b64 = xbase::base64_encode(tools::BackofficeStandin::zip({{"LA1000.DBF", served_la_with_new_name()}}));
  struct Case {
    std::string what, body, logged;
  };
  const std::vector<Case> cases = {
      {"a character no Base64 has", "{\"wert\":\"" + b64.substr(0, 100) + "!" + b64.substr(100) + "\"}", "ERROR DATA BASE64"},
      {"an escaped letter no Base64 has", "{\"wert\":\"" + b64.substr(0, 100) + "\\u00e9" + b64.substr(100) + "\"}",
       "ERROR DATA BASE64"},
      {"one character beyond whole groups", "{\"wert\":\"" + b64.substr(0, 101) + "\"}", "ERROR DATA BASE64"},
      {"\"wert\" twice", "{\"wert\":\"" + b64 + "\",\"wert\":\"" + b64 + "\"}", "ERROR DATA WERT"},
  };
  const std::string log = shared::log_file(".log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool run : {false, true}) {
      // A run with the download due, or the download alone.
      if (run) set_online("DATE", "20000101");
      const auto before = installation();
      const std::string log_before = slurp(log);
      ui_.alerts.clear();
      server_.script(BackofficeReply::raw(c.body));
      if (run) {
        EXPECT_FALSE(WEBTEST());
        EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Achtung Server nicht verf\x81gbar!"}));
      } else {
        EXPECT_FALSE(GETDATA(1));
      }
      EXPECT_EQ(testing_support::changed_files(before, installation()), std::vector<std::string>{});
      const std::string log_after = slurp(log);
      ASSERT_EQ(log_after.compare(0, log_before.size(), log_before), 0);
      const std::string added = log_after.substr(log_before.size());
      const size_t at = added.find(" " + c.logged + "\r\n");
      EXPECT_NE(at, std::string::npos) << added;
      EXPECT_EQ(added.find("ERROR DATA"), at + 1) << added;
      EXPECT_EQ(added.rfind("ERROR DATA"), at + 1) << added;
      if (run) set_online("DATE", today_text());
    }
  }
}

// A link planted under the name the next download archive takes, leading to a file elsewhere: the file
// keeps every byte, and the download comes all the same. The archive's name holds the time to the
// millisecond, so links stand under every name of the next seconds.
TEST_F(SyncTest, ALinkUnderTheArchivesNameIsNeverWrittenThrough) {
  testing_support::TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  const std::string victim_bytes(30000, 'v');
  testing_support::spit(victim, victim_bytes);
  const std::string la = served_la_with_new_name();
  const xbase::Timestamp from = xbase::Timestamp::now();
  constexpr int kPlanted = 20000;  // milliseconds ahead
  std::vector<std::string> links;
  for (int ms = 0; ms < kPlanted; ++ms) {
    xbase::Timestamp t = from;
    t.ms += ms;
    if (t.ms >= 86400000) break;  // past midnight: the day part of the name changes; not needed here
    links.push_back(root_ + archive_stamp(t) + ".zip");
    fs::create_symlink(victim, links.back());
  }
  server_.script(BackofficeReply::wert(xbase::base64_encode(tools::BackofficeStandin::zip({{"LA1000.DBF", la}}))));
  EXPECT_TRUE(GETDATA(1));
  EXPECT_TRUE(slurp(victim) == victim_bytes) << "the file behind the link changed";
  EXPECT_TRUE(slurp(dat_ + "/LA1000.DBF") == la);
  // The download took one of the names: that link was replaced by the archive, which went after the
  // unpacking; every other link stands.
  size_t gone = 0;
  for (const std::string& l : links) gone += fs::is_symlink(fs::symlink_status(l)) ? 0 : 1;
  EXPECT_EQ(gone, 1u);
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().filename().string().rfind(".", 0), 0u) << e.path();
  for (const std::string& l : links) fs::remove(l);
}

TEST_F(SyncTest, ADownloadedRegisterRecordNeverLowersTheReceiptCounter) {
  {
    auto t = open("KT1000");
    while (t->reccount() < 1) ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("KT04", Value(int64_t{500})).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  const std::string served = dir_.file("served");
  fs::create_directories(served);
  for (const char* ext : {".DBF", ".DBT"}) {
    if (fs::exists(dat_ + "/KT1000" + ext)) fs::copy_file(dat_ + "/KT1000" + ext, served + "/KT1000" + ext);
  }
  {
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(served + "/KT1000.DBF", false, t).ok());
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("KT04", Value(int64_t{450})).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  server_.set_tables_folder(served);
  ASSERT_TRUE(GETDATA(0));
  auto t = open("KT1000");
  ASSERT_TRUE(t->go_to(1).ok());
  EXPECT_EQ(t->get("KT04").as_integer(), 500);
}

// The back office's copies of the register's own tables (its register record without this register's row,
// other receipts, other vouchers) never take the place of the register's: its counters, receipts, cash
// book, vouchers, stored orders and signatures stay byte for byte; an own table it does not have yet (the
// closing records) is taken.
TEST_F(SyncTest, ADownloadNeverReplacesTheRegistersOwnTablesAndTakesOnlyThoseMissing) {
  ctx().settings.NKASSE = 2;
  ASSERT_TRUE(DBFTEST());
  book(7, "OFFLINE");
  const std::string served = dir_.file("served");
  fs::create_directories(served);
  for (const auto& e : fs::directory_iterator(dat_)) {
    const std::string name = e.path().filename().string();
    const std::string head = name.substr(0, 2);
    if (head == "KT" || head == "GU" || head == "GP") fs::copy_file(e.path(), served + "/" + name);
  }
  {
    // The back office's register record table holds only register 1's row, its cash book nothing.
    for (const OwnTable& own : own_tables()) {
      const std::string name = own.name;
      if (name != "KT1000" && name != "KT5000") continue;
      fs::remove(served + "/" + name + ".DBF");
      fs::remove(served + "/" + name + ".DBT");
      ASSERT_TRUE(dbf::Table::create(served + "/" + name + ".DBF", own.fields).ok());
    }
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(served + "/KT1000.DBF", false, t).ok());
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("KT04", Value(int64_t{450})).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  // The register has no closing records yet; the server sends its table.
  ASSERT_TRUE(fs::exists(served + "/KT7000.DBF"));
  fs::remove(dat_ + "/KT7000.DBF");
  std::map<std::string, std::string> own;
  for (const auto& [name, bytes] : snapshot()) {
    if (name.rfind("KT", 0) == 0 || name.rfind("GU", 0) == 0 || name.rfind("GP", 0) == 0) own[name] = bytes;
  }
  server_.set_tables_folder(served);
  ASSERT_TRUE(GETDATA(0));
  for (const auto& [name, bytes] : own) EXPECT_TRUE(slurp(dat_ + "/" + name) == bytes) << name;
  EXPECT_EQ(slurp(dat_ + "/KT7000.DBF"), slurp(served + "/KT7000.DBF"));
  EXPECT_EQ(mark(7), "OFFLINE");
}

// A table that arrives without its index files is not searched through the indexes of the table it
// replaced: each of them is checked, and rebuilt from its own key when it no longer fits.
TEST_F(SyncTest, TheIndexesOfADownloadedTableFitItsNewRows) {
  const std::string served = dir_.file("served");
  fs::create_directories(served);
  fs::copy_file(dat_ + "/LA1000.DBF", served + "/LA1000.DBF");
  {
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(served + "/LA1000.DBF", false, t).ok());
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("LA05", Value("NEU VOM SERVER")).ok());
    ASSERT_TRUE(t->commit().ok());
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("LA04", Value(int64_t{987654})).ok());
    ASSERT_TRUE(t->put("LA05", Value("ANGEKOMMEN")).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  std::vector<std::string> indexes;
  for (const auto& e : fs::directory_iterator(dat_)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("LA10", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".NTX") {
      indexes.push_back(name.substr(0, name.size() - 4));
    }
  }
  ASSERT_GE(indexes.size(), 4u);
  std::sort(indexes.begin(), indexes.end());
  const std::string old_index = dir_.file(indexes[0] + ".NTX");
  fs::copy_file(dat_ + "/" + indexes[0] + ".NTX", old_index);
  server_.set_tables_folder(served);
  ASSERT_TRUE(GETDATA(1));
  auto t = open("LA1000", indexes);
  for (int order = 1; order <= t->index_count(); ++order) EXPECT_TRUE(t->check_index(order).ok()) << indexes[order - 1];
  ASSERT_TRUE(t->set_order(1).ok());  // LA1001: the article code in lower case
  ASSERT_TRUE(t->seek(Value("neu vom server"), dbf::SeekMode::kPrefix).ok());
  EXPECT_TRUE(t->found());
  ASSERT_TRUE(t->seek(Value("angekommen"), dbf::SeekMode::kPrefix).ok());
  EXPECT_TRUE(t->found());
  t->close();
  // An index file that comes without its table, made for the table as it was before.
  fs::remove_all(served);
  fs::create_directories(served);
  fs::copy_file(old_index, served + "/" + indexes[0] + ".NTX");
  ASSERT_TRUE(GETDATA(1));
  t = open("LA1000", indexes);
  for (int order = 1; order <= t->index_count(); ++order) EXPECT_TRUE(t->check_index(order).ok()) << indexes[order - 1];
}

TEST_F(SyncTest, ABacklogTooLongForOneRequestGoesInSeveralAndEachAcceptedOneMarksItsRows) {
  {
    auto t = open("KT8000", {"KT8001", "KT8002"});
    for (int64_t n = 1; n <= 80; ++n) {
      ASSERT_TRUE(t->append().ok());
      ASSERT_TRUE(t->put("KT00", Value(n)).ok());
      ASSERT_TRUE(t->put("KT07", Value(std::string(200, 'S'))).ok());
      ASSERT_TRUE(t->put("KT09", Value(int64_t{0})).ok());
      ASSERT_TRUE(t->commit().ok());
    }
    t->unlock_all();
    t->close();
  }
  std::vector<size_t> sizes;
  int accept = 2;
  set_datsend_sender([&](const std::string& address) {
    EXPECT_LE(address.size() - address.find("&wert=") - 6, kMaxPayloadChars + 400);
    auto v = shared::deserialize_value(*xbase::base64_decode(address.substr(address.find("&wert=") + 6)));
    sizes.push_back(v ? v->as_list()->size() : 0);
    return accept-- > 0;
  });
  auto sent = [&] {
    auto t = open("KT8000");
    int marked = 0;
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      marked += t->get("KT09").as_integer() == 1;
    }
    t->close();
    return marked;
  };
  EXPECT_FALSE(TSESEND());
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sent(), static_cast<int>(sizes[0] + sizes[1]));
  accept = 100;
  sizes.clear();
  EXPECT_TRUE(TSESEND());
  EXPECT_GT(sizes.size(), 1u);
  EXPECT_EQ(sent(), 80);
}

// The voucher group's own upload: the rows go when the server takes them and wait when it refuses or
// cannot be reached.
TEST_F(SyncTest, VouchersAreMarkedOnlyWhenTheServerTookThemAndGoAgainWithTheNextRun) {
  ASSERT_EQ(GUTSAVE(501, 20.0), "100000");
  ASSERT_EQ(GUTSAVE(502, 30.0), "100001");
  {
    auto gp = open("GP1000", {"GP1001", "GP1002"});
    ASSERT_TRUE(gp->append().ok());
    ASSERT_TRUE(gp->put("GP04", Value(int64_t{100000})).ok());
    ASSERT_TRUE(gp->put("GP05", Value(int64_t{7})).ok());
    ASSERT_TRUE(gp->put("GP07", Value(5.0)).ok());
    ASSERT_TRUE(gp->put("GP08", Value(int64_t{1})).ok());
    ASSERT_TRUE(gp->commit().ok());
    gp->unlock_all();
    gp->close();
  }
  // Counter row taken, the first voucher refused, the second lost with the connection.
  server_.script(BackofficeReply::wert("OK"));
  server_.script(BackofficeReply::wert("nein"));
  server_.script(BackofficeReply::close());
  EXPECT_TRUE(WEBTEST());
  EXPECT_EQ(voucher_marks(), (std::map<int64_t, int64_t>{{-1, 0}, {100000, 1}, {100001, 1}}));
  EXPECT_EQ(column("GP1000", "GP08"), (std::vector<int64_t>{1}));
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Achtung Gutschein 100000 pr\x81" "fen!",
                                                 "Achtung Gutschein 100001 pr\x81" "fen!"}));
  std::vector<Value> sent = payloads("995");
  ASSERT_EQ(sent.size(), 3u);
  // The counter row's own request: header numbers as numbers, the counter row twice, no redemptions.
  const xbase::List& counter = *sent[0].as_list();
  ASSERT_EQ(counter.size(), 3u);
  EXPECT_EQ(*counter[0].as_list(), (xbase::List{Value(int64_t{1}), Value(int64_t{-1}), Value(int64_t{1})}));
  ASSERT_EQ(counter[1].as_list()->size(), 2u);
  EXPECT_EQ((*(*counter[1].as_list())[0].as_list())[4].as_text(), "-1");
  EXPECT_TRUE(counter[2].as_list()->empty());
  // The first voucher's request: its row (the counter row was taken) and its redemption row.
  const xbase::List& first = *sent[1].as_list();
  ASSERT_EQ(first[1].as_list()->size(), 1u);
  EXPECT_EQ((*(*first[1].as_list())[0].as_list())[4].as_text(), "100000");
  ASSERT_EQ(first[2].as_list()->size(), 1u);
  EXPECT_EQ((*(*first[2].as_list())[0].as_list())[4].as_text(), "100000");

  // The server is not reachable at all: nothing changes.
  ui_.alerts.clear();
  ctx().settings.CWSHOST = "127.0.0.1:1";
  EXPECT_FALSE(GUTSEND(100000));
  EXPECT_EQ(voucher_marks(), (std::map<int64_t, int64_t>{{-1, 0}, {100000, 1}, {100001, 1}}));

  // The next run sends both vouchers again and now marks them, with who changed them and when.
  ctx().settings.CWSHOST = server_.host();
  server_.clear_requests();
  EXPECT_TRUE(WEBTEST());
  EXPECT_EQ(payloads("995").size(), 2u);
  EXPECT_EQ(voucher_marks(), (std::map<int64_t, int64_t>{{-1, 0}, {100000, 0}, {100001, 0}}));
  EXPECT_EQ(column("GP1000", "GP08"), (std::vector<int64_t>{0}));
  auto gu = open("GU1000");
  ASSERT_TRUE(gu->go_to(1).ok());
  EXPECT_EQ(gu->get("GU02").as_text().substr(0, 7), "KASSE 1");
  EXPECT_EQ(gu->get("GU03").as_date(), xbase::Date::today());
  gu->close();
  EXPECT_TRUE(ui_.alerts.empty());
  server_.clear_requests();
  EXPECT_FALSE(GUTSEND(100000));  // nothing waits: no request
  EXPECT_TRUE(server_.requests().empty());
}

// Closing records and stored orders too long for one request: each accepted batch is marked, a refused
// batch and every later one wait for the next run, which sends only those.
TEST_F(SyncTest, ClosingsAndStoredOrdersGoInBatchesMarkedPerAcceptedRequest) {
  const std::string id = KASSENID();
  {
    auto kt7 = open("KT7000");
    for (int64_t n = 1; n <= 90; ++n) {
      ASSERT_TRUE(kt7->append().ok());
      ASSERT_TRUE(kt7->put("KT00", Value(n == 5 ? std::string("QW99999999") : id)).ok());  // 5: another register
      ASSERT_TRUE(kt7->put("KT02", Value(n)).ok());
      for (const char* f : {"KT07", "KT08", "KT10"}) {
        ASSERT_TRUE(kt7->put(f, Value(std::string(40, 'Z'))).ok());
      }
      ASSERT_TRUE(kt7->put("KT16", Value(int64_t{0})).ok());
      ASSERT_TRUE(kt7->commit().ok());
    }
    kt7->unlock_all();
    kt7->close();
    auto kt6 = open("KT6000", {"KT6001"});
    for (int64_t n = 1; n <= 700; ++n) {
      ASSERT_TRUE(kt6->append().ok());
      ASSERT_TRUE(kt6->put("KT00", Value(1000 + n / 10)).ok());
      ASSERT_TRUE(kt6->put("KT01", Value(int64_t{0})).ok());
      ASSERT_TRUE(kt6->put("KT02", Value(4000000000 + n)).ok());
      ASSERT_TRUE(kt6->put("KT03", Value(int64_t{3})).ok());
      ASSERT_TRUE(kt6->commit().ok());
    }
    kt6->unlock_all();
    kt6->close();
  }
  // The i-th request of a type, rows counted.
  auto sizes = [&](const std::string& type) {
    std::vector<size_t> out;
    for (const Value& v : payloads(type)) out.push_back(v.is_list() ? v.as_list()->size() : 0);
    return out;
  };
  auto marked = [&](const std::string& table, const std::string& field) {
    size_t n = 0;
    for (int64_t v : column(table, field)) n += v == 1;
    return n;
  };
  struct Case {
    std::string type, table, field;
    std::function<bool()> upload;
    size_t rows;
  };
  const std::vector<Case> cases = {{"994", "KT7000", "KT16", [] { return ZBONSEND(); }, 89},
                                   {"996", "KT6000", "KT01", [] { return ARC2URL(); }, 700}};
  for (const Case& c : cases) {
    server_.clear_requests();
    server_.script(BackofficeReply::wert("OK"));
    server_.script(BackofficeReply::wert("nein"));
    EXPECT_FALSE(c.upload()) << c.type;
    std::vector<size_t> first = sizes(c.type);
    ASSERT_EQ(first.size(), 2u) << c.type;  // the refused request ends the upload
    EXPECT_EQ(marked(c.table, c.field), first[0]) << c.type;
    for (const auto& r : server_.requests()) EXPECT_LE(r.wert.size(), kMaxPayloadChars) << c.type;
    server_.clear_requests();
    EXPECT_TRUE(c.upload()) << c.type;
    std::vector<size_t> second = sizes(c.type);
    EXPECT_GE(second.size(), 2u) << c.type;
    size_t total = 0;
    for (size_t n : second) total += n;
    EXPECT_EQ(first[0] + total, c.rows) << c.type;
    EXPECT_EQ(marked(c.table, c.field), c.rows) << c.type;
    server_.clear_requests();
    EXPECT_TRUE(c.upload()) << c.type;  // nothing waits: nothing sent
    EXPECT_TRUE(server_.requests().empty()) << c.type;
  }
  // The other register's closing record was never sent.
  EXPECT_EQ(column("KT7000", "KT16")[4], 0);
}

TEST_F(SyncTest, JobFilesGoCompressedAndStayUntilAccepted) {
  const std::string job = root_ + "TMP/JOB1";
  std::ofstream(job) << "Rechnung 1\r\n";
  server_.script(BackofficeReply::wert("nein"));
  EXPECT_FALSE(GDIDATA());
  EXPECT_TRUE(fs::exists(job));
  EXPECT_TRUE(GDIDATA());
  EXPECT_FALSE(fs::exists(job));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].type, "997");
  // Handed to a folder instead: moved, also across file systems (/dev/shm is another one on most hosts).
  std::ofstream(job) << "Rechnung 2\r\n";
  const std::string other = dir_.file("other");
  fs::create_directories(other + "/TMP");
  shared::SETINISTR("SYSTEM", "TMPGDI", other, shared::settings_file());
  EXPECT_TRUE(GDIDATA());
  EXPECT_EQ(slurp(other + "/TMP/JOB1"), "Rechnung 2\r\n");
  EXPECT_FALSE(fs::exists(job));
}

TEST(ExtractChecked, AnArchiveBeyondItsBoundsIsRefusedWholeAndLeavesNothing) {
  testing_support::TempDir dir;
  const ArchiveLimits limits{.max_entries = 10, .max_bytes = 1 << 20};
  std::vector<std::pair<std::string, std::string>> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back({"F" + std::to_string(i), "x"});
  struct Case {
    std::string what;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"at the bounds", tools::BackofficeStandin::zip({{"A", std::string(600 << 10, '\0')}, {"B", std::string(424 << 10, '\0')}}), true},
      {"one entry too large", tools::BackofficeStandin::zip({{"A", std::string(2 << 20, '\0')}}), false},
      {"together too large", tools::BackofficeStandin::zip({{"A", std::string(600 << 10, '\0')}, {"B", std::string(600 << 10, '\0')}}), false},
      {"too many entries", tools::BackofficeStandin::zip(eleven), false},
  };
  const std::string zip = dir.file("in.zip");
  const std::string out = dir.file("out");
  for (const auto& c : cases) {
    for (bool kept : {true, false}) {
      SCOPED_TRACE(c.what + (kept ? " kept" : " only checked"));
      fs::create_directories(out);
      std::ofstream(zip, std::ios::binary) << c.bytes;
      std::vector<CheckedEntry> entries;
      std::string why;
      EXPECT_EQ(extract_checked(zip, out, "", [&](const std::string&) { return kept; }, entries, &why, limits), c.ok) << why;
      EXPECT_EQ(entries.empty(), !c.ok || !kept);
      if (!c.ok) {
        EXPECT_TRUE(fs::is_empty(out));
        EXPECT_NE(why.find(zip), std::string::npos) << why;
      }
      discard_checked(entries);
      EXPECT_TRUE(fs::is_empty(out));
      fs::remove_all(out);
    }
  }
}

TEST(MoveFile, AcrossFileSystemsCopiesThenDeletes) {
  if (!fs::exists("/dev/shm")) GTEST_SKIP() << "no second file system";
  testing_support::TempDir dir;
  const std::string from = dir.file("a");
  std::ofstream(from) << "data";
  const std::string to = "/dev/shm/kasse-move-" + std::to_string(::getpid());
  ASSERT_TRUE(move_file(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(slurp(to), "data");
  fs::remove(to);
}

}  // namespace
}  // namespace reg
