// The register in a real terminal on a generated installation, with its scanner and customer display on
// pseudo-terminals: a code arriving in paced pieces becomes a priced line, the display receives the
// greeting and the line, and merging, a customer card, parking, fetching, F4 and the end work. Skipped
// when tmux is not installed.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "shared/testing/pty.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"
#include "tools/demo_rows.h"

namespace {

namespace fs = std::filesystem;

// The scanner's and the customer display's lines, the slave held open; what the display receives is read
// until 300 ms of silence.
class Pty : public testing_support::Pty {
 public:
  Pty() : testing_support::Pty(true) {}
  std::string drain() { return testing_support::Pty::drain(300); }
};

std::string rtrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Copies the program into the installation with a settings file (section SYSTEM: register 1, totals
// shown, merged lines, then `more`), starts it in the session and passes the start-up's alert that no
// signing device is set up, until the sales screen stands.
void start_register(testing_support::TmuxSession& t, const std::string& qdn, const std::string& more) {
  fs::create_directories(qdn + "/KASSE");
  fs::copy_file(KASSE_PATH, qdn + "/KASSE/kasse");
  std::ofstream(qdn + "/KASSE/kasse.ini") << "[SYSTEM]\r\nKASSE=1\r\nSUMME=J\r\nPOANZ=1\r\n" << more;
  ASSERT_TRUE(t.start(qdn + "/KASSE/kasse"));
  ASSERT_NE(t.wait_for("ERROR TSE DRIVER!").find("ERROR TSE DRIVER!"), std::string::npos);
  t.send("Enter");
  std::string screen = t.wait_for("┴─────────────────┘");
  ASSERT_NE(screen.find("┴─────────────────┘"), std::string::npos) << screen;
}

// Ends the register with Esc and "J"; the log tells the orderly end.
void end_register(testing_support::TmuxSession& t, const std::string& qdn) {
  t.send("Escape");
  t.wait_for("Kasse beenden?");
  t.send("J");
  EXPECT_TRUE(t.wait_gone());
  std::string log = testing_support::slurp(qdn + "/KASSE/KASSE.LOG");
  EXPECT_NE(log.find(" ENDE\r\n"), std::string::npos) << log;
}

TEST(SalesTerminal, ScannerDisplayParkingCardsAndEnd) {
  if (!testing_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  testing_support::TempDir dir;
  std::string qdn = dir.file("QDN");
  ASSERT_EQ(std::system((std::string(DEMO_DATA_PATH) + " --quiet --articles 50 " + qdn + " >/dev/null").c_str()), 0);
  // An article sold without serial number and one of its single barcodes.
  auto bc = tools::find_demo_rows(qdn, "BC1000", [](const dbf::Table& t) {
    return t.get("BC05").as_text().rfind("40", 0) == 0 && t.get("BC06").as_integer() <= 1 &&
           t.get("BC04").as_integer() > 10010;
  });
  ASSERT_FALSE(bc.empty());
  auto bct = tools::open_demo_table(qdn, "BC1000");
  bct->go_to(bc[0]);
  std::string ean = rtrim(bct->get("BC05").as_text());
  auto la = tools::open_demo_table(qdn, "LA1000");
  ASSERT_TRUE(la->set_order(4).ok());
  ASSERT_TRUE(la->seek(xbase::Value(bct->get("BC04").as_integer()), dbf::SeekMode::kExact).ok() && la->found());
  ASSERT_EQ(rtrim(la->get("LA27").as_text()), "");
  std::string name = rtrim(la->get("LA06").as_text());
  ASSERT_EQ(name.find_first_of("\x80\xFF"), std::string::npos);  // shown as typed on a UTF-8 screen

  Pty scanner, display;
  ASSERT_FALSE(scanner.path().empty());
  testing_support::TmuxSession t("sales");
  start_register(t, qdn,
                 "SCREEN=" + display.path() + "\r\nBSCAN=" + scanner.path() +
                     "\r\nTSCAN=300\r\n[KARTE]\r\n001=4711,10001,Stammkunde\r\n");
  if (HasFatalFailure()) return;
  std::string screen = t.capture();
  std::string greeting = display.drain();
  EXPECT_NE(greeting.find("\x1b=\x02\x1b@GUTEN TAG   "), std::string::npos) << greeting;

  // The code in three paced pieces without a carriage return: one priced line after the pause.
  for (std::string piece : {ean.substr(0, 4), ean.substr(4, 5), ean.substr(9)}) {
    ASSERT_TRUE(scanner.write(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The totals stand below the line: the same frame, but they may reach the terminal a moment later.
  screen = t.wait_until([&name](const std::string& s) {
    return s.find("  1       1 " + name) != std::string::npos && s.find("BRUTTO       0.00") == std::string::npos;
  });
  ASSERT_NE(screen.find("  1       1 " + name), std::string::npos) << screen;
  EXPECT_EQ(screen.find("BRUTTO       0.00"), std::string::npos) << screen;
  std::string shown = display.drain();
  EXPECT_NE(shown.find("\x1b=\x02\x1b@" + name.substr(0, 20)), std::string::npos) << shown;

  // Typed again: merged into line 1 (POANZ 1).
  t.send(ean + " Enter");
  screen = t.wait_for("  1       2 " + name);
  ASSERT_NE(screen.find("  1       2 " + name), std::string::npos) << screen;
  EXPECT_EQ(screen.find("  2       "), std::string::npos) << screen;

  // The customer card: the customer changes and the line is priced for him.
  t.send("4711 Enter");
  std::string padded = name;
  padded.resize(30, ' ');
  screen = t.wait_for("  1       2 " + padded + "*");  // his default discount marks the line
  ASSERT_NE(screen.find("KUNDE   10001 Stammkunde"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  1       2 " + padded + "*"), std::string::npos) << screen;

  // Parking and fetching.
  t.send("S-F4");
  t.wait_for("Auftrag parken?");
  t.send("J");
  screen = t.wait_for("  1       0 ");
  ASSERT_NE(screen.find("GEPARKT"), std::string::npos) << screen;
  EXPECT_NE(screen.find("KUNDE 9999999 Barkunde"), std::string::npos) << screen;
  t.send("C-F4");
  t.wait_for("Auftrag holen?");
  t.send("J");
  screen = t.wait_for("  1       2 " + name);
  ASSERT_NE(screen.find("KUNDE   10001 Stammkunde"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("GEPARKT"), std::string::npos) << screen;

  // F4 on the only line: a new receipt with the register's default customer.
  t.send("F4");
  t.wait_for("Position l");
  t.send("J");
  screen = t.wait_for("  1       0 ");
  EXPECT_NE(screen.find("KUNDE 9999999 Barkunde"), std::string::npos) << screen;

  end_register(t, qdn);
}

// 20 scanned and 20 typed codes of one article, each waited for on the screen before the next, with the
// customer display on a pseudo-terminal: every code becomes one more piece of the line (none lost, none
// doubled) and the display receives the last one. The time from each code to its line on the screen is
// printed (the display is driven in the background, so it does not count); it is measured here, never
// asserted.
TEST(SalesTerminal, ScannedAndTypedCodesAllArriveWithTheDisplayDriven) {
  if (!testing_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  testing_support::TempDir dir;
  std::string qdn = dir.file("QDN");
  ASSERT_EQ(std::system((std::string(DEMO_DATA_PATH) + " --quiet --articles 50 " + qdn + " >/dev/null").c_str()), 0);
  auto bc = tools::find_demo_rows(qdn, "BC1000", [](const dbf::Table& t) {
    return t.get("BC05").as_text().rfind("40", 0) == 0 && t.get("BC06").as_integer() <= 1 &&
           t.get("BC04").as_integer() > 10010;
  });
  ASSERT_FALSE(bc.empty());
  auto bct = tools::open_demo_table(qdn, "BC1000");
  bct->go_to(bc[0]);
  const std::string ean = rtrim(bct->get("BC05").as_text());
  auto la = tools::open_demo_table(qdn, "LA1000");
  ASSERT_TRUE(la->set_order(4).ok());
  ASSERT_TRUE(la->seek(xbase::Value(bct->get("BC04").as_integer()), dbf::SeekMode::kExact).ok() && la->found());
  ASSERT_EQ(rtrim(la->get("LA27").as_text()), "");
  const std::string name = rtrim(la->get("LA06").as_text());
  ASSERT_EQ(name.find_first_of("\x80\xFF"), std::string::npos);

  Pty scanner, display;
  testing_support::TmuxSession t("timing");
  start_register(t, qdn, "SCREEN=" + display.path() + "\r\nBSCAN=" + scanner.path() + "\r\nTSCAN=100\r\n");
  if (HasFatalFailure()) return;
  display.drain();
  // Keys and captures go through a control client: a tmux process per capture would cost more than
  // what is measured.
  testing_support::TmuxControl control(t);
  ASSERT_TRUE(control.ok());
  std::vector<double> ms;
  for (int n = 1; n <= 40; ++n) {
    char want[32];
    std::snprintf(want, sizeof want, "%3d%8d ", 1, n);
    const auto start = std::chrono::steady_clock::now();
    if (n % 2) {
      ASSERT_TRUE(scanner.write(ean + "\r"));
    } else {
      control.send(ean + " Enter");
    }
    std::string screen;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      screen = control.capture();
      shown = screen.find(want + name) != std::string::npos;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (getenv("KASSE_TIMING_DETAIL")) std::printf("%d %s %.1f\n", n, n % 2 ? "scan" : "typed", ms.back());
    ASSERT_TRUE(shown) << "code " << n << (n % 2 ? " scanned" : " typed") << "\n" << screen;
    EXPECT_EQ(screen.find("  2       "), std::string::npos) << screen;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("code to line on screen, 40 codes (ms): median %.1f, p99 %.1f, max %.1f\n", ms[ms.size() / 2],
              ms[static_cast<size_t>(0.99 * (ms.size() - 1))], ms.back());
  // The last text sent shows the 40 pieces (texts that came while the port was busy may be passed over).
  std::string shown = display.drain();
  std::string name20 = name.substr(0, 20);
  name20.resize(20, ' ');
  const size_t last = shown.rfind("\x1b=\x02\x1b@");
  ASSERT_NE(last, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(last + 5, 30), name20 + "40        ") << shown;
  end_register(t, qdn);
}

TEST(SalesTerminal, ArticleAndCustomerPickersSearchAndPick) {
  if (!testing_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  testing_support::TempDir dir;
  std::string qdn = dir.file("QDN");
  ASSERT_EQ(std::system((std::string(DEMO_DATA_PATH) + " --quiet --articles 50 " + qdn + " >/dev/null").c_str()), 0);
  // An article sold without serial number whose name holds a piece (not its start) that no other name
  // holds, and a customer without alerts.
  std::vector<std::string> names;
  tools::find_demo_rows(qdn, "LA1000", [&](const dbf::Table& r) {
    std::string n = rtrim(r.get("LA06").as_text());
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(n);
    return false;
  });
  std::string name, piece;
  auto la = tools::open_demo_table(qdn, "LA1000");
  for (la->go_top(); !la->eof() && piece.empty(); la->skip(1)) {
    std::string n = rtrim(la->get("LA06").as_text());
    if (la->get("LA04").as_integer() <= 10010 || !rtrim(la->get("LA27").as_text()).empty() || n.size() < 8 ||
        la->get("LA33").as_number() <= 0 || n.find_first_of("\x80\xFF'") != std::string::npos) {
      continue;
    }
    std::string lower = n;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string p = lower.substr(lower.size() - 6);
    if (p.find(' ') != std::string::npos) continue;
    int holders = 0;
    for (const auto& other : names) holders += other.find(p) != std::string::npos;
    if (holders == 1) {
      name = n;
      piece = p;
    }
  }
  ASSERT_FALSE(piece.empty());
  auto ks = tools::find_demo_rows(qdn, "KS1000", [](const dbf::Table& r) {
    const int64_t n = r.get("KS04").as_integer();
    const std::string name = rtrim(r.get("KS07").as_text());
    return n > 0 && n != 9999999 && rtrim(r.get("KS30").as_text()) != "S" &&
           (n >= 9000000 || rtrim(r.get("KS05").as_text()).empty()) && name.size() >= 3 &&
           name.find_first_of("\x80\xFF") == std::string::npos;
  });
  ASSERT_FALSE(ks.empty());
  auto kst = tools::open_demo_table(qdn, "KS1000");
  kst->go_to(ks[0]);
  const std::string customer = std::to_string(kst->get("KS04").as_integer());
  const std::string customer_name = rtrim(kst->get("KS07").as_text());
  const std::string status = "KUNDE " + std::string(customer.size() < 7 ? 7 - customer.size() : 0, ' ') + customer +
                             " " + customer_name.substr(0, 10);

  testing_support::TmuxSession t("pickers");
  start_register(t, qdn, "");
  if (HasFatalFailure()) return;

  // Enter on an empty code opens the article picker in the code order; Right takes the name order.
  t.send("Enter");
  std::string screen = t.wait_for("Nummer :");
  ASSERT_NE(screen.find("Nummer :"), std::string::npos) << screen;
  t.send("Right");
  t.wait_for("Artikel :");
  // The piece is no name's start: typing it finds nothing; F10 searches the whole names for it.
  t.send("-l " + piece);
  screen = t.wait_for("Artikel : " + piece);
  ASSERT_NE(screen.find("Artikel : " + piece), std::string::npos) << screen;
  t.send("F10");
  screen = t.wait_for("Artikel*:");
  ASSERT_NE(screen.find("Artikel*:"), std::string::npos) << screen;
  EXPECT_NE(screen.find(name.substr(0, 30)), std::string::npos) << screen;
  t.send("Enter");
  screen = t.wait_for("  1       1 " + name);
  ASSERT_NE(screen.find("  1       1 " + name), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Artikel*:"), std::string::npos) << screen;

  // F9: the customer picker, sought by number, Enter takes the customer.
  t.send("F9");
  t.wait_for("Nummer :");
  t.send("-l " + customer);
  screen = t.wait_for("Nummer : " + customer);
  ASSERT_NE(screen.find("Nummer : " + customer), std::string::npos) << screen;
  t.send("Enter");
  screen = t.wait_for(status);
  EXPECT_NE(screen.find(status), std::string::npos) << screen;
  screen = t.wait_for("  1       1 " + name);  // the lines are drawn after the status row
  EXPECT_NE(screen.find("  1       1 " + name), std::string::npos) << screen;

  end_register(t, qdn);
}

}  // namespace
