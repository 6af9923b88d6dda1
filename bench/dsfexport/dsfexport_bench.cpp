// The fiscal export of a year of one register on the demo installation (bench/run.sh makes one with a
// million articles): the article, barcode, customer, company and payment-type tables are copied once into
// a working folder beside the installation, where a year is written once (N receipts of four lines on
// random articles, cash, card and other payment types, returns, delivery notes, vouchers, a deposit and a
// payout a day, one closing a day) and kept for the next run. Each run times SAVEDSF over the year: the
// twenty files with every row.
//
//   kasse-dsfexport-bench --data FOLDER [--receipts N] [--days D]
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/dsfexport/dsf_export.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "shared/dbfopen.h"
#include "tools/closing_table.h"
#include "tools/demo_data.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using xbase::Value;

// Prints the message under the program's name on standard error and ends the process with status
// 1, so any failed step stops the benchmark before it measures anything.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kasse-dsfexport-bench: %s\n", message.c_str());
  std::exit(1);
}

// Turns a failed table status into a fatal error; `what` names the table or operation in the
// message.
void check(const dbf::Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.message());
}

double cents(double v) { return std::round(v * 100) / 100; }

// Opens a table of the working copy by its bare name from the DATEN folder; a failure is fatal, so
// the pointer returned is always set.
std::unique_ptr<dbf::Table> open_plain(const std::string& work, const char* name) {
  std::unique_ptr<dbf::Table> t;
  check(dbf::Table::open(work + "/DATEN/" + name + ".DBF", true, t), name);
  return t;
}

// Rebuilds every index file of the register's table `name` from its rows.
void reindex(const std::string& work, const char* name) {
  // Only the entry of `own_tables()` whose name matches is used; an unknown name rebuilds nothing
  // and reports no error.
  for (const reg::OwnTable& o : reg::own_tables()) {
    if (std::string(o.name) != name) continue;
    auto t = open_plain(work, name);
    for (const reg::OwnIndex& i : o.indexes) {
      check(t->create_index(work + "/INDEX/" + i.name + ".NTX", i.key, i.condition), i.name);
    }
    check(t->close(), name);
  }
}

// Appends the whole year straight into the receipt, line, cash-movement, voucher and closing
// tables. Receipt numbers run on across days and across cash movements, so every movement and
// receipt gets its own number.
void write_year(const std::string& work, int receipts, int days, int64_t articles, const std::string& id) {
  const xbase::Date first = xbase::Date::from_ymd(2025, 1, 1);
  auto kt2 = open_plain(work, "KT2000");
  auto kt3 = open_plain(work, "KT3000");
  auto kt5 = open_plain(work, "KT5000");
  auto gp = open_plain(work, "GP1000");
  std::unique_ptr<dbf::Table> kt7;
  check(dbf::Table::open(work + "/DATEN/KT7000.DBF", true, kt7), "KT7000");
  std::mt19937_64 rng(11);
  int64_t number = 1000;
  int done = 0;
  for (int day = 0; day < days; ++day) {
    const xbase::Date date = first + day;
    const std::string dtos = xbase::date_to_dtos(date);
    const std::string text_date = dtos.substr(0, 4) + "-" + dtos.substr(4, 2) + "-" + dtos.substr(6, 2);
    // Spreads the receipts evenly, with the remainder going to the last days. For 10 receipts over
    // 3 days this gives 10/3=3, then 7/2=3, then 4/1=4, so the total is exactly `receipts`.
    const int today = (receipts - done) / (days - day);
    // Taken before the deposit, so the day's closing range covers the deposit, every receipt and
    // the payout.
    const int64_t first_number = number + 1;
    double all = 0, cash = 0;
    // One cash-movement row without lines, used for the morning deposit (kind 3) and the evening
    // payout (kind 4); it takes the next receipt number.
    auto movement = [&](int kind, const char* text, double amount) {
      check(kt5->append(), "append");
      kt5->put("KT01", Value(date));
      kt5->put("KT04", Value(++number));
      kt5->put("KT05", Value("08:00:00"));
      kt5->put("KT06", Value(int64_t{kind}));
      kt5->put("KT07", Value(text));
      kt5->put("KT08", Value(amount));
      kt5->put("KT11", Value(amount));
      kt5->put("KT13", Value(int64_t{1}));
      check(kt5->commit(), "commit");
    };
    movement(3, "Einlage Wechselgeld", 100);
    for (int n = 0; n < today; ++n, ++done) {
      ++number;
      // Out of every ten receipts, six get type 999, three get type 2 and one gets type 5.
      const int64_t type = done % 10 < 6 ? 999 : done % 10 < 9 ? 2 : 5;
      // Every 50th receipt gets state 3. Such receipts are left out of the closing's totals below.
      const int64_t state = done % 50 == 0 ? 3 : 1;
      double gross[3] = {0, 0, 0};
      for (int l = 0; l < 4; ++l) {
        // On every tenth receipt the fourth line has quantity -1, a return; other lines take 1 to
        // 3.
        const int64_t quantity = l == 3 && done % 10 == 0 ? -1 : 1 + static_cast<int64_t>(rng() % 3);
        const double price = static_cast<double>(50 + rng() % 5000) / 100.0;
        const double total = cents(price * static_cast<double>(std::llabs(quantity)));
        // Lines alternate between VAT groups 1 and 2, which index `gross`, so `gross[0]` stays
        // zero.
        const int64_t vat = 1 + l % 2;
        check(kt3->append(), "append");
        kt3->put("KT04", Value(number));
        kt3->put("KT05", Value(tools::kFirstArticleId + static_cast<int64_t>(rng() % static_cast<uint64_t>(articles))));
        kt3->put("KT06", Value(quantity));
        kt3->put("KT07", Value(int64_t{1}));
        kt3->put("KT08", Value(price));
        kt3->put("KT09", Value(total));
        kt3->put("KT10", Value(vat));
        kt3->put("KT12", Value("Artikel " + std::to_string(l + 1)));
        kt3->put("KT14", Value(int64_t{1}));
        check(kt3->commit(), "commit");
        // Returns subtract, so a receipt's gross can shrink or, with a voucher, its payable amount
        // can go negative.
        gross[vat] += quantity < 0 ? -total : total;
      }
      double voucher = 0;
      // Every 25th receipt redeems a voucher of 5, and every 100th redeems two. The voucher number
      // is unique per receipt and slot because `done` only grows.
      if (done % 25 == 0) {
        for (int v = 0; v < (done % 100 == 0 ? 2 : 1); ++v) {
          check(gp->append(), "append");
          gp->put("GP04", Value(int64_t{500000 + done * 2 + v}));
          gp->put("GP05", Value(number));
          gp->put("GP06", Value(int64_t{1}));
          gp->put("GP07", Value(5.0));
          check(gp->commit(), "commit");
          voucher += 5;
        }
      }
      const double g1 = cents(gross[1]), g2 = cents(gross[2]);
      // Net amounts are taken back out of the gross at 19 % and 7 %. For example, 11.90 in group 1
      // gives 10.00 net and 1.90 tax.
      const double n1 = cents(g1 / 1.19), n2 = cents(g2 / 1.07);
      const double to_pay = cents(g1 + g2 - voucher);
      check(kt2->append(), "append");
      kt2->put("KT04", Value(number));
      kt2->put("KT05", Value(date));
      kt2->put("KT08", Value(type));
      kt2->put("KT10", Value(state));
      kt2->put("KT16", Value(int64_t{1}));
      check(kt2->commit(), "commit");
      check(kt5->append(), "append");
      kt5->put("KT01", Value(date));
      kt5->put("KT04", Value(number));
      kt5->put("KT05", Value("12:00:00"));
      // A receipt whose vouchers exceed its gross is written as movement kind 2 rather than 1.
      kt5->put("KT06", Value(int64_t{to_pay < 0 ? 2 : 1}));
      kt5->put("KT07", Value("BON " + std::to_string(number)));
      kt5->put("KT08", Value(cents(n1 + n2)));
      kt5->put("KT09", Value(cents(g1 - n1)));
      kt5->put("KT10", Value(cents(g2 - n2)));
      kt5->put("KT11", Value(to_pay));
      kt5->put("KT13", Value(int64_t{1}));
      check(kt5->commit(), "commit");
      // The closing's total skips state-3 receipts and type 5. The cash total counts only type-999
      // receipts.
      if (state != 3 && type != 5) all += to_pay;
      if (state != 3 && type == 999) cash += to_pay;
    }
    movement(4, "Auszahlung Porto", -20);
    check(kt7->append(), "append");
    kt7->put("KT00", Value(id));
    kt7->put("KT01", Value(text_date + "T22:00:00"));
    kt7->put("KT02", Value(int64_t{day + 1}));
    kt7->put("KT03", Value(text_date));
    kt7->put("KT04", Value("2.0"));
    kt7->put("KT05", Value(first_number));
    kt7->put("KT06", Value(number));
    kt7->put("KT07", Value("Demo GmbH"));
    kt7->put("KT11", Value("DEU"));
    kt7->put("KT14", Value(cents(all)));
    kt7->put("KT15", Value(cents(cash)));
    check(kt7->commit(), "commit");
  }
  // Closing the tables here lets the index rebuild in `main` open them afresh.
  for (auto* t : {kt2.get(), kt3.get(), kt5.get(), gp.get(), kt7.get()}) check(t->close(), "close");
}

// Counts the text lines of a CSV file less one header line. A missing or empty file gives 0.
size_t rows_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n == 0 ? 0 : n - 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  int receipts = 100000, days = 365;
  // Options are read in pairs, so a value missing its flag, or a flag without a value, shifts or
  // drops the rest.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--data") data = argv[i + 1];
    if (a == "--receipts") receipts = std::atoi(argv[i + 1]);
    if (a == "--days") days = std::atoi(argv[i + 1]);
  }
  if (data.empty()) die("--data FOLDER required");
  // Each day needs at least one receipt, since the daily share is `receipts / days` rounded down.
  if (days < 1 || receipts < days) die("--receipts must be at least --days");
  const std::string work = data + "/dsfexport-bench";
  const std::string marker = work + "/YEAR";
  const std::string wanted = std::to_string(receipts) + " " + std::to_string(days);
  std::string have;
  // The marker holds "receipts days" from the last build. For example, "100000 365" is kept unless
  // either option changes.
  if (std::ifstream m(marker); m) std::getline(m, have);

  reg::reset_context();
  sys::set_program_path(work + "/kasse");
  shared::table_paths().CPATH_DA = work + "/DATEN";
  shared::table_paths().CPATH_IN = work + "/INDEX";
  reg::ctx().paths.CPATH_DA = work + "/DATEN";
  reg::ctx().paths.CPATH_IN = work + "/INDEX";
  reg::ctx().paths.NPATH = 2;
  reg::ctx().settings.NKASSE = 1;
  reg::ctx().receipt.NARTBAR = 999;
  reg::ctx().receipt.NARTEC = 2;
  reg::ctx().receipt.CPOSUSE = "001-Kasse";
  reg::ctx().receipt.CPOSLAG = "999-Hauptlager";
  reg::ctx().receipt.CPOSKUN = "Barkunde";

  // The year is rebuilt only when the marker differs. Otherwise the earlier working copy is reused
  // and only the export is timed.
  if (have != wanted) {
    std::printf("writing a year of %d receipts over %d days into %s\n", receipts, days, work.c_str());
    fs::remove_all(work);
    fs::create_directories(work + "/DATEN");
    fs::create_directories(work + "/INDEX");
    fs::create_directories(work + "/dsf");
    for (const auto& e : fs::directory_iterator(data + "/DATEN")) {
      const std::string name = e.path().filename().string();
      // `rfind(keep, 0) == 0` is a prefix test, so every file of these five tables is copied,
      // whatever its extension.
      for (const char* keep : {"LA1000.", "BC1000.", "KS1000.", "MD1000.", "ZA1000."}) {
        if (name.rfind(keep, 0) == 0) fs::copy_file(e.path(), work + "/DATEN/" + name);
      }
    }
    for (const auto& e : fs::directory_iterator(data + "/INDEX")) {
      const std::string name = e.path().filename().string();
      for (const char* keep : {"LA1", "BC1", "KS1", "MD1", "ZA1"}) {
        if (name.rfind(keep, 0) == 0) fs::copy_file(e.path(), work + "/INDEX/" + name);
      }
    }
    std::string error;
    if (!tools::write_closing_table(work, true, &error)) die(error);
    // DBFTEST must find the installation in the working folder before KASSENID can give the
    // register id that goes into every closing row.
    if (!reg::DBFTEST()) die("DBFTEST: no installation in " + work);
    const std::string id = reg::KASSENID();
    // Releases whatever the workspace opened during the checks before the tables are opened
    // directly.
    dbf::workspace().close_all();
    std::unique_ptr<dbf::Table> la;
    check(dbf::Table::open(work + "/DATEN/LA1000.DBF", false, la), "LA1000");
    // The article count bounds the random article ids, which start at `tools::kFirstArticleId`.
    const int64_t articles = la->reccount();
    la.reset();
    const auto start = Clock::now();
    write_year(work, receipts, days, articles, id);
    // Rows were appended without their indexes, so each table's index files are rebuilt from the
    // finished rows.
    for (const char* t : {"KT2000", "KT3000", "KT5000", "GP1000"}) reindex(work, t);
    std::printf("written in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    // Written last, so an interrupted build leaves no marker and is redone on the next run.
    std::ofstream(marker) << wanted << "\n";
  }
  // The export's index file is copied from the source tree on every run, replacing any earlier
  // copy.
  fs::copy_file(std::string(KASSE_SOURCE_DIR) + "/dsf/index.xml", work + "/dsf/index.xml",
                fs::copy_options::overwrite_existing);
  setenv("PATH", "", 1);  // no desktop opener during the benchmark

  const auto start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  // The range is calendar year 2025, the same start date that `write_year` uses.
  const bool ok = reg::SAVEDSF(xbase::Date::from_ymd(2025, 1, 1), xbase::Date::from_ymd(2025, 12, 31));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Processor time is measured beside wall time, so waiting on the disk shows as the gap between
  // the two.
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  dbf::workspace().close_all();
  const size_t transactions = rows_of(work + "/dsf/transactions.csv");
  const size_t lines = rows_of(work + "/dsf/lines.csv");
  const size_t closings = rows_of(work + "/dsf/cashpointclosing.csv");
  std::printf("fiscal export of a year (%zu documents, %zu lines, %zu closings): %.3f s (processor time %.3f s)%s\n",
              transactions, lines, closings, seconds, cpu, ok ? "" : " FAILED");
  // Four lines a receipt, one a cash movement, and one more for each receipt that redeems vouchers (every
  // 25th written, as write_year does): the export writes a redemption as a line of its own.
  const size_t redeeming = static_cast<size_t>((receipts + 24) / 25);
  // Each receipt plus a deposit and a payout a day make the documents. For 100000 receipts over
  // 365 days, that is 100730 documents, 400000+730+4000 = 404730 lines and 365 closings.
  const bool complete = ok && transactions == static_cast<size_t>(receipts + 2 * days) &&
                        lines == static_cast<size_t>(4 * receipts + 2 * days) + redeeming &&
                        closings == static_cast<size_t>(days);
  return complete ? 0 : 1;
}
