// kasse-demo-data: writes a demo back-office installation (DATEN and INDEX folders) for trying the
// register in data mode 2, for tests and for the benchmark.
//
//   kasse-demo-data [--articles N] [--customers N] [--seed N] [--replace] [--check] [--quiet] [--register]
//                   FOLDER
//
// With --check only the existing installation in FOLDER is opened and every index checked. With --register
// the record of register 1 is written as a shop sets it up (cash "001-Bar" as its payment type and cash
// type, EC card 2 as its EC type) instead of being left to the register's first start with "999-Bar".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dbf/table.h"
#include "platform/xbase/number.h"
#include "register/state/tables.h"
#include "tools/demo_install.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kasse-demo-data [--articles N] [--customers N] [--seed N] [--replace] [--check] [--quiet] "
               "[--register] FOLDER\n");
  return 2;
}

bool parse_count(const char* text, int64_t min, int64_t& out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > 3000000) return false;
  out = v;
  return true;
}

std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// Writes the register record table with row 1 set up for register 1; false with a reason in `error`.
bool write_register_record(const std::string& folder, std::string* error) {
  const std::string path = folder + "/DATEN/KT1000.DBF";
  for (const auto& own : reg::own_tables()) {
    if (std::string_view(own.name) != "KT1000") continue;
    std::remove(path.c_str());
    std::remove((folder + "/DATEN/KT1000.DBT").c_str());
    std::unique_ptr<dbf::Table> t;
    if (!dbf::Table::create(path, own.fields).ok() || !dbf::Table::open(path, true, t).ok() ||
        !t->append().ok()) {
      *error = path + " cannot be written";
      return false;
    }
    t->put("KT05", xbase::Value(xbase::num_to_text(9999999, 7, 0) + " " + pad("Barkunde", 30)));
    t->put("KT06", xbase::Value(pad("001-Bar", 20)));
    t->put("KT07", xbase::Value(pad("001-Hauptlager", 20)));
    t->put("KT08", xbase::Value(pad("999-Terminal", 20)));
    t->put("KT09", xbase::Value(int64_t{1}));  // cash
    t->put("KT10", xbase::Value(int64_t{2}));  // EC card
    t->put("KT11", xbase::Value("Vielen Dank f\x81r Ihren Einkauf"));
    if (!t->commit().ok()) {
      *error = path + " cannot be written";
      return false;
    }
    return true;
  }
  *error = "no layout of KT1000";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  tools::DemoOptions options;
  bool replace = false, check_only = false, quiet = false, register_record = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](int64_t min, int64_t& out) {
      if (i + 1 >= argc || !parse_count(argv[i + 1], min, out)) {
        std::fprintf(stderr, "kasse-demo-data: %s needs a number from %lld to 3000000\n", argv[i],
                     static_cast<long long>(min));
        std::exit(2);
      }
      ++i;
    };
    if (a == "--articles") {
      value(5, options.articles);
    } else if (a == "--customers") {
      value(6, options.customers);
    } else if (a == "--seed") {
      int64_t seed = 0;
      value(0, seed);
      options.seed = static_cast<uint64_t>(seed);
    } else if (a == "--replace") {
      replace = true;
    } else if (a == "--check") {
      check_only = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--register") {
      register_record = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (folder.empty()) {
      folder = a;
    } else {
      return usage();
    }
  }
  if (folder.empty()) return usage();
  tools::ProgressFn progress;
  if (!quiet) progress = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  std::string error;
  if (!check_only && !tools::write_demo_installation(folder, options, replace, &error, progress)) {
    std::fprintf(stderr, "kasse-demo-data: %s\n", error.c_str());
    return 1;
  }
  if (!check_only && register_record && !write_register_record(folder, &error)) {
    std::fprintf(stderr, "kasse-demo-data: %s\n", error.c_str());
    return 1;
  }
  if (check_only && !tools::check_demo_installation(folder, &error, progress)) {
    std::fprintf(stderr, "kasse-demo-data: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
