// The back-office link against the back-office stand-in: the request's header lines, how replies are
// judged (accepted only "OK", whatever the status), the time-out of a server that never answers, the
// trace without the Authorization value; the synchronisation run's order, its marks and its failure stop;
// the download replacing tables only with intact files, never lowering the receipt counter; the job-file
// hand-over.
#include "register/backoffice/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/console/console.h"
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
    return read_file(served + "/LA1000.DBF");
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
    dbf_bytes = read_file(served + "/KS1000.DBF");
    dbt_bytes = read_file(served + "/KS1000.DBT");
  }
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dat_)) out[e.path().filename().string()] = read_file(e.path().string());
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
  const std::string trace = read_file(shared::log_file(".deb"));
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
  // The server's copy: the register's tables with one article renamed.
  const std::string served = dir_.file("served");
  fs::create_directories(served);
  for (const auto& e : fs::directory_iterator(dat_)) fs::copy_file(e.path(), served + "/" + e.path().filename().string());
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
  EXPECT_EQ(read_file(dat_ + "/LA1000.DBF"), read_file(served + "/LA1000.DBF"));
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

TEST_F(SyncTest, ADamagedOrUnsafeArchiveLeavesEveryTableAsItWas) {
  const std::string la = read_file(dat_ + "/LA1000.DBF");
  std::string good = tools::BackofficeStandin::zip({{"LA1000.DBF", std::string(la.size(), 'x')}, {"ZZ.DBF", "abc"}});
  std::string truncated = good.substr(0, good.size() / 2);
  std::string bad_crc = good;
  for (size_t i = 0; i + 4 < bad_crc.size(); ++i) {
    if (bad_crc.compare(i, 4, "PK\x01\x02") == 0) bad_crc[i + 16] ^= 0x55;
    if (bad_crc.compare(i, 4, "PK\x03\x04") == 0) bad_crc[i + 14] ^= 0x55;
    if (bad_crc.compare(i, 4, "PK\x07\x08") == 0) bad_crc[i + 4] ^= 0x55;
  }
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
  ASSERT_GT(la_count, 1u);
  std::string ks, ks_memo;
  served_customer_with_memo(ks, ks_memo);
  // The record's memo reference (KS35, its last field) pointing far beyond the memo file.
  std::string ks_bad_reference = ks;
  ks_bad_reference.replace(ks.size() - (ks.back() == '\x1A' ? 11 : 10), 10, "      9999");
  ASSERT_EQ(ks.substr(ks.size() - (ks.back() == '\x1A' ? 11 : 10), 10), "         1");
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1100; ++i) many.push_back({"F" + std::to_string(i) + ".TXT", "x"});
  const std::vector<std::pair<std::string, std::string>> archives = {
      {"dot-dot", tools::BackofficeStandin::zip({{"LA1000.DBF", "x"}, {"../evil.DBF", "x"}})},
      {"absolute", tools::BackofficeStandin::zip({{"LA1000.DBF", "x"}, {"/tmp/evil.DBF", "x"}})},
      {"folder", tools::BackofficeStandin::zip({{"LA1000.DBF", "x"}, {"sub/evil.DBF", "x"}})},
      {"truncated", truncated},
      {"bad checksum", bad_crc},
      {"garbage table", with_good({{"KS1000.DBF", std::string(4096, 'g')}})},
      {"header count above the records", with_good({{"KW1000.DBF", patched32(la_good, 4, la_count + 5)}})},
      {"header count below the records", with_good({{"KW1000.DBF", patched32(la_good, 4, la_count - 1)}})},
      {"bytes after the records", with_good({{"KW1000.DBF", la_good + std::string(300, 'x')}})},
      {"memo header beyond the memo file", with_good({{"KS1000.DBF", ks}, {"KS1000.DBT", patched32(ks_memo, 0, 1183367150u)}})},
      {"memo reference beyond the memo file", with_good({{"KS1000.DBF", ks_bad_reference}, {"KS1000.DBT", ks_memo}})},
      {"memo file missing", with_good({{"KS1000.DBF", ks}})},
      {"too many entries", tools::BackofficeStandin::zip(many)},
  };
  const auto before = snapshot();
  for (const auto& [what, bytes] : archives) {
    server_.script(BackofficeReply::wert(xbase::base64_encode(bytes)));
    EXPECT_FALSE(GETDATA(0)) << what;
    EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{}) << what;
  }
  // The register's own receipt table is never replaced, garbage or not.
  server_.script(BackofficeReply::wert(
      xbase::base64_encode(tools::BackofficeStandin::zip({{"KT2000.DBF", std::string(4096, 'g')}}))));
  GETDATA(0);
  EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{});
  // A good archive is no download unless it comes with a complete 2xx answer.
  const std::string good_archive = with_good({{"KS1000.DBF", ks}, {"KS1000.DBT", ks_memo}});
  for (int status : {500, 404, 302}) {
    server_.script(BackofficeReply::wert(xbase::base64_encode(good_archive), status));
    EXPECT_FALSE(GETDATA(0)) << status;
    EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{}) << status;
  }
  server_.script(BackofficeReply::wert(xbase::base64_encode(good_archive)));
  EXPECT_TRUE(GETDATA(0));
  EXPECT_EQ(read_file(dat_ + "/LA1000.DBF"), la_good);
  EXPECT_EQ(read_file(dat_ + "/KS1000.DBT"), ks_memo);
  EXPECT_FALSE(fs::exists(root_ + "evil.DBF"));
  EXPECT_EQ(shared::GETINISTR("ONLINE", "DATE", "", shared::settings_file()), today_text());
}

// A download holding a table's change note that names the register's own article index and an index file
// outside the program folder, each with the key of a record they hold: checking the archive touches neither,
// whether the archive is refused (it also holds a damaged table) or taken, and no note comes out of it.
TEST_F(SyncTest, ANoteInADownloadIsNeverActedOnNorTaken) {
  testing_support::TempDir outside;
  fs::copy_file(dat_ + "/LA1004.NTX", outside.file("LA1004.NTX"));
  dbf::NtxIndex ix;
  ASSERT_TRUE(ix.open(dat_ + "/LA1004.NTX", false).ok());
  ASSERT_TRUE(ix.begin_read().ok());
  bool ok = false;
  ASSERT_TRUE(ix.first(ok).ok());
  ASSERT_TRUE(ok);
  const dbf::NtxEntry first = ix.current();
  ix.end_read();
  ix.close();
  const std::string note = testing_support::crafted_note_file(
      first.recno, {{dat_ + "/LA1004.NTX", {first.key}}, {outside.file("LA1004.NTX"), {first.key}}, {"../DAT/LA1004.NTX", {first.key}}});
  const std::string la_good = served_la_with_new_name();
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"LA1000.DBF", la_good}, {"LA1004.NTX", read_file(dat_ + "/LA1004.NTX")}, {"LA1000.NTJ", note}};
  auto refused = entries;
  refused.push_back({"KS1000.DBF", std::string(4096, 'g')});
  const auto before = testing_support::files_below(root_, ".log");
  const std::string outside_before = read_file(outside.file("LA1004.NTX"));
  server_.script(BackofficeReply::wert(xbase::base64_encode(tools::BackofficeStandin::zip(refused))));
  EXPECT_FALSE(GETDATA(0));
  EXPECT_EQ(testing_support::changed_files(before, testing_support::files_below(root_, ".log")), std::vector<std::string>{});
  EXPECT_TRUE(read_file(outside.file("LA1004.NTX")) == outside_before) << "the index outside changed";
  server_.script(BackofficeReply::wert(xbase::base64_encode(tools::BackofficeStandin::zip(entries))));
  EXPECT_TRUE(GETDATA(0));
  EXPECT_TRUE(read_file(dat_ + "/LA1000.DBF") == la_good);
  EXPECT_TRUE(read_file(dat_ + "/LA1000.NTJ") != note) << "the note was taken";
  EXPECT_TRUE(read_file(outside.file("LA1004.NTX")) == outside_before) << "the index outside changed";
}

TEST_F(SyncTest, AReplyBeyondItsBoundIsRefusedWithoutBeingHeldAndTheTraceHoldsOnlyTheStartOfABody) {
  ctx().settings.NDEBUG_ = 2;
  const auto before = snapshot();
  const uint64_t two_gb = uint64_t{2} << 30;
  // Announced by its length, or only found out while it comes.
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with length" : "without length");
    server_.script(BackofficeReply::huge(two_gb, with_length));
    EXPECT_FALSE(GETDATA(0));
    EXPECT_EQ(testing_support::changed_files(before, snapshot()), std::vector<std::string>{});
    server_.script(BackofficeReply::huge(two_gb, with_length));
    EXPECT_FALSE(DATSEND("http://" + server_.host() + "/dat/data.html?type=993&wert=x"));
  }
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
  for (const auto& [name, bytes] : own) EXPECT_TRUE(read_file(dat_ + "/" + name) == bytes) << name;
  EXPECT_EQ(read_file(dat_ + "/KT7000.DBF"), read_file(served + "/KT7000.DBF"));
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
  EXPECT_EQ(read_file(other + "/TMP/JOB1"), "Rechnung 2\r\n");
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
  EXPECT_EQ(read_file(to), "data");
  fs::remove(to);
}

}  // namespace
}  // namespace reg
