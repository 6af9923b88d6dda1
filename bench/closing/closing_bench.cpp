// The daily closing of one day's receipts on the demo installation (bench/run.sh makes one with a million
// articles): the article table, its index files and the customer table are copied once into a working
// folder beside the installation; each run writes the register's tables anew with N open receipts of four
// lines each on random articles (cash, card and delivery notes mixed) and times POSUMSATZ: totals with the
// article group of every line, the closing record, the state of every receipt (no printer attached).
//
//   kasse-closing-bench --data FOLDER [--receipts N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/closing/closing.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "shared/dbfopen.h"
#include "tools/closing_table.h"
#include "tools/demo_data.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using xbase::Value;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kasse-closing-bench: %s\n", message.c_str());
  std::exit(1);
}

void check(const dbf::Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.message());
}

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  int receipts = 5000;
  // Options are read in pairs, so an unknown option also skips the word after it, and an option
  // left without a value at the end is ignored; for example "--data X --receipts" keeps 5000
  // receipts.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--data") data = argv[i + 1];
    if (a == "--receipts") receipts = std::atoi(argv[i + 1]);
  }
  if (data.empty()) die("--data FOLDER required");
  const std::string work = data + "/closing-bench";
  fs::create_directories(work + "/DATEN");
  fs::create_directories(work + "/INDEX");
  // Only the article table, its two index files and the customer table with its memo file are
  // copied. A file is copied only when it is missing from the working folder and present in the
  // installation, so later runs reuse the first copies.
  for (const char* f : {"DATEN/LA1000.DBF", "DATEN/KS1000.DBF", "DATEN/KS1000.DBT", "INDEX/LA1001.NTX", "INDEX/LA1004.NTX"}) {
    if (!fs::exists(work + "/" + f) && fs::exists(data + "/" + f)) fs::copy_file(data + "/" + f, work + "/" + f);
  }
  // Every KT table and KT index is deleted from both folders, so each run starts without the
  // receipts of an earlier run; write_closing_table and DBFTEST then work on a folder that has
  // none of them.
  for (const auto& e : fs::directory_iterator(work + "/DATEN")) {
    if (e.path().filename().string().rfind("KT", 0) == 0) fs::remove(e.path());
  }
  for (const auto& e : fs::directory_iterator(work + "/INDEX")) {
    if (e.path().filename().string().rfind("KT", 0) == 0) fs::remove(e.path());
  }
  std::string error;
  if (!tools::write_closing_table(work, true, &error)) die(error);

  // The context is reset before anything is set, so values left from an earlier context are gone.
  // The same data and index folders go into both the shared table paths and the register's own
  // paths, with data mode 2.
  reg::reset_context();
  sys::set_program_path(work + "/kasse");
  shared::table_paths().CPATH_DA = work + "/DATEN";
  shared::table_paths().CPATH_IN = work + "/INDEX";
  reg::ctx().paths.CPATH_DA = work + "/DATEN";
  reg::ctx().paths.CPATH_IN = work + "/INDEX";
  reg::ctx().paths.NPATH = 2;
  reg::ctx().settings.NKASSE = 1;
  reg::ctx().settings.CPORT = work + "/no-printer";
  reg::ctx().receipt.NARTBAR = 999;
  reg::ctx().receipt.NARTPAL = -1;
  reg::ctx().receipt.NARTMAX = -1;
  // A failed DBFTEST ends the run. Every table it left open is closed before the receipt tables
  // are opened directly below.
  if (!reg::DBFTEST()) die("DBFTEST: no installation in " + work);
  dbf::workspace().close_all();

  std::unique_ptr<dbf::Table> la;
  check(dbf::Table::open(work + "/DATEN/LA1000.DBF", false, la), "LA1000");
  // The article count bounds the random articles of the lines, from kFirstArticleId to
  // kFirstArticleId + articles - 1.
  const int64_t articles = la->reccount();
  la.reset();
  std::unique_ptr<dbf::Table> kt2, kt3;
  // Both KT2000 indexes and the KT3000 index are attached before appending, so every appended
  // receipt and line goes into them as well.
  check(dbf::Table::open(work + "/DATEN/KT2000.DBF", true, kt2), "KT2000");
  check(kt2->add_index(work + "/INDEX/KT2001.NTX"), "KT2001");
  check(kt2->add_index(work + "/INDEX/KT2002.NTX"), "KT2002");
  check(dbf::Table::open(work + "/DATEN/KT3000.DBF", true, kt3), "KT3000");
  check(kt3->add_index(work + "/INDEX/KT3001.NTX"), "KT3001");
  std::mt19937_64 rng(7);
  const xbase::Date today = xbase::Date::today();
  for (int n = 1; n <= receipts; ++n) {
    // Receipt numbers start at 100001. Every third receipt (n = 3, 6, …) gets KT08 2 and the rest
    // get 999, the same value as NARTBAR above. Every fiftieth receipt starts with KT10 3 instead
    // of 0, and KT10 0 is what the check below counts as open.
    const int64_t number = 100000 + n;
    check(kt2->append(), "append");
    kt2->put("KT04", Value(number));
    kt2->put("KT05", Value(today));
    kt2->put("KT08", Value(int64_t{n % 3 == 0 ? 2 : 999}));
    kt2->put("KT10", Value(int64_t{n % 50 == 0 ? 3 : 0}));
    kt2->put("KT16", Value(int64_t{1}));
    check(kt2->commit(), "commit");
    for (int l = 0; l < 4; ++l) {
      check(kt3->append(), "append");
      kt3->put("KT04", Value(number));
      kt3->put("KT05", Value(tools::kFirstArticleId + static_cast<int64_t>(rng() % static_cast<uint64_t>(articles))));
      // Only the fourth line of every tenth receipt gets KT06 -1. KT09 takes a value from 0.00 to
      // 99.99, and KT10 alternates 1, 2, 1, 2.
      kt3->put("KT06", Value(int64_t{l == 3 && n % 10 == 0 ? -1 : 1}));
      kt3->put("KT09", Value(static_cast<double>(rng() % 10000) / 100.0));
      kt3->put("KT10", Value(int64_t{1 + l % 2}));
      kt3->put("KT14", Value(int64_t{1}));
      check(kt3->commit(), "commit");
    }
  }
  // Closing both tables before the clock starts keeps writing the receipts out of the timed span,
  // which holds only POSUMSATZ.
  check(kt2->close(), "close");
  check(kt3->close(), "close");

  const auto start = Clock::now();
  reg::POSUMSATZ(today, today);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  dbf::workspace().close_all();

  std::unique_ptr<dbf::Table> check2;
  check(dbf::Table::open(work + "/DATEN/KT2000.DBF", false, check2), "KT2000");
  int open = 0;
  // Every record is visited by its number, and those still with KT10 0 are counted. The exit
  // status is 1 when any receipt is left open, so a calling script sees an incomplete closing.
  for (uint32_t r = 1; r <= check2->reccount(); ++r) {
    check2->go_to(r);
    if (check2->get("KT10").as_integer() == 0) ++open;
  }
  std::printf("closing of %d receipts (%d lines) on %lld articles: %.3f s; receipts left open: %d\n", receipts,
              receipts * 4, static_cast<long long>(articles), seconds, open);
  return open == 0 ? 0 : 1;
}
