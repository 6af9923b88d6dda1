// A small program of the console toolkit for the terminal test: a framed box with German umlauts and
// box-drawing characters, a line that names every key that arrives, and a note when a close request
// arrives. Esc ends it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/console/console.h"
#include "platform/console/terminal.h"
#include "platform/xbase/codepage.h"

int main() {
  std::string error;
  if (!console::start_terminal(&error)) {
    std::fprintf(stderr, "console_demo: %s\n", error.c_str());
    return 1;
  }
  console::Console& c = console::con();
  console::Screen& s = c.screen();
  s.set_color("W/B+");
  s.clear_all();
  s.fill(5, 10, 10, 50, ' ', console::parse_color("B/W"));
  s.frame(5, 10, 10, 50, console::kFrameSingle, console::parse_color("B/W"));
  s.write(7, 12, xbase::utf8_to_cp850("Grüße: Ä Ö Ü ä ö ü ß"), console::parse_color("B/W"));
  s.write(24, 0, " FUNKTION ERFORDERT SATZSPERRE - WARTE AUF SATZFREIGABE ABBRUCH BELIEBIGE TASTE ",
          console::parse_color("W+/R"));
  s.write(24, 79, "#");  // the bottom-right cell, which terminals are reluctant to draw
  s.write(0, 0, "READY");
  c.set_title("console demo");
  // A stop request (SIGTERM, SIGHUP, terminal gone) shows itself; the register ends the run here instead.
  c.set_close_handler([&s] {
    s.write(14, 0, "CLOSE REQUEST");
    // With the terminal gone nobody can see or answer anything any more: end instead of lingering.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      console::stop_terminal();
      std::_Exit(0);
    }
  });
  int count = 0;
  while (true) {
    int key = c.wait_key(0);
    if (key == console::kEsc || key == console::kClose) break;
    ++count;
    std::string line = "KEY " + std::to_string(count) + " " + console::key_name(key);
    if (console::is_mouse(key)) {
      line += " " + std::to_string(c.mouse_row()) + "," + std::to_string(c.mouse_col());
    }
    line.resize(console::kCols, ' ');
    s.write(12, 0, line);
  }
  console::stop_terminal();
  return 0;
}
