// A register with its own tables (data mode 1) through a whole day in a real terminal, against the
// back-office stand-in program serving a demo installation whose register record table holds only register
// 1's row: the first start downloads, two sales, the exchange with its download, two more sales, a deposit
// and a voucher, a restart, one more sale, a delivery note, a payout, the daily closing and the fiscal
// export. Every sale books under its own number, the closing row is written, the stand-in's log shows the
// receipts (998) and the closing (994) going up, and the export's closing spans every document of the day.
// Skipped when tmux is not installed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/xbase/number.h"
#include "register/state/tables.h"
#include "register/testing/export_rows.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"
#include "tools/backoffice_standin.h"
#include "tools/demo_rows.h"
#include "tools/printer_standin.h"

namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using xbase::Value;

std::string rtrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The stand-in program on a free port, its standard output in a log file; ended with the object.
class BackofficeProgram {
 public:
  BackofficeProgram(const std::string& log, const std::vector<std::string>& folders) : log_(log) {
    {
      tools::BackofficeStandin probe;  // lets the system choose, then gives the port back
      port_ = probe.port();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(log.c_str(), "w", stdout);
      (void)out;
      std::vector<std::string> args = {"kasse-backoffice", std::to_string(port_)};
      args.insert(args.end(), folders.begin(), folders.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KASSE_BACKOFFICE_PATH, argv.data());
      ::_exit(127);
    }
  }
  ~BackofficeProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool listening() {
    return wait_log([](const std::string& l) { return l.find("listening on") != std::string::npos; }, 10);
  }
  std::string log() const { return slurp(log_); }
  // Waits until the log satisfies `ok` (at most about `seconds`).
  template <typename F>
  bool wait_log(F ok, double seconds = 20) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (ok(log())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  size_t requests(const std::string& type) const { return count_of(log(), "type " + type + " "); }

 private:
  std::string log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

class OfflineDay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(printer_.ok());
    qdn_ = dir_.file("QDN");
    ASSERT_EQ(std::system((std::string(DEMO_DATA_PATH) + " --quiet --articles 50 " + qdn_ + " >/dev/null").c_str()),
              0);
    auto bc = tools::find_demo_rows(qdn_, "BC1000", [](const dbf::Table& t) {
      return t.get("BC05").as_text().rfind("40", 0) == 0 && t.get("BC06").as_integer() <= 1 &&
             t.get("BC04").as_integer() > 10010;
    });
    ASSERT_FALSE(bc.empty());
    auto bct = tools::open_demo_table(qdn_, "BC1000");
    bct->go_to(bc[0]);
    ean_ = rtrim(bct->get("BC05").as_text());
    // A desktop opener that only notes what the export asked it to open.
    fs::create_directories(dir_.file("bin"));
    std::ofstream(dir_.file("bin/xdg-open")) << "#!/bin/sh\nprintf '%s' \"$1\" > " << dir_.file("opened") << "\n";
    fs::permissions(dir_.file("bin/xdg-open"), fs::perms::owner_all);
    // What the back office serves: its master data with their indexes, and its register record table,
    // which holds register 1's row only (its counter far ahead of this register's).
    served_ = dir_.file("BACKOFFICE");
    fs::create_directories(served_);
    for (const char* sub : {"/DATEN", "/INDEX"}) {
      for (const auto& e : fs::directory_iterator(qdn_ + sub)) {
        const std::string name = e.path().filename().string(), ext = e.path().extension().string();
        const bool table_file = ext == ".DBF" || ext == ".DBT" || ext == ".NTX";
        if (table_file && name.rfind("KT", 0) != 0) fs::copy_file(e.path(), served_ + "/" + name);
      }
    }
    const reg::OwnTable& kt1000 = reg::own_tables().front();
    ASSERT_EQ(std::string(kt1000.name), "KT1000");
    ASSERT_TRUE(dbf::Table::create(served_ + "/KT1000.DBF", kt1000.fields).ok());
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(served_ + "/KT1000.DBF", false, t).ok());
    ASSERT_TRUE(t->append().ok());
    ASSERT_TRUE(t->put("KT04", Value(int64_t{40})).ok());
    ASSERT_TRUE(t->put("KT06", Value("999-Bar")).ok());
    ASSERT_TRUE(t->commit().ok());
    t->unlock_all();
    t->close();
    server_ = std::make_unique<BackofficeProgram>(dir_.file("backoffice.log"), std::vector<std::string>{served_});
    ASSERT_TRUE(server_->listening()) << server_->log();
  }

  // A copy of the program in `folder` with an empty DAT and the settings `ini` (which begin with section
  // SYSTEM), printing to the printer stand-in rather than to whatever serial port the machine has.
  void install(const std::string& folder, const std::string& ini) {
    fs::create_directories(folder + "/DAT");
    fs::copy_file(KASSE_PATH, folder + "/kasse");
    const std::string system = "[SYSTEM]\r\n";
    ASSERT_EQ(ini.rfind(system, 0), 0u);
    std::ofstream(folder + "/kasse.ini") << system << "PORT=" << printer_.port_path() << "\r\n" << ini.substr(system.size());
  }
  // Starts the register; passes the alerts of the start (`first` when given, then that no signing device
  // is set up) up to the sales screen.
  void start(testing_support::TmuxSession& t, const std::string& folder, const std::string& first = "") {
    // The register's pauses (a tenth of a second before every write to the printer, and more) at a fifth:
    // the day prints dozens of documents, and the pauses' length is not what this test is about.
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(t.start("PATH=" + dir_.file("bin") + ":" + (path ? path : "") + " KASSE_PAUSE_SCALE=0.2 " + folder +
                        "/kasse"));
    if (!first.empty()) {
      expect_screen(t, first, 30);
      if (HasFatalFailure()) return;
      t.send("Enter");
    }
    std::string screen = t.wait_for("ERROR TSE DRIVER!", 30);
    ASSERT_NE(screen.find("ERROR TSE DRIVER!"), std::string::npos) << screen;
    t.send("Enter");
    screen = t.wait_for("┴─────────────────┘");
    ASSERT_NE(screen.find("ZAHLART"), std::string::npos) << screen;
  }
  // The alert of a register whose back office cannot be reached.
  static constexpr char kNoServer[] = "Achtung Server nicht verf";
  // Starts the register in `kasse` (data mode 1) on the station's master data, copied from `station`, and
  // saves its register record (Shift-F9).
  void start_on_station_data(testing_support::TmuxSession& t, const std::string& kasse, const std::string& station) {
    for (const auto& e : fs::directory_iterator(station + "/DAT")) {
      const std::string name = e.path().filename().string();
      const std::string head = name.substr(0, 2);
      if (head != "KT" && head != "GU" && head != "GP") fs::copy_file(e.path(), kasse + "/DAT/" + name);
    }
    start(t, kasse, kNoServer);
    if (HasFatalFailure()) return;
    t.send("S-F9");
    expect_screen(t, "Stammdaten Kasse speichern?");
    t.send("J");
    expect_gone(t, "Stammdaten Kasse speichern?");
  }
  // Waits until the screen shows `needle`; fails with the screen otherwise.
  void expect_screen(testing_support::TmuxSession& t, const std::string& needle, double seconds = 15) {
    std::string screen = t.wait_for(needle, seconds);
    ASSERT_NE(screen.find(needle), std::string::npos) << "waiting for " << needle << "\n" << screen;
  }
  // Waits until the screen no longer shows `needle`.
  void expect_gone(testing_support::TmuxSession& t, const std::string& needle, double seconds = 15) {
    std::string screen;
    for (int i = 0; i < seconds * 10; ++i) {
      screen = t.capture();
      if (screen.find(needle) == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "still showing " << needle << "\n" << screen;
  }
  // Waits until the file `path` holds `needle`.
  void wait_log(const std::string& path, const std::string& needle, double seconds = 15) {
    for (int i = 0; i < seconds * 10 && slurp(path).find(needle) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(slurp(path).find(needle), std::string::npos) << path << ": " << needle;
  }
  // One article sold for cash, paid exactly; the next receipt's number shows.
  void sell(testing_support::TmuxSession& t, int64_t number) {
    t.send(ean_ + " Enter");
    expect_screen(t, "  1       1 ");
    t.send("F8");
    expect_screen(t, "Beleg drucken?");
    t.send("Enter");
    expect_screen(t, "ARTIKEL                           SUMME");  // the amount tendered is asked
    t.send("Enter");
    expect_screen(t, "Bar zur");
    // The change box takes its key once the receipt is printed (the print reads the keyboard).
    wait_log(folder_ + "/KASSE.LOG", "DRUCK BON " + std::to_string(number) + "\r\n");
    t.send("Enter");
    const std::string next = std::to_string(number + 1);
    expect_screen(t, "NUMMER" + std::string(8 - next.size(), ' ') + next + "│");
  }
  // One article on a delivery note: the payment type "Lieferschein" picked from the list (F10, its number
  // typed), the document asked for (F8, its first button), no person taken, the address form left as it
  // stands (Esc); the note prints on the slip station and the next receipt's number shows. The printer
  // must answer the slip's status polls.
  void deliver(testing_support::TmuxSession& t, int64_t number) {
    t.send(ean_ + " Enter");
    expect_screen(t, "  1       1 ");
    t.send("F10");
    expect_screen(t, "Nummer :");
    t.send("6");
    expect_screen(t, "Nummer : 6");
    t.send("Enter");
    expect_screen(t, "006-Lieferschein");
    t.send("F8");
    expect_screen(t, "Beleg drucken?");
    t.send("Enter");
    expect_screen(t, "PERSON");
    t.send("Enter");
    expect_screen(t, "Plz/Ort");
    t.send("Escape");
    wait_log(folder_ + "/KASSE.LOG", "DRUCK LIEFERSCHEIN " + std::to_string(number) + "\r\n", 30);
    EXPECT_TRUE(printer_.wait_for(
        [](const tools::PrinterEvent& e) {
          return e.kind == tools::PrinterEvent::Kind::kText && e.station == 4 &&
                 e.text.find("Lieferschein") != std::string::npos;
        },
        15));
    const std::string next = std::to_string(number + 1);
    expect_screen(t, "NUMMER" + std::string(8 - next.size(), ' ') + next + "│", 30);
  }
  // A deposit (F2) or a voucher sale (F9) from the cash-drawer menu; waits for its slip in the log.
  void cash_movement(testing_support::TmuxSession& t, const std::string& folder, const char* key,
                     const std::string& box, const std::string& amount, const std::string& text) {
    const size_t slips = count_of(slurp(folder + "/KASSE.LOG"), "DRUCK BELEG ");
    t.send("F12");
    expect_screen(t, "F9-GUT");
    t.send(key);
    expect_screen(t, "[" + box + "]");
    t.send(amount + " Enter");
    t.send(text + " Enter");
    for (int i = 0; i < 150 && count_of(slurp(folder + "/KASSE.LOG"), "DRUCK BELEG ") == slips; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(count_of(slurp(folder + "/KASSE.LOG"), "DRUCK BELEG "), slips + 1) << box;
    expect_gone(t, "[" + box + "]");
  }
  void end(testing_support::TmuxSession& t, const std::string& alert = "") {
    t.send("Escape");
    expect_screen(t, "Kasse beenden?");
    t.send("J");
    if (!alert.empty()) {
      expect_screen(t, alert, 30);
      t.send("Enter");
    }
    ASSERT_TRUE(t.wait_gone(30));
  }
  // The exchange of the cash-drawer menu (F12 Shift-F7) with its question; `done` is the alert at its end.
  void exchange(testing_support::TmuxSession& t, const std::string& question, const std::string& done = "") {
    t.send("F12");
    expect_screen(t, "F9-GUT");
    t.send("S-F7");
    expect_screen(t, question);
    t.send("J");
    if (!done.empty()) {
      expect_screen(t, done, 30);
      t.send("Enter");
      expect_gone(t, done);
    }
    expect_gone(t, question, 30);
  }
  // The daily closing of today, the cash count left at once.
  void close_day(testing_support::TmuxSession& t) {
    t.send("F12");
    expect_screen(t, "F9-GUT");
    t.send("F5");
    expect_screen(t, "DATUM VON");
    t.send("Enter");
    t.send("Enter");
    expect_screen(t, "Kasse Absch");
    t.send("J");
    expect_screen(t, "Schein");
    t.send("Escape");
    expect_gone(t, "[ABSCHLUSS]", 30);
  }
  // The fiscal export of the cash-drawer menu (F12 F7) for the year it offers.
  void export_year(testing_support::TmuxSession& t) {
    t.send("F12");
    expect_screen(t, "F9-GUT");
    t.send("F7");
    expect_screen(t, "[DSFinV-K]");
    t.send("Enter");
    t.send("Enter");
    expect_screen(t, "Kasse DSF Datenexport?");
    t.send("J");
    expect_screen(t, "DSFinV-K Daten exportiert!", 30);
    t.send("Enter");
    expect_gone(t, "DSFinV-K Daten exportiert!");
  }

  // The checks of the day's tables in `dat`: `receipts` receipts, the delivery notes numbered
  // `delivery_notes` and `movements` cash movements, each under its own number in the receipts and the
  // cash book, every receipt closed and every delivery note left a delivery note (a closing never closes
  // one), one closing row of the receipts 1 to `last_receipt`.
  void check_tables(const std::string& dat, size_t receipts, const std::set<int64_t>& delivery_notes,
                    size_t movements, int64_t first_row_counter, int64_t last_receipt) {
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(dat + "/KT2000.DBF", false, t).ok());
    std::set<int64_t> numbers;
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      const int64_t number = t->get("KT04").as_integer();
      EXPECT_TRUE(numbers.insert(number).second) << "receipt " << number;
      if (delivery_notes.count(number)) {
        EXPECT_EQ(t->get("KT10").as_integer(), 3) << "delivery note " << number;
      } else {
        EXPECT_EQ(t->get("KT10").as_integer(), 1) << "receipt " << number << " not closed";
      }
      EXPECT_EQ(t->get("KT16").as_integer(), 2);
    }
    EXPECT_EQ(numbers.size(), receipts + delivery_notes.size());
    for (const int64_t n : delivery_notes) EXPECT_EQ(numbers.count(n), 1u) << "delivery note " << n;
    t->close();
    ASSERT_TRUE(dbf::Table::open(dat + "/KT5000.DBF", false, t).ok());
    std::set<int64_t> book;
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      EXPECT_TRUE(book.insert(t->get("KT04").as_integer()).second) << "cash book " << t->get("KT04").as_integer();
    }
    EXPECT_EQ(book.size(), receipts + delivery_notes.size() + movements);
    t->close();
    ASSERT_TRUE(dbf::Table::open(dat + "/KT1000.DBF", false, t).ok());
    ASSERT_EQ(t->reccount(), 2u);
    t->go_to(1);
    EXPECT_EQ(t->get("KT04").as_integer(), first_row_counter);
    t->go_to(2);
    EXPECT_EQ(t->get("KT04").as_integer(), static_cast<int64_t>(receipts + delivery_notes.size() + movements));
    t->close();
    ASSERT_TRUE(dbf::Table::open(dat + "/KT7000.DBF", false, t).ok());
    ASSERT_EQ(t->reccount(), 1u);
    t->go_to(1);
    EXPECT_EQ(rtrim(t->get("KT00").as_text()), "QW00000002");
    EXPECT_EQ(t->get("KT05").as_integer(), 1);
    EXPECT_EQ(t->get("KT06").as_integer(), last_receipt);
    t->close();
  }

  testing_support::TempDir dir_;
  tools::PrinterStandin printer_;
  std::string qdn_, served_, ean_;
  std::string folder_;  // the register's program folder
  std::unique_ptr<BackofficeProgram> server_;
};

TEST_F(OfflineDay, WithTheServerLine) {
  const std::string kasse = folder_ = dir_.file("OFFLINE");
  install(kasse, "[SYSTEM]\r\nKASSE=2\r\nDEBUG=0\r\n[ONLINE]\r\nHOST=" + server_->host() + "\r\nTYPE=0\r\n");
  testing_support::TmuxSession t("offline");
  start(t, kasse);
  if (HasFatalFailure()) return;
  EXPECT_EQ(server_->requests("999"), 1u);
  // A new register learns its cash payment type when its defaults are saved.
  t.send("S-F9");
  expect_screen(t, "Stammdaten Kasse speichern?");
  t.send("J");
  expect_gone(t, "Stammdaten Kasse speichern?");
  sell(t, 1);
  sell(t, 2);
  if (HasFatalFailure()) return;
  // The exchange: the receipts go up, then the download.
  exchange(t, "Kasse Datenabgleich?");
  EXPECT_TRUE(server_->wait_log([](const std::string& l) { return count_of(l, "type 999 ") == 2; })) << server_->log();
  EXPECT_EQ(server_->requests("998"), 2u);
  sell(t, 3);
  sell(t, 4);
  if (HasFatalFailure()) return;
  cash_movement(t, kasse, "F2", "EINZAHLUNG", "50", "Wechselgeld");
  cash_movement(t, kasse, "F9", "GUTSCHEIN", "20", "Geschenk");
  end(t);
  if (HasFatalFailure()) return;
  // The end's exchange took the four documents since the exchange.
  EXPECT_TRUE(server_->wait_log([](const std::string& l) { return count_of(l, "type 998 ") == 6; })) << server_->log();
  start(t, kasse);
  if (HasFatalFailure()) return;
  sell(t, 7);
  // A delivery note: booked and printed on the slip, paid by nobody; the printer is online with a sheet in.
  printer_.set_status(1, 0x16);
  printer_.set_status(5, 0x00);
  deliver(t, 8);
  if (HasFatalFailure()) return;
  cash_movement(t, kasse, "F4", "AUSZAHLUNG", "30", "Porto");  // after the last receipt
  close_day(t);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(server_->wait_log([](const std::string& l) { return count_of(l, "type 994 ") >= 1; })) << server_->log();
  // The fiscal export: its closing spans every document of the day, the payout after its last receipt
  // included, and its payments are the closing's with the cash movements.
  fs::create_directories(kasse + "/dsf");
  const char* source = std::getenv("KASSE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::copy_file(std::string(source) + "/dsf/index.xml", kasse + "/dsf/index.xml");
  export_year(t);
  if (HasFatalFailure()) return;
  end(t);
  // The closed receipts go again with the end's exchange.
  EXPECT_TRUE(server_->wait_log([](const std::string& l) { return count_of(l, "type 998 ") >= 7; })) << server_->log();
  const std::string log = slurp(kasse + "/KASSE.LOG");
  EXPECT_EQ(log.find("FEHLER"), std::string::npos) << log;
  EXPECT_NE(log.find("Kasse Nummer 1 bis 7"), std::string::npos) << log;
  check_tables(kasse + "/DAT", 5, {8}, 3, 40, 7);  // register 1's row as the back office sent it
  const auto closings = testing_support::export_rows(kasse + "/dsf/cashpointclosing.csv");
  const auto documents = testing_support::export_rows(kasse + "/dsf/transactions.csv");
  ASSERT_EQ(closings.size(), 1u);
  const auto& z = closings[0];
  RecordProperty("cashpointclosing", slurp(kasse + "/dsf/cashpointclosing.csv"));
  EXPECT_EQ(z.at("Z_NR"), "1");
  EXPECT_EQ(z.at("Z_START_ID"), "1");
  EXPECT_EQ(z.at("Z_ENDE_ID"), "9");
  const int64_t span_first = std::atoll(z.at("Z_START_ID").c_str()), span_last = std::atoll(z.at("Z_ENDE_ID").c_str());
  std::string ids, listed;
  int64_t receipts_gross = 0, delivery_gross = 0;
  for (const auto& d : documents) {
    ids += (ids.empty() ? "" : " ") + d.at("BON_ID");
    listed += d.at("Z_NR") + " " + d.at("BON_ID") + " " + d.at("BON_TYP") + " " + d.at("BON_NAME") + " " +
              d.at("UMS_BRUTTO") + "\n";
    EXPECT_EQ(d.at("Z_NR"), "1") << d.at("BON_ID");
    const int64_t id = std::atoll(d.at("BON_ID").c_str());
    EXPECT_TRUE(id >= span_first && id <= span_last) << d.at("BON_ID");
    if (d.at("BON_TYP") == "Beleg") receipts_gross += testing_support::export_cents(d.at("UMS_BRUTTO"));
    if (d.at("BON_ID") == "8") {
      EXPECT_EQ(d.at("BON_TYP"), "AVTransfer");
      delivery_gross = testing_support::export_cents(d.at("UMS_BRUTTO"));
    }
  }
  RecordProperty("transactions", listed);
  EXPECT_EQ(ids, "1 2 3 4 5 6 7 8 9");
  EXPECT_GT(delivery_gross, 0) << listed;
  // The delivery note keeps its payment row of no payment.
  for (const auto& p : testing_support::export_rows(kasse + "/dsf/datapayment.csv")) {
    if (p.at("BON_ID") == "8") EXPECT_EQ(p.at("ZAHLART_TYP"), "Keine");
  }
  std::unique_ptr<dbf::Table> kt7;
  ASSERT_TRUE(dbf::Table::open(kasse + "/DAT/KT7000.DBF", false, kt7).ok());
  kt7->go_to(1);
  std::string record;
  for (const char* f : {"KT05", "KT06", "KT14", "KT15"}) {
    record += std::string(record.empty() ? "" : " ") + f + " " + xbase::num_to_trimmed(kt7->get(f).as_number(), 2);
  }
  RecordProperty("KT7000", record);
  // The closing counted the five receipts, all of them cash, and not the delivery note.
  const int64_t paid = std::llround(kt7->get("KT14").as_number() * 100);
  const int64_t cash = std::llround(kt7->get("KT15").as_number() * 100);
  EXPECT_EQ(paid, receipts_gross) << record << "\n" << listed;
  EXPECT_EQ(cash, receipts_gross) << record << "\n" << listed;
  // The closing's payments are its record's with the cash movements; the delivery note is no payment.
  const int64_t movements = 5000 + 2000 - 3000;  // the deposit, the voucher sold, the payout
  EXPECT_EQ(testing_support::export_cents(z.at("Z_SE_ZAHLUNGEN")), paid + movements);
  EXPECT_EQ(testing_support::export_cents(z.at("Z_SE_BARZAHLUNGEN")), cash + movements);
  const auto currencies = testing_support::export_rows(kasse + "/dsf/cash_per_currency.csv");
  ASSERT_EQ(currencies.size(), 1u);
  EXPECT_EQ(currencies[0].at("Z_NR"), "1");
  EXPECT_EQ(testing_support::export_cents(currencies[0].at("ZAHLART_BETRAG_WAEH")), cash + movements);
  const std::string payments = slurp(kasse + "/dsf/payment.csv");
  RecordProperty("payment", payments);
  std::map<std::string, int64_t> by_type;
  int64_t payment_sum = 0;
  for (const auto& p : testing_support::export_rows(kasse + "/dsf/payment.csv")) {
    EXPECT_EQ(p.at("Z_NR"), "1");
    by_type[p.at("ZAHLART_TYP")] += testing_support::export_cents(p.at("Z_ZAHLART_BETRAG"));
    payment_sum += testing_support::export_cents(p.at("Z_ZAHLART_BETRAG"));
  }
  EXPECT_EQ(payment_sum, testing_support::export_cents(z.at("Z_SE_ZAHLUNGEN"))) << payments;
  std::map<std::string, int64_t> expected_types = {{"Bar", cash + movements}};
  if (paid != cash) expected_types["ECKarte"] = paid - cash;
  EXPECT_EQ(by_type, expected_types) << payments;
}

// The register without a line exchanges through a folder with a station (a second copy with the line and
// the same register number) that sells nothing: the register starts on the station's master data, and
// its receipts and closing go up through the station's runs.
TEST_F(OfflineDay, WithTheExchangeFolder) {
  const std::string folder = dir_.file("EXCHANGE"), station = dir_.file("STATION");
  fs::create_directories(folder);
  const std::string common = "[SYSTEM]\r\nKASSE=2\r\nDEBUG=0\r\n[ONLINE]\r\nTYPE=0\r\nCOPY=" + folder +
                             "\r\nZIPPASS=Austausch123\r\n";
  install(station, common + "LOCAL=0\r\nHOST=" + server_->host() + "\r\n");
  testing_support::TmuxSession s("station");
  start(s, station);
  if (HasFatalFailure()) return;
  exchange(s, "Kasse Datenaustausch?", "Datenaustausch abgeschlossen!");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(folder + "/DATEN.ZIP") || fs::exists(folder + "/daten.zip"));
  // The register starts on the station's master data.
  const std::string kasse = folder_ = dir_.file("OFFLINE");
  install(kasse, common + "LOCAL=1\r\n");
  testing_support::TmuxSession t("offline");
  const std::string no_server = kNoServer;
  start_on_station_data(t, kasse, station);
  if (HasFatalFailure()) return;
  sell(t, 1);
  sell(t, 2);
  if (HasFatalFailure()) return;
  exchange(t, "Kasse Datenaustausch?", "Datenaustausch abgeschlossen!");
  exchange(s, "Kasse Datenaustausch?", "Datenaustausch abgeschlossen!");
  if (HasFatalFailure()) return;
  sell(t, 3);
  sell(t, 4);
  if (HasFatalFailure()) return;
  cash_movement(t, kasse, "F2", "EINZAHLUNG", "50", "Wechselgeld");
  cash_movement(t, kasse, "F9", "GUTSCHEIN", "20", "Geschenk");
  end(t, no_server);
  if (HasFatalFailure()) return;
  start(t, kasse, no_server);
  if (HasFatalFailure()) return;
  sell(t, 7);
  close_day(t);
  if (HasFatalFailure()) return;
  exchange(t, "Kasse Datenaustausch?", "Datenaustausch abgeschlossen!");
  end(t, no_server);
  if (HasFatalFailure()) return;
  check_tables(kasse + "/DAT", 5, {}, 2, 0, 7);
  const std::string log = slurp(kasse + "/KASSE.LOG");
  EXPECT_EQ(log.find("FEHLER"), std::string::npos) << log;
  EXPECT_NE(log.find("Kasse Nummer 1 bis 7"), std::string::npos) << log;
  // The station merges the rest and its runs send everything: the first two receipts with the second
  // exchange, the others and the closing at its end.
  exchange(s, "Kasse Datenaustausch?", "Datenaustausch abgeschlossen!");
  end(s);
  EXPECT_TRUE(server_->wait_log([](const std::string& l) {
    return count_of(l, "type 998 ") >= 7 && count_of(l, "type 994 ") >= 1;
  })) << server_->log();
  std::unique_ptr<dbf::Table> k;
  ASSERT_TRUE(dbf::Table::open(station + "/DAT/KT2000.DBF", false, k).ok());
  std::set<int64_t> numbers;
  for (uint32_t r = 1; r <= k->reccount(); ++r) {
    k->go_to(r);
    EXPECT_TRUE(numbers.insert(k->get("KT04").as_integer()).second) << k->get("KT04").as_integer();
  }
  EXPECT_EQ(numbers, (std::set<int64_t>{1, 2, 3, 4, 7}));
}

// A FIFO under the name of the archive a side takes in, which an open to read would wait on for as long as
// nobody writes to it: the exchange ends at once with its failure, the alert takes its key and the sales
// screen takes keys again. The register's tables stay as they were and the FIFO is left as it is.
TEST_F(OfflineDay, AFifoAsTheArchiveToTakeInEndsTheExchangeAtOnce) {
  const std::string folder = dir_.file("EXCHANGE"), station = dir_.file("STATION");
  fs::create_directories(folder);
  const std::string common = "[SYSTEM]\r\nKASSE=2\r\nDEBUG=0\r\n[ONLINE]\r\nTYPE=0\r\nCOPY=" + folder +
                             "\r\nZIPPASS=Austausch123\r\n";
  install(station, common + "LOCAL=0\r\nHOST=" + server_->host() + "\r\n");
  const std::string receipts = folder + "/beleg.zip", data = folder + "/daten.zip";
  ASSERT_EQ(::mkfifo(receipts.c_str(), 0644), 0);
  testing_support::TmuxSession s("station");
  start(s, station);
  if (HasFatalFailure()) return;
  // The station only exchanges: its keys are taken again when it can exchange again.
  for (int i = 0; i < 2; ++i) exchange(s, "Kasse Datenaustausch?", "Datenaustausch fehlgeschlagen!");
  end(s);
  if (HasFatalFailure()) return;
  EXPECT_NE(slurp(station + "/KASSE.LOG").find("ERROR DATENAUSTAUSCH " + receipts), std::string::npos);
  EXPECT_NE(slurp(station + "/KASSE.ERR").find("ERROR DATENAUSTAUSCH " + receipts), std::string::npos);
  EXPECT_EQ(fs::symlink_status(receipts).type(), fs::file_type::fifo);
  // The register, on the station's master data, finds a FIFO in place of the station's archive.
  const std::string kasse = folder_ = dir_.file("OFFLINE");
  install(kasse, common + "LOCAL=1\r\n");
  ASSERT_TRUE(fs::remove(data) || fs::remove(folder + "/DATEN.ZIP"));
  ASSERT_EQ(::mkfifo(data.c_str(), 0644), 0);
  testing_support::TmuxSession t("offline");
  start_on_station_data(t, kasse, station);
  if (HasFatalFailure()) return;
  const auto before = testing_support::files_below(kasse + "/DAT");
  exchange(t, "Kasse Datenaustausch?", "Datenaustausch fehlgeschlagen!");
  if (HasFatalFailure()) return;
  EXPECT_EQ(testing_support::changed_files(before, testing_support::files_below(kasse + "/DAT")),
            std::vector<std::string>{});
  sell(t, 1);
  end(t, kNoServer);
  if (HasFatalFailure()) return;
  EXPECT_NE(slurp(kasse + "/KASSE.LOG").find("ERROR DATENAUSTAUSCH " + data), std::string::npos);
  EXPECT_NE(slurp(kasse + "/KASSE.ERR").find("ERROR DATENAUSTAUSCH " + data), std::string::npos);
  EXPECT_EQ(fs::symlink_status(data).type(), fs::file_type::fifo);
}

}  // namespace
