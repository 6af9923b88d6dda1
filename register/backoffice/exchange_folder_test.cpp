// The exchange folder with two installations of the register in two folders sharing one exchange folder:
// a local register and an exchange station that talks to the back-office stand-in. The register's receipts
// reach the station's tables (and its next upload), the master data the register; both archives are read
// by unzip and an archive made by zip is read by the register; a damaged, unsafe or wrongly encrypted
// archive leaves every table of either side byte for byte as it was.
#include "register/backoffice/exchange_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/date.h"
#include "register/backoffice/sync.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/testing/crafted_note.h"
#include "register/testing/demo_register.h"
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
using testing_support::slurp;
using xbase::Value;

// Questions get the first button.
using TestUi = testing_support::ScriptedUi;

// The exit status of a shell command.
int run(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The output of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A zip archive with traditional encryption of the given entries, names stored as given.
std::string encrypted_zip(const std::vector<std::pair<std::string, std::string>>& entries,
                          const std::string& password, bool stored = false) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  EXPECT_EQ(archive_write_set_options(w, "zip:encryption=zipcrypt"), ARCHIVE_OK);
  if (stored) {
    EXPECT_EQ(archive_write_set_options(w, "zip:compression=store"), ARCHIVE_OK);
  }
  archive_write_set_passphrase(w, password.c_str());
  archive_write_set_bytes_in_last_block(w, 1);  // no padding after the end record
  archive_write_open(
      w, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, bytes] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(w, e);
    archive_write_data(w, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

// True when `password` passes the one-byte check of the (single, stored) entry's encryption header, so
// that the reader hands out its data: only the checksum can then tell that the password was wrong.
bool passes_header_check(const std::string& zip_path, const std::string& password) {
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  archive_read_add_passphrase(a, password.c_str());
  bool passes = false;
  archive_entry* e = nullptr;
  if (archive_read_open_filename(a, zip_path.c_str(), 4096) == ARCHIVE_OK &&
      archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[64];
    passes = archive_read_data(a, buf, sizeof buf) > 0;
  }
  archive_read_free(a);
  return passes;
}

// One installation of the register: program folder with its tables in DAT.
struct Install {
  std::string root;  // with trailing "/"
  std::string local; // ONLINE LOCAL
  std::string dat() const { return root + "DAT"; }
};

class ExchangeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_.otherwise = 1;
    console::start_headless();
    shared::set_ui(&ui_);
    ASSERT_TRUE(server_.listening());
    demo_ = dir_.file("QDN");
    tools::DemoOptions o;
    o.articles = 20;
    std::string error;
    ASSERT_TRUE(tools::write_demo_installation(demo_, o, false, &error)) << error;
    exchange_ = dir_.file("exchange");
    fs::create_directories(exchange_);
    served_ = dir_.file("served");
    fs::create_directories(served_);
    server_.set_tables_folder(served_);
    reg_ = {dir_.path() + "/register/", "1"};
    sta_ = {dir_.path() + "/station/", "0"};
    for (Install* i : {&reg_, &sta_}) {
      testing_support::copy_demo_tables(demo_, i->dat());
      fs::create_directories(i->root + "TMP");
      become(*i);
      ASSERT_TRUE(DBFTEST());
      dbf::workspace().close_all();
    }
  }
  void TearDown() override {
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }

  // Makes `i` the running installation.
  void become(const Install& i) {
    dbf::workspace().close_all();
    reset_context();
    sys::set_program_path(i.root + "kasse");
    PathState& p = ctx().paths;
    p.CDIR = i.root;
    p.CAPP = i.root + "kasse";
    p.CPATH_DA = p.CPATH_IN = i.dat();
    p.NPATH = 1;
    shared::table_paths().CPATH_DA = shared::table_paths().CPATH_IN = i.dat();
    ctx().settings.NKASSE = 1;
    ctx().settings.CEXPORT = exchange_;
    ctx().settings.CWSHOST = server_.host();
    ctx().settings.NWSTIME = 2000;
    ctx().reg.CIDNR = "0042";
    const std::string ini = shared::settings_file();
    shared::SETINISTR("ONLINE", "COPY", exchange_, ini);
    shared::SETINISTR("ONLINE", "HOST", server_.host(), ini);
    shared::SETINISTR("ONLINE", "LOCAL", i.local, ini);
    if (shared::GETINISTR("ONLINE", "DATE", "", ini).empty()) shared::SETINI("ONLINE", "DATE", Value(xbase::Date::today()));
  }

  std::unique_ptr<dbf::Table> open(const Install& i, const std::string& name, std::vector<std::string> indexes = {}) {
    std::unique_ptr<dbf::Table> t;
    EXPECT_TRUE(dbf::Table::open(i.dat() + "/" + name + ".DBF", false, t).ok()) << name;
    for (const auto& x : indexes) EXPECT_TRUE(t->add_index(i.dat() + "/" + x + ".NTX").ok()) << x;
    if (!indexes.empty()) t->set_order(1);
    return t;
  }
  void append(const Install& i, const std::string& name, std::vector<std::string> indexes,
              const std::map<std::string, Value>& values) {
    auto t = open(i, name, indexes);
    ASSERT_TRUE(t->append().ok());
    for (const auto& [f, v] : values) ASSERT_TRUE(t->put(f, v).ok()) << f;
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  // A booked receipt on `i`: header, `lines` lines, address and cash-book row marked OFFLINE.
  void receipt(const Install& i, int64_t number, int lines, int64_t state = 1) {
    append(i, "KT2000", {"KT2001", "KT2002"}, {{"KT04", Value(number)}, {"KT10", Value(state)}});
    for (int l = 1; l <= lines; ++l) {
      append(i, "KT3000", {"KT3001"},
             {{"KT04", Value(number)}, {"KT05", Value(int64_t{l})}, {"KT13", Value("Memo " + std::to_string(l))}});
    }
    append(i, "KT4000", {"KT4001"}, {{"KT04", Value(number)}, {"KT05", Value("Kunde " + std::to_string(number))}});
    append(i, "KT5000", {"KT5001", "KT5002"}, {{"KT04", Value(number)}, {"KT00", Value("OFFLINE")}});
  }
  // The rows of `name` on `i` whose KT04 is `number`, each as the value of `field`.
  std::vector<std::string> rows(const Install& i, const std::string& name, int64_t number, const std::string& field) {
    auto t = open(i, name);
    std::vector<std::string> out;
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      if (t->deleted() || t->get("KT04").as_integer() != number) continue;
      std::string v = t->get(field).is_numeric() ? std::to_string(t->get(field).as_integer()) : t->get(field).as_text();
      while (!v.empty() && v.back() == ' ') v.pop_back();
      out.push_back(v);
    }
    t->close();
    return out;
  }
  std::string article_name(const Install& i) {
    auto t = open(i, "LA1000");
    t->go_to(1);
    std::string v = t->get("LA05").as_text();
    t->close();
    return v.substr(0, 14);
  }
  // The server's master data: the station's article table with its first article renamed.
  void serve_renamed_article() {
    fs::copy_file(sta_.dat() + "/LA1000.DBF", served_ + "/LA1000.DBF", fs::copy_options::overwrite_existing);
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(served_ + "/LA1000.DBF", false, t).ok());
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("LA05", Value("NEU VOM SERVER")).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
  }
  std::map<std::string, std::string> snapshot(const Install& i) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(i.dat())) out[e.path().filename().string()] = slurp(e.path().string());
    return out;
  }
  // Every file of the installation `i` but its logs and its settings file (where the station's server run
  // notes the day of its download).
  std::map<std::string, std::string> installation(const Install& i) {
    std::set<std::string> skip{fs::path(shared::settings_file()).filename().string()};
    for (const char* ext : {".log", ".err", ".deb", ".tse"}) skip.insert(fs::path(shared::log_file(ext)).filename().string());
    return testing_support::files_below(i.root, skip);
  }
  // What each side takes from an archive: a renamed article for the register, a receipt of the register's
  // for the station; the station's own download brings nothing. Ends as the station.
  void what_each_side_takes(std::string& article, std::string& receipts) {
    serve_renamed_article();
    receipt(reg_, 20, 1);
    article = slurp(served_ + "/LA1000.DBF");
    receipts = slurp(reg_.dat() + "/KT2000.DBF");
    fs::remove(served_ + "/LA1000.DBF");
    become(sta_);
  }
  std::vector<std::string> entries_of(const std::string& zip) {
    std::vector<std::string> out;
    std::string list = output_of("unzip -Z1 " + quoted(zip) + " 2>/dev/null");
    size_t at = 0;
    for (size_t nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(list.substr(at, nl - at));
    return out;
  }
  // The uploaded receipt numbers (type 998) the server received.
  std::vector<int64_t> uploaded_receipts() {
    std::vector<int64_t> out;
    for (const auto& r : server_.requests()) {
      if (r.type != "998") continue;
      auto v = shared::deserialize_value(*xbase::base64_decode(r.wert));
      out.push_back((*(*v->as_list())[0].as_list())[0].as_integer());
    }
    return out;
  }

  testing_support::TempDir dir_;
  std::string demo_, exchange_, served_;
  Install reg_, sta_;
  TestUi ui_;
  tools::BackofficeStandin server_;
};

TEST_F(ExchangeFolderTest, ReceiptsReachTheStationAndItsUploadAndMasterDataReachTheRegister) {
  if (run("command -v unzip") != 0) GTEST_SKIP() << "unzip missing (scripts/install-deps.sh)";
  become(reg_);
  receipt(reg_, 10, 2);
  append(reg_, "GU1000", {"GU1001", "GU1002"}, {{"GU04", Value(int64_t{77})}, {"GU08", Value(int64_t{1})}});
  {
    auto t = open(reg_, "KT1000");
    ASSERT_TRUE(t->go_to(1).ok());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("KT04", Value(int64_t{11})).ok());
    ASSERT_TRUE(t->commit().ok());
    t->close();
  }
  const auto register_tables = snapshot(reg_);
  const std::string password = exchange_password();
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(password.substr(0, 4), "0042");

  // The register: its own tables out; nothing to take in yet.
  EXPECT_TRUE(ISLOCEXP());
  EXPECT_FALSE(ISNETEXP());
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Datenaustausch abgeschlossen!"});
  const std::string beleg = exchange_ + "/BELEG.ZIP";
  ASSERT_TRUE(sys::exists(beleg));
  EXPECT_EQ(run("unzip -P " + quoted(password) + " -t " + quoted(sys::resolve(beleg))), 0);
  EXPECT_NE(run("unzip -P wrongpassword -t " + quoted(sys::resolve(beleg))), 0);
  EXPECT_EQ(output_of("unzip -P " + quoted(password) + " -p " + quoted(sys::resolve(beleg)) + " KT2000.DBF"),
            register_tables.at("KT2000.DBF"));
  for (const auto& name : entries_of(sys::resolve(beleg))) {
    const std::string head = name.substr(0, 2);
    EXPECT_TRUE(head == "KT" || head == "GU" || head == "GP") << name;
  }

  // The station: the server exchange, the master data out, the receipts merged.
  serve_renamed_article();
  become(sta_);
  const std::string station_vouchers = slurp(sta_.dat() + "/GU1000.DBF");
  EXPECT_TRUE(ISNETEXP());
  EXPECT_FALSE(ISLOCEXP());
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(article_name(sta_), "NEU VOM SERVER");
  EXPECT_EQ(rows(sta_, "KT2000", 10, "KT10"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows(sta_, "KT3000", 10, "KT13"), (std::vector<std::string>{"Memo 1", "Memo 2"}));
  EXPECT_EQ(rows(sta_, "KT4000", 10, "KT05"), std::vector<std::string>{"Kunde 10"});
  EXPECT_EQ(rows(sta_, "KT5000", 10, "KT00"), std::vector<std::string>{"OFFLINE"});
  {
    auto t = open(sta_, "KT1000");
    ASSERT_TRUE(t->go_to(1).ok());
    EXPECT_EQ(t->get("KT04").as_integer(), 11);
  }
  EXPECT_EQ(slurp(sta_.dat() + "/GU1000.DBF"), station_vouchers);  // vouchers are not merged
  for (const auto& e : fs::directory_iterator(sta_.root)) EXPECT_NE(e.path().filename().string().rfind(".", 0), 0u);
  const std::string daten = sys::resolve(exchange_ + "/daten.zip");
  EXPECT_EQ(run("unzip -P " + quoted(password) + " -t " + quoted(daten)), 0);
  const auto daten_entries = entries_of(daten);
  EXPECT_NE(std::find(daten_entries.begin(), daten_entries.end(), "LA1000.DBF"), daten_entries.end());
  for (const auto& name : daten_entries) {
    const std::string head = name.substr(0, 2);
    EXPECT_FALSE(head == "KT" || head == "GU" || head == "GP") << name;
  }
  // The station's next run uploads the merged receipt.
  server_.clear_requests();
  EXPECT_TRUE(WEBTEST());
  EXPECT_EQ(uploaded_receipts(), std::vector<int64_t>{10});

  // The register takes the master data and keeps its own tables.
  become(reg_);
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(article_name(reg_), "NEU VOM SERVER");
  for (const auto& [name, bytes] : register_tables) {
    if (name.rfind("KT", 0) == 0 || name.rfind("GU", 0) == 0 || name.rfind("GP", 0) == 0) {
      EXPECT_EQ(slurp(reg_.dat() + "/" + name), bytes) << name;
    }
  }

  // A second round: a receipt already on the station is not updated by a later change; a new one comes.
  {
    auto t = open(reg_, "KT2000", {"KT2001"});
    ASSERT_TRUE(t->seek(Value(int64_t{10}), dbf::SeekMode::kExact).ok() && t->found());
    ASSERT_TRUE(t->lock_record());
    ASSERT_TRUE(t->put("KT10", Value(int64_t{3})).ok());
    ASSERT_TRUE(t->commit().ok());
    t->close();
  }
  receipt(reg_, 11, 3);
  EXPECT_TRUE(ABGLEICH());
  become(sta_);
  // The station holds another register's documents of number 11 already: the register's come beside them.
  append(sta_, "KT2000", {"KT2001", "KT2002"}, {{"KT04", Value(int64_t{11})}, {"KT10", Value(int64_t{2})}, {"KT16", Value(int64_t{2})}});
  append(sta_, "KT3000", {"KT3001"}, {{"KT04", Value(int64_t{11})}, {"KT13", Value("Kasse 2")}, {"KT14", Value(int64_t{2})}});
  append(sta_, "KT4000", {"KT4001"}, {{"KT04", Value(int64_t{11})}, {"KT05", Value("Kasse 2")}, {"KT10", Value(int64_t{2})}});
  append(sta_, "KT5000", {"KT5001", "KT5002"}, {{"KT04", Value(int64_t{11})}, {"KT00", Value("OFFLINE")}, {"KT13", Value(int64_t{2})}});
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(rows(sta_, "KT2000", 10, "KT10"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows(sta_, "KT3000", 10, "KT13").size(), 2u);
  EXPECT_EQ(rows(sta_, "KT2000", 11, "KT10"), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(rows(sta_, "KT3000", 11, "KT13"), (std::vector<std::string>{"Kasse 2", "Memo 1", "Memo 2", "Memo 3"}));
  EXPECT_EQ(rows(sta_, "KT4000", 11, "KT05"), (std::vector<std::string>{"Kasse 2", "Kunde 11"}));
  EXPECT_EQ(rows(sta_, "KT5000", 11, "KT13"), (std::vector<std::string>{"2", "0"}));

  // The password is never written to a log.
  for (const Install* i : {&reg_, &sta_}) {
    for (const auto& e : fs::directory_iterator(i->root)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(slurp(e.path().string()).find(password), std::string::npos) << e.path();
    }
  }
}

// The register's closing records reach the station once, however often the same archive is merged, and
// go up with the station's next run (the register itself has no line to send them).
TEST_F(ExchangeFolderTest, TheRegistersClosingsReachTheStationOnceAndGoUp) {
  become(reg_);
  const std::string id = KASSENID();
  append(reg_, "KT7000", {}, {{"KT00", Value(id)}, {"KT02", Value(int64_t{1})}, {"KT06", Value(int64_t{12})}});
  append(reg_, "KT7000", {}, {{"KT00", Value(id)}, {"KT02", Value(int64_t{2})}, {"KT06", Value(int64_t{20})}});
  EXPECT_TRUE(ABGLEICH());
  become(sta_);
  // The station already holds the first one, as uploaded before.
  append(sta_, "KT7000", {},
         {{"KT00", Value(id)}, {"KT02", Value(int64_t{1})}, {"KT06", Value(int64_t{12})}, {"KT16", Value(int64_t{1})}});
  auto closings = [&] {
    std::vector<std::pair<int64_t, int64_t>> out;  // closing number, upload mark
    auto t = open(sta_, "KT7000");
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      out.emplace_back(t->get("KT02").as_integer(), t->get("KT16").as_integer());
    }
    return out;
  };
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(closings(), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 0}}));
  // The next exchange's run sends it; the same archive merged again adds nothing.
  server_.clear_requests();
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(closings(), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 1}}));
  size_t sent = 0;
  for (const auto& r : server_.requests()) {
    if (r.type != "994") continue;
    auto v = shared::deserialize_value(*xbase::base64_decode(r.wert));
    ASSERT_TRUE(v && v->is_list());
    ASSERT_EQ(v->as_list()->size(), 1u);
    EXPECT_EQ((*(*v->as_list())[0].as_list())[2].as_integer(), 2);
    ++sent;
  }
  EXPECT_EQ(sent, 1u);
}

TEST_F(ExchangeFolderTest, AnArchiveMadeByZipIsReadButNeverReplacesTheRegistersOwnTables) {
  if (run("command -v zip") != 0) GTEST_SKIP() << "zip missing (scripts/install-deps.sh)";
  // The station's files: a renamed article and a receipt table of its own.
  serve_renamed_article();
  receipt(sta_, 500, 1);
  const std::string pack = dir_.file("pack");
  fs::create_directories(pack);
  fs::copy_file(served_ + "/LA1000.DBF", pack + "/LA1000.DBF");
  fs::copy_file(sta_.dat() + "/KT2000.DBF", pack + "/KT2000.DBF");
  become(reg_);
  const auto before = snapshot(reg_);
  ASSERT_EQ(run("cd " + quoted(pack) + " && zip -q -P " + quoted(exchange_password()) + " " +
                quoted(exchange_ + "/daten.zip") + " LA1000.DBF KT2000.DBF"),
            0);
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(article_name(reg_), "NEU VOM SERVER");
  EXPECT_EQ(slurp(reg_.dat() + "/KT2000.DBF"), before.at("KT2000.DBF"));
  EXPECT_TRUE(rows(reg_, "KT2000", 500, "KT10").empty());
}

// One damaged, unsafe or wrongly encrypted archive offered to one side: what each side would take if it
// took the archive is a renamed article for the register and a receipt for the station. Each case and side
// is a test of its own, so that they spread over the processors.
struct DamagedArchive {
  bool station;      // offered to the station, else to the register
  const char* what;  // the case
};

class DamagedArchiveTest : public ExchangeFolderTest, public ::testing::WithParamInterface<DamagedArchive> {
 protected:
  struct Case {
    std::string bytes;
    std::string fixed_part;  // the reading side's ZIPPASS ("" the default)
    bool fifo = false;       // a FIFO under the archive's name, which an open to read would wait on for ever
  };
  // The archive of the case `what`; false when this machine cannot make it.
  bool make_case(const std::string& what, Case& out) {
    std::string article, receipts;
    what_each_side_takes(article, receipts);
    const std::string password = exchange_password();
    const std::vector<std::pair<std::string, std::string>> good = {{"LA1000.DBF", article}, {"KT2000.DBF", receipts}};
    auto with = [&](std::pair<std::string, std::string> extra) {
      auto e = good;
      e.push_back(std::move(extra));
      return encrypted_zip(e, password);
    };
    const std::string whole = encrypted_zip(good, password);
    if (what == "FIFO") {
      out.fifo = true;
      return true;
    }
    std::string fewer_records = article;
    fewer_records[4] = static_cast<char>(static_cast<unsigned char>(fewer_records[4]) - 1);
    if (what == "dot-dot entry") out.bytes = with({"../EVIL.DBF", "x"});
    if (what == "absolute entry") out.bytes = with({dir_.file("EVIL.DBF"), "x"});
    if (what == "folder entry") out.bytes = with({"SUB/EVIL.DBF", "x"});
    if (what == "truncated") out.bytes = whole.substr(0, whole.size() - 30);
    if (what == "cut in half") out.bytes = whole.substr(0, whole.size() / 2);
    if (what == "wrong password") out.bytes = encrypted_zip(good, "0042" + std::string(12, 'x'));
    if (what == "not encrypted") out.bytes = tools::BackofficeStandin::zip(good);
    if (what == "garbage table") out.bytes = with({"KW1000.DBF", std::string(4096, 'g')});
    if (what == "header count below the records") out.bytes = with({"KW1000.DBF", fewer_records});
    if (what == "names colliding ignoring case") out.bytes = with({"la1000.dbf", article});
    if (what == "blank in a name") out.bytes = with({"EVIL 1.TXT", "x"});
    if (what == "line end in a name") out.bytes = with({"EVIL\n.TXT", "x"});
    if (what == "too many entries") {
      std::vector<std::pair<std::string, std::string>> many;
      for (int i = 0; i < 1100; ++i) many.push_back({"F" + std::to_string(i) + ".TXT", "x"});
      out.bytes = encrypted_zip(many, password);
    }
    // The good entries encrypted and one more added without a password.
    if (what == "one entry not encrypted") {
      if (run("command -v zip") != 0) return false;
      const std::string pack = dir_.file("mixed");
      fs::create_directories(pack);
      for (const auto& [name, bytes] : good) testing_support::spit(pack + "/" + name, bytes);
      testing_support::spit(pack + "/KW1000.DBF", article);
      EXPECT_EQ(run("cd " + quoted(pack) + " && zip -q -P " + quoted(password) + " mixed.zip LA1000.DBF KT2000.DBF" +
                    " && zip -q mixed.zip KW1000.DBF"),
                0);
      out.bytes = slurp(pack + "/mixed.zip");
    }
    // The same archive with one entry per side, stored, under a wrong password the header check lets by.
    for (const auto& [name, bytes] : good) {
      if (what != "wrong password past the header check (" + name + ")") continue;
      const std::string one = encrypted_zip({{name, bytes}}, password, true);
      const std::string probe = dir_.file("probe.zip");
      testing_support::spit(probe, one);
      std::string wrong;
      for (int n = 0; n < 20000 && wrong.empty(); ++n) {
        const std::string candidate = "0042wrong" + std::to_string(n);
        if (passes_header_check(probe, candidate)) wrong = candidate;
      }
      EXPECT_FALSE(wrong.empty());
      out = {one, wrong.substr(4)};
    }
    EXPECT_FALSE(out.bytes.empty()) << "no such case: " << what;
    return true;
  }
};

TEST_P(DamagedArchiveTest, LeavesEveryTableAsItWas) {
  const DamagedArchive& p = GetParam();
  Case c;
  if (!make_case(p.what, c)) GTEST_SKIP() << "zip missing (scripts/install-deps.sh)";
  if (HasFailure()) return;
  const Install* side = p.station ? &sta_ : &reg_;
  become(*side);
  const std::string incoming = exchange_ + (side == &reg_ ? "/daten.zip" : "/beleg.zip");
  shared::SETINISTR("ONLINE", "ZIPPASS", c.fixed_part, shared::settings_file());
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(incoming.c_str(), 0644), 0);
  } else {
    testing_support::spit(incoming, c.bytes);
  }
  const auto before = snapshot(*side);
  const auto installed = installation(*side);
  ui_.alerts.clear();
  EXPECT_FALSE(ABGLEICH());
  EXPECT_EQ(testing_support::changed_files(before, snapshot(*side)), std::vector<std::string>{});
  EXPECT_EQ(testing_support::changed_files(installed, installation(*side)), std::vector<std::string>{});
  // Shown and logged as a failure.
  ASSERT_FALSE(ui_.alerts.empty());
  EXPECT_EQ(ui_.alerts.back(), "Datenaustausch fehlgeschlagen!");
  EXPECT_NE(slurp(shared::log_file(".log")).rfind("ERROR DATENAUSTAUSCH "), std::string::npos);
  EXPECT_NE(slurp(shared::log_file(".err")).rfind("ERROR DATENAUSTAUSCH "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.file("EVIL.DBF")));
  EXPECT_FALSE(fs::exists(side->root + "EVIL.DBF"));
  for (const auto& e : fs::directory_iterator(side->root)) {
    EXPECT_NE(e.path().filename().string().rfind(".", 0), 0u) << e.path();
  }
}

std::vector<DamagedArchive> damaged_archives() {
  std::vector<DamagedArchive> out;
  for (bool station : {false, true}) {
    for (const char* what : {"FIFO", "dot-dot entry", "absolute entry", "folder entry", "truncated", "cut in half",
                             "wrong password", "not encrypted", "garbage table", "header count below the records",
                             "too many entries", "names colliding ignoring case", "blank in a name",
                             "line end in a name", "one entry not encrypted",
                             "wrong password past the header check (LA1000.DBF)",
                             "wrong password past the header check (KT2000.DBF)"}) {
      out.push_back({station, what});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedArchiveTest, ::testing::ValuesIn(damaged_archives()),
                         [](const ::testing::TestParamInfo<DamagedArchive>& info) {
                           std::string name = std::string(info.param.station ? "Station_" : "Register_");
                           for (const char* c = info.param.what; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// An archive that cannot be written, a folder under its name, is named in the error log; the exchange goes on
// and nothing else is touched.
TEST_F(ExchangeFolderTest, AnArchiveThatCannotBeWrittenIsNamedInTheErrorLog) {
  for (const Install* side : {&reg_, &sta_}) {
    const std::string outgoing = exchange_ + (side == &reg_ ? "/beleg.zip" : "/daten.zip");
    SCOPED_TRACE(outgoing);
    become(*side);
    fs::create_directory(outgoing);
    testing_support::spit(outgoing + "/inside", "kept");
    const auto before = snapshot(*side);
    const auto installed = installation(*side);
    const auto exchange = testing_support::files_below(exchange_);
    ui_.alerts.clear();
    ABGLEICH();
    EXPECT_EQ(testing_support::changed_files(before, snapshot(*side)), std::vector<std::string>{});
    EXPECT_EQ(testing_support::changed_files(installed, installation(*side)), std::vector<std::string>{});
    EXPECT_EQ(testing_support::changed_files(exchange, testing_support::files_below(exchange_)),
              std::vector<std::string>{});
    EXPECT_NE(slurp(shared::log_file(".err")).find(outgoing + " ERROR\r\n"), std::string::npos);
    ASSERT_FALSE(ui_.alerts.empty());
    EXPECT_EQ(ui_.alerts.back(), "Datenaustausch abgeschlossen!");
    fs::remove_all(outgoing);
  }
}

// The good archive is taken by both (the register its master data, the station the receipt).
TEST_F(ExchangeFolderTest, AGoodArchiveIsTakenByBothSides) {
  std::string article, receipts;
  what_each_side_takes(article, receipts);
  const std::string whole = encrypted_zip({{"LA1000.DBF", article}, {"KT2000.DBF", receipts}}, exchange_password());
  become(reg_);
  testing_support::spit(exchange_ + "/daten.zip", whole);
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(article_name(reg_), "NEU VOM SERVER");
  become(sta_);
  testing_support::spit(exchange_ + "/beleg.zip", whole);
  EXPECT_TRUE(ABGLEICH());
  EXPECT_EQ(rows(sta_, "KT2000", 20, "KT10"), std::vector<std::string>{"1"});
}

// The tables' change notes belong to the folder they were written in: the register's archive carries none,
// and a note in the station's archive that names the register's own article index and an index file
// outside the program folder is never acted on while the archive is checked.
TEST_F(ExchangeFolderTest, ChangeNotesNeverTravelInAnArchive) {
  receipt(reg_, 20, 1);  // the register's receipt tables have notes beside them now
  become(reg_);
  ASSERT_TRUE(fs::exists(reg_.dat() + "/KT2000.NTJ"));
  testing_support::TempDir outside;
  fs::copy_file(reg_.dat() + "/LA1004.NTX", outside.file("LA1004.NTX"));
  const dbf::NtxEntry first = testing_support::first_index_entry(reg_.dat() + "/LA1004.NTX");
  ASSERT_GT(first.recno, 0u);
  const std::string note = testing_support::crafted_note_file(
      first.recno, {{reg_.dat() + "/LA1004.NTX", {first.key}}, {outside.file("LA1004.NTX"), {first.key}}});
  serve_renamed_article();
  const std::string password = exchange_password();
  testing_support::spit(exchange_ + "/daten.zip",
                        encrypted_zip({{"LA1000.DBF", slurp(served_ + "/LA1000.DBF")},
                                       {"LA1004.NTX", slurp(reg_.dat() + "/LA1004.NTX")},
                                       {"LA1000.NTJ", note},
                                       {"KW1000.DBF", std::string(4096, 'g')}},
                                      password));
  const std::set<std::string> log{fs::path(shared::log_file(".log")).filename().string(),
                                  fs::path(shared::log_file(".err")).filename().string()};
  const auto before = testing_support::files_below(reg_.root, log);
  const std::string outside_before = slurp(outside.file("LA1004.NTX"));
  EXPECT_FALSE(ABGLEICH());
  EXPECT_EQ(testing_support::changed_files(before, testing_support::files_below(reg_.root, log)), std::vector<std::string>{});
  EXPECT_TRUE(slurp(outside.file("LA1004.NTX")) == outside_before) << "the index outside changed";
  const std::vector<std::string> sent = entries_of(exchange_ + "/beleg.zip");
  EXPECT_TRUE(std::find(sent.begin(), sent.end(), "KT2000.DBF") != sent.end());
  for (const auto& name : sent) EXPECT_EQ(name.find(".NTJ"), std::string::npos) << name;
}

TEST_F(ExchangeFolderTest, TheRoleFollowsTheFolderSettingAndTheFileSystemAndTheRunAsksIt) {
  become(reg_);
  // Without LOCAL the file system of the program file decides (the procfs is local, whatever the host).
  const bool guess = on_local_file_system(sys::program_path());
  EXPECT_TRUE(on_local_file_system("/proc/self/no/such/file"));
  struct Case {
    std::string copy, local;
    bool register_role, station_role;
  };
  const std::vector<Case> cases = {
      {"", "1", false, false},         {"", "0", false, false},         {exchange_, "1", true, false},
      {exchange_, "0", false, true},   {exchange_, "", guess, !guess},  {exchange_, "x", guess, !guess},
  };
  for (const auto& c : cases) {
    ctx().settings.CEXPORT = c.copy;
    shared::SETINISTR("ONLINE", "LOCAL", c.local, shared::settings_file());
    EXPECT_EQ(ISLOCEXP(), c.register_role) << c.copy << "/" << c.local;
    EXPECT_EQ(ISNETEXP(), c.station_role) << c.copy << "/" << c.local;
    EXPECT_EQ(sync_seams().ISLOCEXP(), c.register_role);
  }
  // The local register's run sends nothing, even with a download due.
  ctx().settings.CEXPORT = exchange_;
  shared::SETINISTR("ONLINE", "LOCAL", "1", shared::settings_file());
  shared::SETINI("ONLINE", "DATE", Value(xbase::Date::today() - 1));
  receipt(reg_, 30, 1);
  EXPECT_TRUE(WEBTEST());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace reg
