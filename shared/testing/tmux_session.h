// A program running in a real terminal for tests: a detached tmux session of 80 x 25 on a private server
// socket, keys sent with send-keys, the screen read back with capture-pane. The server ends with the object.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  // Captures until `done(screen)` holds (at most about `seconds`); the last capture. A terminal may take
  // one frame of the program in pieces, and a capture between two pieces shows the rows below the awaited
  // text still from the frame before. So once `done` holds, the screen is captured again until two
  // captures in a row agree, for as long as `done` still holds.
  template <class Done>
  std::string wait_until(Done done, double seconds = 10) {
    std::string screen;
    bool met = false;
    for (int i = 0; i < seconds * 10 && !met; ++i) {
      screen = capture();
      met = done(screen);
      if (!met) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; met && i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::string again = capture();
      if (again == screen || !done(again)) break;
      screen = std::move(again);
    }
    return screen;
  }
  // Captures until `needle` shows, as wait_until.
  std::string wait_for(const std::string& needle, double seconds = 10) {
    return wait_until([&needle](const std::string& screen) { return screen.find(needle) != std::string::npos; },
                      seconds);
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

// A control-mode client attached to a session: commands go down one pipe and their answers come back on
// another, so no process is started per command. A capture costs about a millisecond this way, against tens
// of milliseconds for a `tmux capture-pane` process on a loaded machine, which matters where the test
// measures how soon something shows on the screen. Output notifications are switched off; only the
// answers to commands are read.
class TmuxControl {
 public:
  explicit TmuxControl(const TmuxSession& session) {
    // One socket pair for both directions: a write after the client has gone fails instead of raising
    // SIGPIPE in the test.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pair[1], 0);
      dup2(pair[1], 1);
      execl("/bin/sh", "sh", "-c", (session.tmux() + " -C attach -t t").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pair[1]);
    fd_ = pair[0];
    if (pid_ < 0) return;
    // The attach answers with a block of its own; then no output notifications.
    std::string ignored;
    ok_ = read_block(ignored) && command("refresh-client -f no-output", &ignored);
  }
  ~TmuxControl() {
    if (fd_ >= 0) {
      write_all("detach\n");
      shutdown(fd_, SHUT_WR);  // a client that missed the detach ends at the end of its input
      close(fd_);
    }
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  TmuxControl(const TmuxControl&) = delete;
  TmuxControl& operator=(const TmuxControl&) = delete;

  bool ok() const { return ok_; }
  // Runs one tmux command line; its output lines (joined by newlines) go to `out`. False when tmux answers
  // with an error or the client is gone.
  bool command(const std::string& line, std::string* out) {
    out->clear();
    return write_all(line + "\n") && read_block(*out);
  }
  std::string capture() {
    std::string screen;
    command("capture-pane -p -t t", &screen);
    return screen;
  }
  void send(const std::string& keys) {
    std::string ignored;
    command("send-keys -t t " + keys, &ignored);
  }

 private:
  bool write_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool read_line(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[8192];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads up to the next answer block (%begin … %end or %error), passing over notifications.
  bool read_block(std::string& out) {
    std::string line;
    do {
      if (!read_line(line)) return false;
    } while (line.rfind("%begin ", 0) != 0);
    for (;;) {
      if (!read_line(line)) return false;
      if (line.rfind("%end ", 0) == 0) return true;
      if (line.rfind("%error ", 0) == 0) return false;
      out += line;
      out += '\n';
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

}  // namespace testing_support
