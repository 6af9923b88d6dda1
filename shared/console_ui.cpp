#include "shared/console_ui.h"

#include <cstdlib>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"

namespace shared {

int ConsoleUi::alert(const std::string& text, const std::vector<std::string>& buttons) {
  return console::alert(text, buttons);
}

MessageLine::MessageLine(int row, const std::string& text, const std::string& color) {
  console::Screen& s = console::con().screen();
  saved_ = s.save(row, 0, row, console::kCols - 1);
  color_ = s.color();
  cursor_row_ = s.cursor_row();
  cursor_col_ = s.cursor_col();
  s.set_color(color);
  s.write(row, 0, text);
  console::con().present();
}

MessageLine::~MessageLine() {
  console::Screen& s = console::con().screen();
  s.restore(saved_);
  s.set_color(color_);
  s.set_cursor(cursor_row_, cursor_col_);
  console::con().present();
}

int ConsoleUi::wait_line(int row, const std::string& text, const std::string& color, double seconds) {
  MessageLine line(row, text, color);
  return console::con().wait_key(seconds);
}

void status_box(const std::string& text) {
  console::Screen& s = console::con().screen();
  const uint8_t red = console::parse_color("W+/R");
  s.frame(11, 15, 13, 55, console::kFrameSingle, red);
  s.write(12, 16, std::string(39, ' '), red);
  const std::string t = text.substr(0, 39);
  s.write(12, 16 + (39 - static_cast<int>(t.size())) / 2, t, red);
  console::con().present();
}

namespace {
StatusBox* innermost_box = nullptr;
}  // namespace

StatusBox::StatusBox(const std::string& text)
    : saved_(console::con().screen().save(11, 15, 13, 55)), outer_(innermost_box) {
  innermost_box = this;
  status_box(text);
}

StatusBox::~StatusBox() {
  innermost_box = outer_;
  console::con().screen().restore(saved_);
  console::con().present();
}

void StatusBox::step(const std::string& text) {
  if (innermost_box) status_box(text);
}

namespace {

// The program's pauses (the pacing of serial writes, a printed document's closing pause, ...) last this
// factor of their time: KASSE_PAUSE_SCALE in the environment, 0 to 1, default 1. A test that drives the
// whole program in a terminal gives it a faster clock this way; nothing else sets it.
double pause_scale() {
  static const double scale = [] {
    const char* text = std::getenv("KASSE_PAUSE_SCALE");
    if (!text) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end != text && *end == '\0' && v >= 0 && v <= 1 ? v : 1.0;
  }();
  return scale;
}

}  // namespace

void ConsoleUi::pause(double seconds) { console::con().pause(seconds * pause_scale()); }

void install_console_ui() {
  static ConsoleUi ui;
  set_ui(&ui);
}

}  // namespace shared
