// kasse-demo-data: writes a demo back-office installation (DATEN and INDEX folders) for trying the
// register in data mode 2, for tests and for the benchmark.
//
//   kasse-demo-data [--articles N] [--customers N] [--seed N] [--replace] [--check] [--quiet] FOLDER
//
// With --check only the existing installation in FOLDER is opened and every index checked.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/demo_install.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kasse-demo-data [--articles N] [--customers N] [--seed N] [--replace] [--check] [--quiet] "
               "FOLDER\n");
  return 2;
}

bool parse_count(const char* text, int64_t min, int64_t& out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > 3000000) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tools::DemoOptions options;
  bool replace = false, check_only = false, quiet = false;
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
  if (check_only && !tools::check_demo_installation(folder, &error, progress)) {
    std::fprintf(stderr, "kasse-demo-data: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
