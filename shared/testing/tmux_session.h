// A program running in a real terminal for tests: a detached tmux session of 80 x 25 on a private server
// socket, keys sent with send-keys, the screen read back with capture-pane. The server ends with the object.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace testing_support {

inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

class TmuxSession {
 public:
  explicit TmuxSession(const std::string& name)
      : socket_("kasse-" + name + "-" + std::to_string(getpid())) {}
  ~TmuxSession() { run_command(tmux() + " kill-server 2>/dev/null"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  std::string tmux() const { return "env -u TMUX tmux -L " + socket_ + " -f /dev/null"; }
  // Starts `command` (a shell command line) in the session.
  bool start(const std::string& command) {
    return std::system((tmux() + " new-session -d -x 80 -y 25 -s t 'env LANG=C.UTF-8 " + command + "'").c_str()) ==
           0;
  }
  void send(const std::string& keys) { run_command(tmux() + " send-keys -t t " + keys); }
  std::string display(const std::string& format) { return run_command(tmux() + " display -p -t t '" + format + "'"); }
  std::string capture() { return run_command(tmux() + " capture-pane -p -t t"); }
  // Captures until `needle` shows (at most about `seconds`); the last capture.
  std::string wait_for(const std::string& needle, double seconds = 10) {
    std::string screen;
    for (int i = 0; i < seconds * 10; ++i) {
      screen = capture();
      if (screen.find(needle) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }
  // True once the session's program has ended (the session is gone), waiting at most `seconds`.
  bool wait_gone(double seconds = 10) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (std::system((tmux() + " has-session -t t 2>/dev/null").c_str()) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string socket_;
};

}  // namespace testing_support
