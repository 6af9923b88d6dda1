// The dialogs that the shared services show (alerts, the record-lock wait line, pauses that let idle
// tasks run). The register installs a console-backed implementation at start; tests install a scripted
// one. Not thread-safe: the register has one user-interface thread.
#pragma once

#include <string>
#include <vector>

namespace shared {

class Ui {
 public:
  virtual ~Ui() = default;
  // Modal alert with a list of buttons; the 1-based number of the button chosen, 0 for Esc.
  virtual int alert(const std::string& text, const std::vector<std::string>& buttons) = 0;
  // Writes `text` at `row`, column 0, in `color` (a colour text such as "W+/R"), waits up to `seconds`
  // for a key or mouse event, restores the row and the colour; the key code, 0 when none came.
  virtual int wait_line(int row, const std::string& text, const std::string& color, double seconds) = 0;
  // Pauses for `seconds` while idle tasks run.
  virtual void pause(double seconds) = 0;
};

// The installed implementation; a default that answers every alert with Esc, waits without showing
// anything and sleeps, until one is installed.
Ui& ui();
// Installs `u` (not owned; must outlive its use); nullptr restores the default.
void set_ui(Ui* u);

}  // namespace shared
