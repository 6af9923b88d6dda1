// Modal dialogs of the console toolkit that draw only into the screen grid of con(): the alert with a
// list of buttons, the list picker and the memo editor, plus the tone. Each restores the cells it covered
// and the cursor before it returns. Mouse: right button = Esc, double click = Enter, wheel = Up/Down.
// Not thread-safe: the user-interface thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace console {

// A tone of `hz` for `seconds` (0 = the shortest the device makes). One clock tick is kTick seconds.
inline constexpr double kTick = 1.0 / 18.2;
void tone(int hz, double seconds = 0);

// Turns the mouse events into the keys that every list and browser uses: double click = Enter, right
// button = Esc, wheel forward = Up, wheel backward = Down; everything else unchanged.
int map_mouse(int key);

// Modal alert in a framed box in the middle of the screen. `text` is split at line breaks (LF or CR LF)
// and at "|", and wrapped at 60 characters; the buttons stand in one row in the given order ("Ok" when
// none are given). Left/Right/Tab move, Enter or a click chooses, the first letter of a button chooses it.
// The 1-based number of the button chosen; 0 for Esc (and for a close request that arrives as a key).
int alert(std::string_view text, const std::vector<std::string>& buttons = {},
          std::string_view color = "W+/R,W+/B");

// List picker over the rectangle (inclusive): one item per row (cut to the width), the highlight on
// `initial` (1-based). Colours: the first entry of `colors` for items, the second for the highlight; when
// empty, the current colour and its reverse. Up/Down/PgUp/PgDn/Home/End move, a typed character jumps to the
// next item starting with it (ignoring case), a click moves the highlight, Enter or a double click chooses.
// The 1-based number of the item chosen; 0 for Esc or an empty list.
int list_pick(int top, int left, int bottom, int right, const std::vector<std::string>& items,
              int initial = 1, std::string_view colors = "");

// Memo editor over the rectangle (inclusive) in the current colour. Lines are separated by CR LF (a lone LF
// is read as a line break too). Arrows, Home/End, PgUp/PgDn move; Enter breaks the line; Backspace and Del
// join lines at their ends; Ins switches between insert (the start) and overwrite. Ctrl-W saves and gives
// the edited text (lines joined by CR LF); Esc gives `text` back unchanged. `saved` tells which one ended it.
std::string memo_edit(const std::string& text, int top, int left, int bottom, int right,
                      bool* saved = nullptr);

}  // namespace console
