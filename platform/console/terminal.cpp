// Drives a real terminal through ncursesw as the console's back end. start sets up the curses
// screen, the mouse, extra function-key sequences and handlers for the close signals. present
// copies the whole grid into curses on every call and keeps a pointer to it, so that a resize can
// redraw it. poll hands out queued mouse events first, then keys curses already holds, and waits
// on stdin only when neither gives one. start_terminal installs one Terminal into con(), and
// stop_terminal puts a headless back end in its place.
#define NCURSES_WIDECHAR 1
#include "platform/console/terminal.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "platform/console/console.h"
#include "platform/xbase/codepage.h"

namespace console {
namespace {

// Colour index (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 white) to curses colour.
constexpr short kCursesColor[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN,   COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

void on_close_signal(int) { Console::request_close(); }

class Terminal : public Backend {
 public:
  bool start(std::string* error) {
    // Both ends must be terminals, because newterm below draws to stdout and reads from stdin.
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
      if (error) *error = "stdin or stdout is not a terminal";
      return false;
    }
    std::setlocale(LC_CTYPE, "");
    // Wide-character curses needs a UTF-8 locale to print the converted glyphs, so C.UTF-8 is
    // tried when the environment's locale is not UTF-8.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
      if (error) *error = "the terminal type is unknown";
      return false;
    }
    set_term(screen_);
    // raw passes keys such as Ctrl-C on as keys instead of turning them into signals.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // nodelay makes get_wch return ERR at once when nothing is buffered; read_event takes that to
    // mean there is no event.
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    if (has_colors()) {
      start_color();
      // With fewer than 16 colours, pair_for shows the bright foregrounds as bold instead.
      colors16_ = COLORS >= 16;
    }
    mouseinterval(0);  // double clicks are recognised here, so that every press arrives at once
    mousemask(BUTTON1_PRESSED | BUTTON2_PRESSED | BUTTON3_PRESSED | BUTTON4_PRESSED | BUTTON5_PRESSED,
              nullptr);
    define_modified_function_keys();
    struct sigaction sa {};
    sa.sa_handler = on_close_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked wait returns and sees the request
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return true;
  }

  void shutdown() override {
    // Returns at once when the screen was never set up or is already shut down, so the destructor
    // may run after an explicit shutdown.
    if (!screen_) return;
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
  }

  ~Terminal() override { shutdown(); }

  void present(const Screen& s) override {
    last_ = &s;
    // Only the part of the grid that fits the current terminal size is drawn; a smaller window
    // cuts off the right and bottom.
    for (int r = 0; r < kRows && r < LINES; ++r) {
      for (int c = 0; c < kCols && c < COLS; ++c) {
        const Cell& cell = s.at(r, c);
        wchar_t wc[2] = {glyph(cell.ch), 0};
        cchar_t cc;
        attr_t a = A_NORMAL;
        short pair = pair_for(cell.attr, a);
        setcchar(&cc, wc, a, pair, nullptr);
        mvadd_wch(r, c, &cc);  // the bottom-right cell reports ERR but is drawn
      }
    }
    switch (s.cursor_shape()) {
      case CursorShape::None: curs_set(0); break;
      case CursorShape::Normal: curs_set(1); break;
      case CursorShape::Insert: curs_set(2); break;
    }
    move(s.cursor_row(), s.cursor_col());
    refresh();
  }

  bool poll(int timeout_ms, Event& out) override {
    // Curses may already hold input that stdin no longer shows, so the buffers are read before any
    // wait.
    if (take_pending(out) || read_event(out)) return true;
    if (gone_) {
      // The terminal went away: the close request was delivered once; do not spin on the dead device.
      if (timeout_ms > 0) sleep(timeout_ms / 1000.0);
      return false;
    }
    // A timeout of zero or less checks only the input that is already buffered.
    if (timeout_ms <= 0) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0) return false;  // time-out, or a signal that the wait loop looks at
    // A hang-up or error on stdin becomes a single kClose event, and gone_ stops later calls from
    // polling the device again.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      gone_ = true;
      out = {kClose, -1, -1};
      return true;
    }
    // The bytes that woke poll may be only part of an escape sequence or a key that has no
    // mapping; then the result is false with no event.
    return read_event(out);
  }

  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  void tone(int, double) override { beep(); }

  void set_title(const std::string& t) override {
    std::string clean;
    // Control bytes and DEL are dropped, so the text cannot end the title escape early or start
    // another sequence.
    for (char c : t) {
      if (static_cast<unsigned char>(c) >= 32 && c != 127) clean += c;
    }
    std::fprintf(stdout, "\033]0;%s\007", clean.c_str());
    std::fflush(stdout);
  }

 private:
  static wchar_t glyph(uint8_t ch) {
    // Control codes are drawn as blanks; every other byte goes through the code page 850 table.
    if (ch < 32 || ch == 127) return L' ';
    return static_cast<wchar_t>(xbase::cp850_to_unicode(ch));
  }

  // Turns a console attribute into a curses colour pair, creating pairs on first use and caching
  // them under fg*16+bg. Example: fg 14 and bg 1 on an 8-colour terminal set A_BOLD and use key
  // 6*16+1 = 97. Once COLOR_PAIRS is reached, pair 0 with the default colours is used.
  short pair_for(uint8_t attr, attr_t& a) {
    if (!has_colors()) {
      a = attr_bg(attr) != 0 ? A_REVERSE : A_NORMAL;
      return 0;
    }
    int fg = attr_fg(attr), bg = attr_bg(attr);
    if (!colors16_) {
      if (fg & 8) a |= A_BOLD;
      fg &= 7;
      bg &= 7;
    }
    int key = fg * 16 + bg;
    auto it = pairs_.find(key);
    if (it != pairs_.end()) return it->second;
    short n = static_cast<short>(pairs_.size() + 1);
    if (n >= COLOR_PAIRS) return 0;
    auto curses_color = [](int i) {
      // Indexes 8 to 15 map to curses colours 8 to 15; they only get here when colors16_ is set.
      return static_cast<short>(kCursesColor[i & 7] + ((i & 8) ? 8 : 0));
    };
    init_pair(n, curses_color(fg), curses_color(bg));
    pairs_[key] = n;
    return n;
  }

  // Terminals report F1..F12 with Shift, Ctrl and Alt in the xterm form; teach curses every one of them
  // that the terminal description leaves out, under the codes curses uses for them elsewhere.
  static void define_modified_function_keys() {
    // Example: modifier 2 with i 0 builds ESC [1;2P and binds it to KEY_F(13); with i 4 it builds
    // ESC [15;2~ and binds it to KEY_F(17). The offsets match the ranges that translate_key
    // decodes.
    static const char* kTail[12] = {"P", "Q", "R", "S", "15~", "17~", "18~", "19~", "20~", "21~", "23~", "24~"};
    static const struct {
      int modifier;
      int offset;
    } kMods[] = {{2, 12}, {5, 24}, {6, 36}, {3, 48}};
    for (const auto& m : kMods) {
      for (int i = 0; i < 12; ++i) {
        std::string tail = kTail[i];
        std::string seq = i < 4 ? "\033[1;" + std::to_string(m.modifier) + tail
                                : "\033[" + tail.substr(0, 2) + ";" + std::to_string(m.modifier) + "~";
        // A result of 0 means curses knows no key for the sequence, so bindings the terminal
        // description already has are left as they are.
        if (key_defined(seq.c_str()) == 0) define_key(seq.c_str(), KEY_F(m.offset + i + 1));
      }
    }
  }

  bool read_event(Event& out) {
    wint_t wc = 0;
    int r = get_wch(&wc);
    if (r == ERR) return false;
    if (r == KEY_CODE_YES) {
      // Any key other than a mouse report ends a pending double click.
      if (static_cast<int>(wc) != KEY_MOUSE) last_left_ = 0;
      return translate_key(static_cast<int>(wc), out);
    }
    last_left_ = 0;
    out = {0, -1, -1};
    // Many terminals send DEL for the Backspace key.
    if (wc == 127) {
      out.key = kBackspace;
    } else if (wc < 128) {
      out.key = static_cast<int>(wc);
    } else {
      // A character with no code page 850 byte gives the fallback 0 and is dropped.
      unsigned char b = xbase::unicode_to_cp850(static_cast<char32_t>(wc), 0);
      if (b == 0) return false;
      out.key = b;
    }
    return true;
  }

  bool translate_key(int k, Event& out) {
    out = {0, -1, -1};
    // The function key number carries the modifier: 1 to 12 plain, 13 to 24 Shift, 25 to 36 Ctrl,
    // 49 to 60 Alt, while 37 to 48 leave the key 0 and give false. Example: KEY_F(17) gives n 17,
    // which is ShiftF(5).
    if (k >= KEY_F(1) && k <= KEY_F(60)) {
      int n = k - KEY_F(0);
      if (n <= 12) out.key = F(n);
      else if (n <= 24) out.key = ShiftF(n - 12);
      else if (n <= 36) out.key = CtrlF(n - 24);
      else if (n >= 49) out.key = AltF(n - 48);
      return out.key != 0;
    }
    switch (k) {
      case KEY_UP: out.key = kUp; break;
      case KEY_DOWN: out.key = kDown; break;
      case KEY_LEFT: out.key = kLeft; break;
      case KEY_RIGHT: out.key = kRight; break;
      case KEY_PPAGE: out.key = kPgUp; break;
      case KEY_NPAGE: out.key = kPgDn; break;
      case KEY_HOME: out.key = kHome; break;
      case KEY_END: out.key = kEnd; break;
      case KEY_IC: out.key = kIns; break;
      case KEY_DC: out.key = kDel; break;
      case KEY_BACKSPACE: out.key = kBackspace; break;
      case KEY_ENTER: out.key = kEnter; break;
      case KEY_BTAB: out.key = kShiftTab; break;
      case KEY_MOUSE: return read_mouse(out);
      case KEY_RESIZE:
        // The whole screen is redrawn from the last grid at the new size; no event is produced.
        clearok(curscr, TRUE);
        if (last_) present(*last_);
        return false;
      default: return false;
    }
    return true;
  }

  bool take_pending(Event& out) {
    if (pending_.empty()) return false;
    out = pending_.front();
    pending_.pop_front();
    return true;
  }

  // Several reports that arrive in one read are queued by curses behind one KEY_MOUSE: take them all.
  bool read_mouse(Event& out) {
    MEVENT me;
    int taken = 0;
    // At most 64 reports are taken per call, so a steady stream of reports cannot keep this loop
    // from returning.
    while (taken < 64 && getmouse(&me) == OK) {
      ++taken;
      Event ev;
      if (mouse_event(me, ev)) pending_.push_back(ev);
    }
    // The first queued event is returned now, and the others come from take_pending on later
    // polls.
    return take_pending(out);
  }

  bool mouse_event(const MEVENT& me, Event& out) {
    out = {0, me.y, me.x};
    if (me.bstate & BUTTON1_PRESSED) {
      double t = now();
      // A second left press within 0.4 s on the same cell is a double click, and the reset makes a
      // third press count as single. Example: presses at 1.00 s and 1.25 s on 5,9 give Mouse-Left,
      // then Mouse-Double.
      if (last_left_ > 0 && t - last_left_ < 0.4 && me.y == last_row_ && me.x == last_col_) {
        out.key = kMouseLeftDouble;
        last_left_ = 0;
      } else {
        out.key = kMouseLeft;
        last_left_ = t;
        last_row_ = me.y;
        last_col_ = me.x;
      }
      return true;
    }
    last_left_ = 0;  // anything between two presses makes them two single clicks
    if (me.bstate & BUTTON3_PRESSED) {
      out.key = kMouseRight;
    } else if (me.bstate & BUTTON2_PRESSED) {
      out.key = kMouseMiddle;
    } else if (me.bstate & BUTTON4_PRESSED) {
      out.key = kWheelForward;
    } else if (me.bstate & BUTTON5_PRESSED) {
      out.key = kWheelBackward;
    }
    return out.key != 0;
  }

  SCREEN* screen_ = nullptr;
  // Mouse events that were read in one burst and that poll has not yet handed out.
  std::deque<Event> pending_;
  bool gone_ = false;
  // The grid of the last present, drawn again on KEY_RESIZE; it must stay alive for as long as it
  // is kept here.
  const Screen* last_ = nullptr;
  bool colors16_ = false;
  std::map<int, short> pairs_;
  // Time of the last single left press, 0 when no press counts toward a double click.
  double last_left_ = 0;
  int last_row_ = -1, last_col_ = -1;
};

// Set only after a successful start, so stop_terminal does nothing unless a terminal was
// installed.
bool g_started = false;

}  // namespace

bool start_terminal(std::string* error) {
  auto t = std::make_unique<Terminal>();
  // When start fails, the console keeps the back end it already had.
  if (!t->start(error)) return false;
  con().set_backend(std::move(t));
  g_started = true;
  return true;
}

void stop_terminal() {
  if (!g_started) return;
  g_started = false;
  con().set_backend(std::make_unique<Headless>());
}

}  // namespace console
