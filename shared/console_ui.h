// The console-backed implementation of the shared dialogs (shared::Ui): alerts, the wait line of the
// record-lock wait and pauses run on the console of the process, so that the table layer's questions show
// on the real screen. The register installs it at start. User-interface thread only.
#pragma once

#include "shared/ui.h"

namespace shared {

class ConsoleUi : public Ui {
 public:
  int alert(const std::string& text, const std::vector<std::string>& buttons) override;
  int wait_line(int row, const std::string& text, const std::string& color, double seconds) override;
  void pause(double seconds) override;
};

// Installs one ConsoleUi of the process as shared::ui().
void install_console_ui();

}  // namespace shared
