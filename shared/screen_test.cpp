/*
 * Exercises the screen helpers against a headless console, whose queued keys, mouse events and
 * pauses drive WARTE, FENSTER and the console UI without a terminal. The OUT2CHR tests open a
 * pseudo-terminal as the serial port and read back what arrives on its master side. A RecordingUi
 * is installed in place of the real one, so pauses are summed and alerts recorded instead of shown
 * or waited out. The program path points into a temporary directory, so the debug log and the
 * manual are looked for there. Tests that install a UI or change the debug level reset both,
 * because later tests would see them.
 */
#include "shared/screen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/console/entry.h"
#include "platform/serial/serial.h"
#include "platform/system/paths.h"
#include "shared/console_ui.h"
#include "shared/testing/temp_dir.h"

namespace shared {
namespace {

using testing_support::slurp;

using console::parse_color;

// Records each alert text and adds up the requested pause lengths instead of showing or sleeping;
// alert and wait_line both answer 0 at once.
class RecordingUi : public Ui {
 public:
  int alert(const std::string& text, const std::vector<std::string>& buttons) override {
    alerts.push_back(text);
    return 0;
  }
  int wait_line(int, const std::string&, const std::string&, double) override { return 0; }
  // Summing lets a test check OUT2CHR's pause of 0.1 s per call without real waiting: two calls
  // give 0.2.
  void pause(double seconds) override { paused += seconds; }
  std::vector<std::string> alerts;
  double paused = 0;
};

// The inner rectangle (11, 20)-(14, 60) gets a frame one cell further out on each side, rows 10 to
// 15 and columns 19 to 61. The shadow is column 62 and row 16. The screen is first filled with 'x'
// so the test can show that the shadow changes only the attribute and keeps the characters.
TEST(FensterTest, FramesTheBoxWithItsShadow) {
  console::start_headless();
  console::Screen& s = console::con().screen();
  s.set_color("W/B+");
  s.fill(0, 0, 24, 79, 'x', parse_color("W/B+"));
  FENSTER(11, 20, 14, 60);
  const uint8_t box = parse_color("B/W"), shadow = parse_color("W/N"), screen = parse_color("W/B+");
  // Frame from row 10, column 19 to row 15, column 61.
  EXPECT_EQ(s.at(10, 19).ch, 0xDA);
  EXPECT_EQ(s.at(10, 61).ch, 0xBF);
  EXPECT_EQ(s.at(15, 19).ch, 0xC0);
  EXPECT_EQ(s.at(15, 61).ch, 0xD9);
  for (int c = 20; c <= 60; ++c) {
    EXPECT_EQ(s.at(10, c).ch, 0xC4);
    EXPECT_EQ(s.at(15, c).ch, 0xC4);
  }
  for (int r = 11; r <= 14; ++r) {
    EXPECT_EQ(s.at(r, 19).ch, 0xB3);
    EXPECT_EQ(s.at(r, 61).ch, 0xB3);
    // The inner width is 60 - 20 + 1 = 41 columns, each cleared to a blank.
    EXPECT_EQ(s.text(r, 20, 41), std::string(41, ' '));
  }
  for (int r = 10; r <= 15; ++r) {
    for (int c = 19; c <= 61; ++c) EXPECT_EQ(s.at(r, c).attr, box) << r << "," << c;
  }
  // Shadow: column 62 from row 11 to 16 and row 16 from column 21 to 62, characters kept.
  for (int r = 11; r <= 16; ++r) EXPECT_EQ(s.at(r, 62), (console::Cell{'x', shadow})) << r;
  for (int c = 21; c <= 62; ++c) EXPECT_EQ(s.at(16, c), (console::Cell{'x', shadow})) << c;
  // Nothing else changed.
  for (auto [r, c] : {std::pair{10, 62}, {16, 20}, {17, 30}, {12, 63}, {9, 19}, {16, 63}, {11, 18}}) {
    EXPECT_EQ(s.at(r, c), (console::Cell{'x', screen})) << r << "," << c;
  }
  // FENSTER must leave the current colour as it was and put the cursor on the frame's top-left
  // corner.
  EXPECT_EQ(s.color(), screen);
  EXPECT_EQ(s.cursor_row(), 10);
  EXPECT_EQ(s.cursor_col(), 19);
}

// Each case starts a fresh headless console and queues a pause ahead of the mouse event, so the
// idle task runs while WARTE waits and can see whether the cursor is hidden at that moment.
TEST(WarteTest, MapsMouseEventsToKeys) {
  struct Case {
    int event;
    int expected;
  } cases[] = {
      {console::kMouseRight, console::kEsc},         {console::kWheelBackward, console::kDown},
      {console::kWheelForward, console::kUp},        {console::kMouseLeftDouble, console::kEnter},
      {console::kMouseLeft, console::kMouseLeft},    {console::kMouseMiddle, console::kMouseMiddle},
      {'a', 'a'},                                    {console::ShiftF(2), console::ShiftF(2)},
  };
  for (const auto& c : cases) {
    console::Headless& h = console::start_headless();
    h.push_pause(10);
    h.push_mouse(c.event, 7, 12);
    bool hidden = false;
    console::con().add_idle_task([&] {
      hidden = console::con().screen().cursor_shape() == console::CursorShape::None;
    });
    EXPECT_EQ(WARTE(0), c.expected) << c.event;
    EXPECT_TRUE(hidden);
    // After WARTE returns, the normal cursor must be back.
    EXPECT_EQ(console::con().screen().cursor_shape(), console::CursorShape::Normal);
  }
  // A single left click comes back as the mouse code itself, and the console keeps the event's
  // position (7, 12).
  console::Headless& h = console::start_headless();
  h.push_mouse(console::kMouseLeft, 7, 12);
  EXPECT_EQ(WARTE(0), console::kMouseLeft);
  EXPECT_EQ(console::con().mouse_row(), 7);
  EXPECT_EQ(console::con().mouse_col(), 12);
  // With nothing queued, WARTE(2) must give 0 and only after the console's clock has advanced by
  // at least the limit.
  double t0 = h.now();
  EXPECT_EQ(WARTE(2), 0);  // nothing within the limit
  EXPECT_GE(h.now() - t0, 2.0);
}

// Relies on the start values of FARBE1 to FARBE3. Only 2 and 3 choose their own setting; 1, 4 and
// 0 all fall back to FARBE1.
TEST(MycolorTest, PicksTheColourSetting) {
  EXPECT_EQ(MYCOLOR(2), "N/W");
  EXPECT_EQ(MYCOLOR(3), "B/W");
  EXPECT_EQ(MYCOLOR(1), "W/B+");
  EXPECT_EQ(MYCOLOR(4), "W/B+");
  EXPECT_EQ(MYCOLOR(0), "W/B+");
}

// A pseudo-terminal stands in for the printer port.
class Out2chrTest : public ::testing::Test {
 protected:
  // The program path in the temporary directory makes the debug log appear there as "kasse.deb".
  // The pty master is granted and unlocked so that its slave can be opened by name through
  // serial::open.
  void SetUp() override {
    sys::set_program_path(dir.file("kasse"));
    set_ui(&recording);
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    port = serial::open(ptsname(master));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(serial::init(port, {9600, 8, 0, 1}));
  }
  // The serial port is closed before the master. The UI and the debug level are reset, since both
  // persist beyond this test.
  void TearDown() override {
    serial::close(port);
    ::close(master);
    set_ui(nullptr);
    set_debug_level(0);
  }
  // Reads the master until 200 ms pass with no data, so it returns everything the port has sent so
  // far.
  std::string drain() {
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  testing_support::TempDir dir;
  RecordingUi recording;
  int master = -1;
  int port = 0;
};

// For each level, one command beginning with ESC and one text line are sent. Level 0 copies
// neither, level 1 copies only the text, and level 2 copies both. The bytes must reach the port
// unchanged and in order at every level. The log is removed each round so copies from an earlier
// level are not counted.
TEST_F(Out2chrTest, SendsAfterAPauseAndCopiesByDebugLevel) {
  struct Case {
    int level;
    bool command_copied;
    bool text_copied;
  } cases[] = {{0, false, false}, {1, false, true}, {2, true, true}};
  for (const auto& c : cases) {
    std::remove(dir.file("kasse.deb").c_str());
    set_debug_level(c.level);
    recording.paused = 0;
    OUT2CHR(port, "\x1b" "E\x01");
    OUT2CHR(port, "Bon 4711 Gr\x81\xE1" "e\r\n");
    EXPECT_DOUBLE_EQ(recording.paused, 0.2);
    EXPECT_EQ(drain(), "\x1b" "E\x01" "Bon 4711 Gr\x81\xE1" "e\r\n");
    std::string deb = slurp(dir.file("kasse.deb"));
    EXPECT_EQ(deb.find("\x1b" "E\x01") != std::string::npos, c.command_copied) << c.level;
    EXPECT_EQ(deb.find("Bon 4711 Gr\x81\xE1" "e\r\n") != std::string::npos, c.text_copied) << c.level;
  }
}

// Sends 4 MiB while nothing reads the master. Once the pty's buffer is full, a write sends nothing
// within its 1000 ms wait, and OUT2CHR drops the rest. It must return in under 5 s with no alert.
TEST_F(Out2chrTest, GivesUpOnAPortNobodyReads) {
  set_debug_level(0);
  std::string big(4 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  OUT2CHR(port, big);  // returns without a report
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  // Throws away the bytes still queued on the port before it is closed.
  serial::discard_output(port);
}

// A scanner on a serial port whose idle-time poll types the code into the key buffer while an entry field
// waits: the 13 digits and the carriage return reach the field whole and in order.
TEST_F(Out2chrTest, ScannedCodeReachesAWaitingEntryField) {
  console::start_headless();
  std::string collected;
  // Reads the port with a 100 ms limit on each idle pass and collects bytes until a carriage
  // return arrives. Only then are pending keys cleared and the whole code typed at once. The
  // scanner writes the code in two parts 30 ms apart, so without collecting, the field could
  // receive half a code.
  console::con().add_idle_task([&] {
    char buf[256];
    long n = serial::read(port, buf, sizeof buf, 100);
    if (n > 0) collected.append(buf, static_cast<size_t>(n));
    if (collected.find('\r') != std::string::npos) {
      console::con().clear_keys();
      console::con().type_text(collected);
      collected.clear();
    }
  });
  std::thread scanner([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::write(master, "4001234", 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(::write(master, "567890\r", 7), 7);
  });
  // The entry field waits while the idle task feeds it; the carriage return must end it as Enter
  // with exactly the 13 digits.
  console::TextEntry e = console::get_text(21, 9, "", 13);
  scanner.join();
  EXPECT_EQ(e.key, console::kEnter);
  EXPECT_EQ(e.text, "4001234567890");
  // No key may be left over after the code. The idle task captures locals, so it is removed before
  // the test returns.
  EXPECT_EQ(console::con().inkey(), 0);
  console::con().clear_idle_tasks();
}

// Both ends count as inside. 7.000001 lies just above the upper end. 6.5 against integer bounds
// shows that floating and integer numbers compare as one kind. Texts compare by bytes. The text
// "5" against integer bounds is false because the kinds differ.
TEST(BetweenTest, IncludesBothEnds) {
  using xbase::Date;
  using xbase::Value;
  struct Case {
    Value v, lo, hi;
    bool expected;
  } cases[] = {
      {5, 5, 7, true},
      {7, 5, 7, true},
      {8, 5, 7, false},
      {4, 5, 7, false},
      {6.5, 5, 7, true},
      {Value(7.000001), 5, 7, false},
      {Value(Date::from_ymd(2024, 3, 1)), Value(Date::from_ymd(2024, 3, 1)), Value(Date::from_ymd(2024, 3, 31)), true},
      {Value(Date::from_ymd(2024, 4, 1)), Value(Date::from_ymd(2024, 3, 1)), Value(Date::from_ymd(2024, 3, 31)), false},
      {"20240315", "20240301", "20240331", true},
      {"b", "a", "c", true},
      {"d", "a", "c", false},
      {"5", 5, 7, false},  // different kinds
  };
  for (const auto& c : cases) EXPECT_EQ(BETWEEN(c.v, c.lo, c.hi), c.expected) << c.v.debug_string();
}

// Binding to port 0 on loopback lets the kernel pick a free port for the listener. The probe
// socket binds another port and closes without listening, so a connect to that port is refused.
TEST(IshostTest, NeedsAnAddressAndAPort) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int open_port = ntohs(sa.sin_port);
  // A port that was free a moment ago and is closed now.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sb{};
  sb.sin_family = AF_INET;
  sb.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
  len = sizeof sb;
  getsockname(probe, reinterpret_cast<sockaddr*>(&sb), &len);
  const int closed_port = ntohs(sb.sin_port);
  ::close(probe);

  const std::string p = std::to_string(open_port);
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"127.0.0.1:" + p, true},
      {"127.0.0.1:" + p + ":egal", true},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"localhost:" + p, false},
      {"127.0.0.1:" + std::to_string(closed_port), false},
      {"127.0.0.1:abc", false},
      {"", false},
  };
  // Extra ":" parts are ignored. A missing or empty port, a port that reads as 0 ("abc"), and the
  // name "localhost" (no look-up) all give false.
  for (const auto& c : cases) EXPECT_EQ(ISHOST(c.text), c.expected) << c.text;
  EXPECT_TRUE(ISPING("127.0.0.1", open_port));
  EXPECT_FALSE(ISPING("127.0.0.1", 0));
  // The short form "127.1" is refused because only a full dotted quad counts.
  EXPECT_FALSE(ISPING("127.1", open_port));  // dotted quad only
  ::close(listener);
}

// The temporary directory holds no "kasse.pdf", so HILFE must raise exactly one alert with this
// text.
TEST(HilfeTest, MissingManualGivesTheAlert) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("kasse"));
  RecordingUi ui;
  set_ui(&ui);
  HILFE();
  set_ui(nullptr);
  ASSERT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(ui.alerts[0], "Hilfe nicht gefunden!");
}

// The fake xdg-open writes its first argument to a temporary file and then moves it into place, so
// the test never reads a half-written answer. PATH points at the temporary directory only while
// HILFE runs, and is restored right after.
TEST(HilfeTest, OpensTheManualDetached) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("kasse"));
  { std::ofstream(dir.file("kasse.pdf")) << "%PDF-1.4\n"; }
  // A stand-in for xdg-open that notes what it was asked to open.
  std::string fake = dir.file("xdg-open");
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nprintf '%s' \"$1\" > '" << dir.file("opened.tmp") << "'\n/bin/mv '" << dir.file("opened.tmp")
      << "' '" << dir.file("opened") << "'\n";
  }
  ::chmod(fake.c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.path().c_str(), 1);
  RecordingUi ui;
  set_ui(&ui);
  HILFE();
  set_ui(nullptr);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(ui.alerts.empty());
  std::string opened;
  // HILFE returns before the detached opener has run, so the test polls up to 100 times at 50 ms
  // intervals, about 5 s in all.
  for (int i = 0; i < 100 && (opened = slurp(dir.file("opened"))).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(opened, dir.file("kasse.pdf"));
}

// wait_line must show the 80-column line on row 24 in "W+/R" for up to 1 s, then restore that
// row's text, its attributes and the current colour. The idle task checks the shown row once
// during the wait. A queued key ends the wait early and is returned. Enter on a one-button alert
// gives 1, and Esc gives 0 once install_console_ui has made the console UI current.
TEST(ConsoleUiTest, WaitLineShowsTheRowAndRestoresIt) {
  console::Headless& h = console::start_headless();
  console::Screen& s = console::con().screen();
  s.set_color("W/B+");
  s.fill(24, 0, 24, 79, '-', parse_color("W/B+"));
  ConsoleUi ui;
  const std::string line = " FUNKTION ERFORDERT SATZSPERRE - WARTE AUF SATZFREIGABE ABBRUCH BELIEBIGE TASTE ";
  ASSERT_EQ(line.size(), 80u);
  bool looked = false;
  console::con().add_idle_task([&] {
    if (looked) return;
    looked = true;
    EXPECT_EQ(s.row_text(24), line);
    EXPECT_EQ(s.at(24, 0).attr, parse_color("W+/R"));
    EXPECT_EQ(s.at(24, 79).attr, parse_color("W+/R"));
  });
  double t0 = h.now();
  EXPECT_EQ(ui.wait_line(24, line, "W+/R", 1.0), 0);
  EXPECT_GE(h.now() - t0, 1.0);
  EXPECT_TRUE(looked);
  EXPECT_EQ(s.row_text(24), std::string(80, '-'));
  EXPECT_EQ(s.at(24, 0).attr, parse_color("W/B+"));
  EXPECT_EQ(s.color(), parse_color("W/B+"));
  h.push_key('x');
  EXPECT_EQ(ui.wait_line(24, line, "W+/R", 1.0), 'x');
  h.push_key(console::kEnter);
  EXPECT_EQ(ui.alert("Wartezeit f\x81r Satzsperre abgebrochen ", {"OK"}), 1);
  install_console_ui();
  h.push_key(console::kEsc);
  EXPECT_EQ(shared::ui().alert("Kasse beenden?", {"Nein", "Ja"}), 0);
  set_ui(nullptr);
}

}  // namespace
}  // namespace shared
