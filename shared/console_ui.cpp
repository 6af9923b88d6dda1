#include "shared/console_ui.h"

#include "platform/console/console.h"
#include "platform/console/dialogs.h"

namespace shared {

int ConsoleUi::alert(const std::string& text, const std::vector<std::string>& buttons) {
  return console::alert(text, buttons);
}

int ConsoleUi::wait_line(int row, const std::string& text, const std::string& color, double seconds) {
  console::Console& c = console::con();
  console::Screen& s = c.screen();
  const console::SavedArea saved = s.save(row, 0, row, console::kCols - 1);
  const uint8_t remembered = s.color();
  const int cursor_row = s.cursor_row(), cursor_col = s.cursor_col();
  s.set_color(color);
  s.write(row, 0, text);
  int key = c.wait_key(seconds);
  s.restore(saved);
  s.set_color(remembered);
  s.set_cursor(cursor_row, cursor_col);
  return key;
}

void ConsoleUi::pause(double seconds) { console::con().pause(seconds); }

void install_console_ui() {
  static ConsoleUi ui;
  set_ui(&ui);
}

}  // namespace shared
