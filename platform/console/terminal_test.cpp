// Runs the demo program of the toolkit in a real terminal (a detached tmux session of 80 x 25) and reads
// the screen back. Skipped when tmux is not installed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class TmuxSession {
 public:
  TmuxSession() : socket_("kasse-console-test-" + std::to_string(getpid())) {}
  ~TmuxSession() { run(tmux() + " kill-server 2>/dev/null"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  std::string tmux() const { return "env -u TMUX tmux -L " + socket_ + " -f /dev/null"; }
  bool start(const std::string& program) {
    return std::system((tmux() + " new-session -d -x 80 -y 25 -s t 'env LANG=C.UTF-8 " + program + "'").c_str()) == 0;
  }
  void send(const std::string& keys) { run(tmux() + " send-keys -t t " + keys); }
  std::string display(const std::string& format) { return run(tmux() + " display -p -t t '" + format + "'"); }
  std::string capture() { return run(tmux() + " capture-pane -p -t t"); }
  // Captures until `needle` shows (at most about 10 s); the last capture.
  std::string wait_for(const std::string& needle) {
    std::string screen;
    for (int i = 0; i < 100; ++i) {
      screen = capture();
      if (screen.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }

 private:
  std::string socket_;
};

TEST(TerminalTest, DemoShowsFrameUmlautsAndTakesModifiedFunctionKeys) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  TmuxSession t;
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
  run("kill -TERM " + pid);
  screen = t.wait_for("CLOSE REQUEST");
  EXPECT_NE(screen.find("CLOSE REQUEST"), std::string::npos) << screen;
  t.send("Escape");
}

}  // namespace
