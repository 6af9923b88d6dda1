// The cash-book list of a year: 100,000 cash-book rows of register 1 (a deposit on each of 365 days and
// payouts spread over the days), summed into 100,000 list rows, printed through list form 42 as the
// protected list PDF of about 1,500 pages. The installation is written once into a temporary folder; each
// iteration runs the whole export (temporary list table, PDF, save).
//
//   kasse-documents-bench [benchmark options]
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/documents/forms.h"
#include "register/documents/lists.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "shared/dbfopen.h"
#include "tools/demo_schema.h"

namespace {

namespace fs = std::filesystem;
using xbase::Value;

// Row i falls on day i * 365 / 100000. For example, i = 273 gives day 0 and i = 274 gives day 1,
// so each day's first row is its deposit, giving 365 deposits and 99,635 payouts.
constexpr int kRows = 100000;
constexpr int kDays = 365;

// Set once by setup, then used by the benchmark for the PDF path and by main to remove the folder.
std::string g_dir;

// Fields and indexes come from the demo schema, or else from the register's own tables. The
// indexes are built only after fill has appended every row, and a table that cannot be reopened
// ends the process.
void make_table(const std::string& data, const std::string& name,
                const std::function<void(dbf::Table&)>& fill = {}) {
  std::vector<dbf::FieldDef> fields;
  std::vector<std::pair<std::string, std::string>> indexes;
  std::vector<std::string> conditions;
  if (const auto* def = tools::demo_table(name)) {
    for (const auto& f : def->fields) fields.push_back({f.name, f.type, f.width, f.decimals});
    for (const auto& i : def->indexes) {
      indexes.push_back({i.file, i.key});
      conditions.push_back(i.for_condition);
    }
  } else {
    for (const auto& own : reg::own_tables()) {
      if (name != own.name) continue;
      fields = own.fields;
      for (const auto& i : own.indexes) {
        indexes.push_back({i.name, i.key});
        conditions.push_back(i.condition);
      }
    }
  }
  const std::string path = data + "/" + name + ".DBF";
  dbf::Table::create(path, fields);
  std::unique_ptr<dbf::Table> t;
  if (!dbf::Table::open(path, true, t).ok()) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  if (fill) fill(*t);
  for (size_t i = 0; i < indexes.size(); ++i) {
    t->create_index(data + "/" + indexes[i].first + ".NTX", indexes[i].second, conditions[i]);
  }
  t->close();
}

// Data and index paths both point to DATEN. The kasse.ini written here carries the PDF password,
// and the shell opener is replaced by a no-op so that no export opens a viewer.
void setup() {
  char tmpl[] = "/tmp/kasse-documents-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  const std::string data = g_dir + "/DATEN";
  mkdir(data.c_str(), 0755);
  sys::set_program_path(g_dir + "/kasse");
  shared::table_paths() = {data, data};
  reg::reset_context();
  documents::set_shell_open([](const std::string&) {});
  FILE* ini = std::fopen((g_dir + "/kasse.ini").c_str(), "w");
  std::fputs("[SYSTEM]\r\nPDFPASS=abcdefgh\r\n", ini);
  std::fclose(ini);
  make_table(data, "KT1000", [](dbf::Table& t) {
    t.append();
    t.put("KT06", Value("001-Bar"));
    t.commit();
  });
  const xbase::Date first = xbase::Date::from_ymd(2026, 1, 1);
  make_table(data, "KT5000", [&](dbf::Table& t) {
    // The balance is a running sum of the amounts. Day 0, for example, is one deposit of 500 and
    // 273 payouts of 1.25, which ends at 158.75.
    double balance = 0;
    for (int i = 0; i < kRows; ++i) {
      const int day = i * kDays / kRows;
      const bool deposit = i == 0 || (i - 1) * kDays / kRows != day;
      const double amount = deposit ? 500.0 : -1.25;
      balance += amount;
      t.append();
      t.put("KT01", Value(first + day));
      t.put("KT04", Value(int64_t{i + 1}));
      t.put("KT05", Value("12:00:00"));
      t.put("KT06", Value(int64_t{deposit ? 3 : 4}));
      t.put("KT07", Value(deposit ? "Wechselgeld" : "B\x81romaterial"));
      t.put("KT11", Value(amount));
      t.put("KT12", Value(balance));
      t.put("KT13", Value(int64_t{1}));
      t.commit();
    }
  });
  make_table(data, "KT2000");
  make_table(data, "KT3000");
  make_table(data, "GP1000");
  // Form 42 consists of a page header, one line expression built from the SATZ fields, and a
  // footer with the four sums.
  make_table(data, "FM1000", [](dbf::Table& t) {
    t.append();
    t.put("FM04", Value(int64_t{42}));
    t.put("FM05", Value("Kassenbuch"));
    t.put("FM10", Value("&B_NAME. Kassenbuch Seite &PNR.\r\nPos    Eingang    Ausgang    Bestand\r\n"));
    t.put("FM13", Value("STR(SATZ->NUM,7)+' '+SATZ->EIN+' '+SATZ->AUS+' '+STR(SATZ->EUR,10,2)+' '+"
                        "DTOC(SATZ->TAG)+' '+SATZ->INF"));
    t.put("FM14", Value("Ein &SUM1. Aus &SUM2. Anfang &SUM3. Ende &SUM4.\r\n"));
    t.commit();
  });
}

// Each iteration runs the whole export over the full year. The PDF size is read only once, after
// the loop, and through an error code, so a missing file does not throw.
void BM_CashBookListPdfOfAYear(benchmark::State& state) {
  const std::string pdf = g_dir + "/export.pdf";
  for (auto _ : state) {
    documents::KT2BUCH(xbase::Date::from_ymd(2026, 1, 1), xbase::Date::from_ymd(2026, 12, 31));
  }
  std::error_code ec;
  state.counters["pdf_bytes"] = static_cast<double>(fs::file_size(pdf, ec));
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_CashBookListPdfOfAYear)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Benchmark options are taken from argv before setup builds the installation once for all
// iterations. Tables are closed before the temporary folder is removed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dbf::workspace().close_all();
  fs::remove_all(g_dir);
  return 0;
}
