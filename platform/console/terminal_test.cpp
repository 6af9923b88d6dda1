// Runs the demo program of the toolkit in a real terminal (a detached tmux session of 80 x 25) and reads
// the screen back. Skipped when tmux is not installed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shared/testing/tmux_session.h"

namespace {

using testing_support::run_command;

TEST(TerminalTest, DemoShowsFrameUmlautsAndTakesModifiedFunctionKeys) {
  if (!testing_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  testing_support::TmuxSession t("console-test");
  ASSERT_TRUE(t.start(CONSOLE_DEMO_PATH));
  // The bottom-right cell is the last one the terminal draws; earlier captures may show half a screen.
  std::string screen = t.wait_for("ABBRUCH BELIEBIGE TASTE#");
  ASSERT_NE(screen.find("READY"), std::string::npos) << screen;
  EXPECT_NE(screen.find("┌───────"), std::string::npos) << screen;
  EXPECT_NE(screen.find("───────┘"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│ Grüße: Ä Ö Ü ä ö ü ß"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ABBRUCH BELIEBIGE TASTE#\n"), std::string::npos) << screen;  // the last cell too

  struct Step {
    const char* send;
    const char* shown;
  } steps[] = {
      {"S-F1", "KEY 1 S-F1"}, {"F1", "KEY 2 F1"},   {"C-F3", "KEY 3 C-F3"}, {"M-F4", "KEY 4 A-F4"},
      {"S-F12", "KEY 5 S-F12"}, {"ä", "KEY 6 ä"}, {"Up", "KEY 7 Up"},     {"PageDown", "KEY 8 PgDn"},
      {"Enter", "KEY 9 Enter"}, {"BSpace", "KEY 10 Backspace"}, {"Home", "KEY 11 Home"},
      {"End", "KEY 12 End"},    {"IC", "KEY 13 Ins"},      {"DC", "KEY 14 Del"},    {"PPage", "KEY 15 PgUp"},
      {"C-F8", "KEY 16 C-F8"},  {"M-F7", "KEY 17 A-F7"},   {"S-F9", "KEY 18 S-F9"}, {"Left", "KEY 19 Left"},
  };
  for (const auto& s : steps) {
    t.send(s.send);
    screen = t.wait_for(s.shown);
    EXPECT_NE(screen.find(s.shown), std::string::npos) << s.send << "\n" << screen;
  }
  // Mouse reports as the terminal sends them (X10 encoding: button + 32, column + 33, row + 33), also
  // several in one burst: press and release of the left button twice is a click and a double click.
  struct Mouse {
    const char* hex;
    const char* shown;
  } mouse[] = {
      {"1b 5b 4d 20 2a 26 1b 5b 4d 23 2a 26", "KEY 20 Mouse-Left 5,9"},
      {"1b 5b 4d 22 31 2b", "KEY 21 Mouse-Right 10,16"},
      {"1b 5b 4d 60 21 21", "KEY 22 Wheel-Forward 0,0"},
      {"1b 5b 4d 61 21 21", "KEY 23 Wheel-Backward 0,0"},
      {"1b 5b 4d 20 2a 26 1b 5b 4d 23 2a 26 1b 5b 4d 20 2a 26 1b 5b 4d 23 2a 26", "KEY 25 Mouse-Double 5,9"},
  };
  for (const auto& m : mouse) {
    t.send(std::string("-H ") + m.hex);
    screen = t.wait_for(m.shown);
    EXPECT_NE(screen.find(m.shown), std::string::npos) << m.shown << "\n" << screen;
  }

  // The terminal title escape and the close request of a stop signal.
  EXPECT_EQ(t.display("#{pane_title}"), "console demo\n");
  std::string pid = t.display("#{pane_pid}");
  ASSERT_FALSE(pid.empty());
  run_command("kill -TERM " + pid);
  screen = t.wait_for("CLOSE REQUEST");
  EXPECT_NE(screen.find("CLOSE REQUEST"), std::string::npos) << screen;
  t.send("Escape");
}

}  // namespace
