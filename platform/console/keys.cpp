/*
 * Names a key code for logs and tests. It looks first in a table of named keys, then for F1..F12
 * above each of four function-key bases, then for Ctrl-letters, then for the character itself, and
 * otherwise gives "Key-" with the number.
 */
#include "platform/console/keys.h"

namespace console {

std::string key_name(int key) {
  struct Named {
    int key;
    const char* name;
  };
  static const Named kNames[] = {
      {kBackspace, "Backspace"}, {kTab, "Tab"},   {kEnter, "Enter"},       {kEsc, "Esc"},
      {kUp, "Up"},               {kDown, "Down"}, {kLeft, "Left"},         {kRight, "Right"},
      {kPgUp, "PgUp"},           {kPgDn, "PgDn"}, {kHome, "Home"},         {kEnd, "End"},
      {kIns, "Ins"},             {kDel, "Del"},   {kShiftTab, "S-Tab"},    {kMouseLeft, "Mouse-Left"},
      {kMouseLeftDouble, "Mouse-Double"},         {kMouseRight, "Mouse-Right"},
      {kMouseMiddle, "Mouse-Middle"},             {kWheelForward, "Wheel-Forward"},
      {kWheelBackward, "Wheel-Backward"},         {kClose, "Close"},
  };
  for (const auto& n : kNames) {
    if (n.key == key) return n.name;
  }
  static const struct {
    int base;
    const char* prefix;
  } kFs[] = {{kFBase, "F"}, {kShiftFBase, "S-F"}, {kCtrlFBase, "C-F"}, {kAltFBase, "A-F"}};
  for (const auto& f : kFs) {
    // Offsets 1..12 above a base; for example, kShiftFBase + 3 gives "S-F3".
    if (key > f.base && key <= f.base + 12) return f.prefix + std::to_string(key - f.base);
  }
  // Backspace, Tab and Enter fall in 1..26 but are named by the table first.
  if (key > 0 && key < 27) return "Ctrl-" + std::string(1, static_cast<char>('A' + key - 1));
  if (key >= 32 && key <= 255) return std::string(1, static_cast<char>(key));
  return "Key-" + std::to_string(key);
}

}  // namespace console
