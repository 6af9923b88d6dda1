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
  std::string screen = t.wait_for("READY");
  ASSERT_NE(screen.find("READY"), std::string::npos) << screen;
  EXPECT_NE(screen.find("┌───────"), std::string::npos) << screen;
  EXPECT_NE(screen.find("───────┘"), std::string::npos) << screen;
  EXPECT_NE(screen.find("│ Grüße: Ä Ö Ü ä ö ü ß"), std::string::npos) << screen;

  struct Step {
    const char* send;
    const char* shown;
  } steps[] = {
      {"S-F1", "KEY 1 S-F1"}, {"F1", "KEY 2 F1"},   {"C-F3", "KEY 3 C-F3"}, {"M-F4", "KEY 4 A-F4"},
      {"S-F12", "KEY 5 S-F12"}, {"ä", "KEY 6 ä"}, {"Up", "KEY 7 Up"},     {"PageDown", "KEY 8 PgDn"},
      {"Enter", "KEY 9 Enter"}, {"BSpace", "KEY 10 Backspace"},
  };
  for (const auto& s : steps) {
    t.send(s.send);
    screen = t.wait_for(s.shown);
    EXPECT_NE(screen.find(s.shown), std::string::npos) << s.send << "\n" << screen;
  }
  t.send("Escape");
}

}  // namespace
