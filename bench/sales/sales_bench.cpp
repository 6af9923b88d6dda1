// kasse-sales-bench --data DIR [--scans N]: on the demo installation in DIR (a back-office installation,
// data mode 2) the sales screen runs headless. Measured:
//   key-to-screen: from Enter on a scanned EAN (the code in CPOS) through the dispatcher (LASCAN, the
//     line, BONPREIS, totals) to the browser drawn and the screen presented; a new receipt every 40 lines.
//   article picker full text: Enter on an empty code, the name order, a piece of a name typed, F10 and
//     Enter on the first hit, to the redrawn screen with the new line; the peak memory before and after;
//     then texts no name holds, to the alert answered and the picker left.
//   idle round: one round of the main loop's wait with nothing typed: the back end asked for input and
//     the scanner polled on a pseudo-terminal that sends nothing.
// Prints p50, p99 and the maximum in milliseconds. The first key-to-screen run has no customer display; a
// second one has it on a pseudo-terminal, as in the demo (its writer drives it in the background).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/sales/key_dispatch.h"
#include "register/sales/sales_screen.h"
#include "register/sales/scanner.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/display_writer.h"
#include "shared/testing/pty.h"
#include "tools/demo_rows.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  std::printf("%-28s n=%zu  p50=%.3f ms  p99=%.3f ms  max=%.3f ms\n", what, v.size(), at(0.5), at(0.99), v.back());
}

// The process's peak resident memory so far, in KB.
long peak_kb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string rtrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

}  // namespace

int run(int argc, char** argv);
std::string g_waiting;  // the screen of the last wait

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // A dialog waited for an answer: show what it asked.
    std::fprintf(stderr, "%s", g_waiting.c_str());
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int run(int argc, char** argv) {
  std::string data;
  int scans = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) data = argv[++i];
    if (a == "--scans" && i + 1 < argc) scans = std::atoi(argv[++i]);
  }
  if (data.empty()) {
    std::fprintf(stderr, "usage: kasse-sales-bench --data DIR [--scans N]\n");
    return 2;
  }
  // EANs of single barcodes of articles sold without serial number, picked across the whole table.
  std::vector<std::string> eans;
  {
    auto bc = tools::open_demo_table(data, "BC1000");
    auto la = tools::open_demo_table(data, "LA1000");
    if (!bc || !la || !la->set_order(4).ok()) {
      std::fprintf(stderr, "no demo installation in %s\n", data.c_str());
      return 1;
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> pick(1, bc->reccount());
    while (static_cast<int>(eans.size()) < scans) {
      bc->go_to(pick(rng));
      std::string code = rtrim(bc->get("BC05").as_text());
      if (code.size() != 13 || code.rfind("4", 0) != 0 || bc->get("BC06").as_integer() > 1) continue;
      if (!la->seek(xbase::Value(bc->get("BC04").as_integer()), dbf::SeekMode::kExact).ok() || !la->found()) continue;
      if (!rtrim(la->get("LA27").as_text()).empty()) continue;
      eans.push_back(code);
    }
  }

  console::start_headless();
  console::con().add_idle_task([] {
    g_waiting.clear();
    for (int r = 0; r < console::kRows; ++r) g_waiting += console::con().screen().row_text(r) + "\n";
  });
  shared::install_console_ui();
  sys::set_program_path(data + "/KASSE/kasse");
  reg::reset_context();
  shared::table_paths().CPATH_DA = reg::ctx().paths.CPATH_DA = data + "/DATEN";
  shared::table_paths().CPATH_IN = reg::ctx().paths.CPATH_IN = data + "/INDEX";
  reg::ctx().paths.NPATH = 2;
  reg::ctx().settings.CSCREEN = "";
  if (!reg::DBFTEST(true)) {
    std::fprintf(stderr, "cannot prepare the register's tables\n");
    return 1;
  }
  reg::POSNEW();
  reg::SCRNEW();
  reg::POSAKT();

  std::vector<double> key_to_screen;
  int priced = 0, warned = 0;
  for (int i = 0; i < scans; ++i) {
    if (i % 40 == 0) {
      reg::POSNEW();
      reg::SCRNEW();
      reg::POSAKT();
    }
    reg::ctx().receipt.CPOS = eans[i];
    // An answer for the margin warning that pricing may show; a scan that showed it is not timed.
    console::con().push_key(console::kEnter);
    auto t0 = Clock::now();
    reg::POSKEY(console::kEnter);
    reg::OPOS()->stabilize();
    console::con().present();
    double ms = ms_since(t0);
    if (console::con().keys_waiting() == 0) {
      ++warned;
    } else {
      console::con().clear_keys();
      key_to_screen.push_back(ms);
    }
    priced += reg::ctx().receipt.APOS.back().unit_price > 0;
  }
  report("key-to-screen (Enter)", key_to_screen);
  std::printf("%d of %d scanned lines priced; %d showed the margin warning (not timed)\n", priced, scans, warned);

  // The same with the customer display on a pseudo-terminal, as in the demo (its writer drives it in the
  // background; a thread reads what the display receives).
  {
    testing_support::Pty display(true);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop) display.drain(20);
    });
    reg::ctx().settings.CSCREEN = display.path();
    std::vector<double> with_display;
    for (int i = 0; i < std::min(scans, 200); ++i) {
      if (i % 40 == 0) {
        reg::POSNEW();
        reg::SCRNEW();
        reg::POSAKT();
      }
      reg::ctx().receipt.CPOS = eans[i];
      console::con().push_key(console::kEnter);
      auto t0 = Clock::now();
      reg::POSKEY(console::kEnter);
      reg::OPOS()->stabilize();
      console::con().present();
      double ms = ms_since(t0);
      if (console::con().keys_waiting() != 0) {
        console::con().clear_keys();
        with_display.push_back(ms);
      }
      console::con().pause(0.02);  // the cashier's next scan
    }
    shared::display_flush(5);
    stop = true;
    reader.join();
    reg::ctx().settings.CSCREEN = "";
    report("key-to-screen, display", with_display);
  }

  // The article picker: Enter on an empty code, Right to the name order, a piece of a name typed, F10 (the
  // full-text search over every name), Enter on the first hit; timed from the first Enter to the redrawn
  // sales screen with the new line. Pieces of five letters from the middle of names across the table.
  std::vector<std::string> pieces;
  {
    auto la = tools::open_demo_table(data, "LA1000");
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> pick(1, la->reccount());
    while (pieces.size() < 12) {
      la->go_to(pick(rng));
      std::string name = rtrim(la->get("LA06").as_text());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.size() < 9) continue;
      std::string piece = name.substr(name.size() / 2 - 2, 5);
      if (piece.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) pieces.push_back(piece);
    }
  }
  std::vector<double> picker;
  int picked = 0;
  const long peak_before = peak_kb();
  for (const std::string& piece : pieces) {
    reg::POSNEW();
    reg::SCRNEW();
    reg::POSAKT();
    reg::ctx().receipt.CPOS = "";
    console::con().clear_keys();
    console::con().push_key(console::kRight);
    for (char c : piece) console::con().push_key(static_cast<unsigned char>(c));
    console::con().push_key(console::F(10));
    console::con().push_key(console::kEnter);
    console::con().push_key(console::kEnter);  // an answer for the margin warning, if pricing shows it
    auto t0 = Clock::now();
    reg::POSKEY(console::kEnter);
    reg::OPOS()->stabilize();
    console::con().present();
    picker.push_back(ms_since(t0));
    console::con().clear_keys();
    picked += reg::ctx().receipt.APOS.back().article > 0;
  }
  report("article picker full text", picker);
  std::printf("%d of %zu searches added an article\n", picked, pieces.size());
  // A text no name holds: "nicht gefunden" needs the whole name order read. Timed from the first Enter to
  // the alert answered and the picker left with Esc.
  std::vector<double> no_hit;
  for (const char* piece : {"qxqzj", "zqxjv", "jqxzq", "xzqjq", "vqjxz", "qjzxv"}) {
    console::con().clear_keys();
    console::con().push_key(console::kRight);
    for (const char* c = piece; *c; ++c) console::con().push_key(static_cast<unsigned char>(*c));
    console::con().push_key(console::F(10));
    console::con().push_key(console::kEnter);  // the alert
    console::con().push_key(console::kEsc);
    reg::ctx().receipt.CPOS = "";
    auto t0 = Clock::now();
    reg::POSKEY(console::kEnter);
    reg::OPOS()->stabilize();
    console::con().present();
    no_hit.push_back(ms_since(t0));
    console::con().clear_keys();
  }
  report("article picker full text, no hit", no_hit);
  std::printf("peak memory before the searches %.1f MB, after %.1f MB\n", peak_before / 1024.0, peak_kb() / 1024.0);

  // The idle round with a scanner that sends nothing.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
  reg::ctx().settings.CBSCAN = ptsname(master);
  console::con().add_idle_task([] { reg::SCANEAN(); });
  std::vector<double> idle;
  for (int i = 0; i < 5000; ++i) {
    auto t0 = Clock::now();
    console::con().wait_key(0.02);  // one slice of virtual time: one poll of input and of the scanner
    idle.push_back(ms_since(t0));
  }
  report("idle round (scanner polled)", idle);
  std::printf("idle CPU at one round per 20 ms: %.3f %%\n", 100.0 * (idle[idle.size() / 2] / 20.0));
  reg::scanner_close();
  close(master);
  dbf::workspace().close_all();
  return 0;
}
