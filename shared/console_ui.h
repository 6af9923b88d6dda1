// The console-backed implementation of the shared dialogs (shared::Ui): alerts, the wait line of the
// record-lock wait and pauses run on the console of the process, so that the table layer's questions show
// on the real screen. The register installs it at start. User-interface thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console/screen.h"
#include "shared/ui.h"

namespace shared {

class ConsoleUi : public Ui {
 public:
  int alert(const std::string& text, const std::vector<std::string>& buttons) override;
  int wait_line(int row, const std::string& text, const std::string& color, double seconds) override;
  void pause(double seconds) override;
};

// The message line: `text` at `row`, column 0, in `color` (a colour text such as "W+/R"), shown on the
// screen at once, while the scope runs; the row, the colour and the cursor come back at its end. The
// record-lock wait line and the hint of a document that prints use it. It takes no keys: keys typed
// meanwhile wait in the buffer.
class MessageLine {
 public:
  MessageLine(int row, const std::string& text, const std::string& color);
  ~MessageLine();
  MessageLine(const MessageLine&) = delete;
  MessageLine& operator=(const MessageLine&) = delete;

 private:
  console::SavedArea saved_;
  uint8_t color_;
  int cursor_row_, cursor_col_;
};

// The one-line status box of work that runs: a single frame over rows 11 to 13, columns 15 to 55, white
// on red ("W+/R"), the text centred in 39 characters on row 12; drawn and shown at once. It saves nothing
// (the back-office exchange's WEBINFO).
void status_box(const std::string& text);

// The status box while the scope runs; the screen under it comes back, and is shown, at its end. step()
// shows the next step in the innermost box open (nothing when none is), so that work that takes long
// shows on the screen that it moves: its step names, or rows counted. Boxes nest, one scope in another.
class StatusBox {
 public:
  explicit StatusBox(const std::string& text);
  ~StatusBox();
  StatusBox(const StatusBox&) = delete;
  StatusBox& operator=(const StatusBox&) = delete;
  static void step(const std::string& text);

 private:
  console::SavedArea saved_;
  StatusBox* outer_;
};

// Installs one ConsoleUi of the process as shared::ui().
void install_console_ui();

}  // namespace shared
