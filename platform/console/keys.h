// The key codes of the whole program. One code per key or event that reaches a key wait: code page 850
// characters are their byte (32..255), control keys keep their ASCII codes (Enter 13, Esc 27, Backspace 8,
// Tab 9, Ctrl-letters 1..26), every other key and every mouse event has a code above 255. Constants and
// pure functions; safe from any thread.
#pragma once

#include <string>

namespace console {

inline constexpr int kCtrlW = 23;  // saves in the memo editor
inline constexpr int kBackspace = 8;
inline constexpr int kTab = 9;
inline constexpr int kEnter = 13;
inline constexpr int kEsc = 27;

inline constexpr int kUp = 0x1001;
inline constexpr int kDown = 0x1002;
inline constexpr int kLeft = 0x1003;
inline constexpr int kRight = 0x1004;
inline constexpr int kPgUp = 0x1005;
inline constexpr int kPgDn = 0x1006;
inline constexpr int kHome = 0x1007;
inline constexpr int kEnd = 0x1008;
inline constexpr int kIns = 0x1009;
inline constexpr int kDel = 0x100A;
inline constexpr int kShiftTab = 0x100B;

// Function keys F1..F12, alone and with one modifier.
inline constexpr int kFBase = 0x1100;
inline constexpr int kShiftFBase = 0x1120;
inline constexpr int kCtrlFBase = 0x1140;
inline constexpr int kAltFBase = 0x1160;
constexpr int F(int n) { return kFBase + n; }
constexpr int ShiftF(int n) { return kShiftFBase + n; }
constexpr int CtrlF(int n) { return kCtrlFBase + n; }
constexpr int AltF(int n) { return kAltFBase + n; }

// Mouse events; the row and column of the latest one are kept by the console (Console::mouse_row/col).
inline constexpr int kMouseLeft = 0x1201;        // left button pressed (single)
inline constexpr int kMouseLeftDouble = 0x1202;  // left button double click
inline constexpr int kMouseRight = 0x1203;       // right button pressed
inline constexpr int kMouseMiddle = 0x1204;      // middle button pressed
inline constexpr int kWheelForward = 0x1205;     // wheel turned away from the user
inline constexpr int kWheelBackward = 0x1206;    // wheel turned toward the user

// The close request (terminal gone, SIGHUP, SIGTERM, or the window's close button); delivered as a key only
// when no close handler is installed.
inline constexpr int kClose = 0x1300;

constexpr bool is_mouse(int key) { return key >= kMouseLeft && key <= kWheelBackward; }
// A character of code page 850 that an entry field takes (32..255 except 127).
constexpr bool is_char(int key) { return key >= 32 && key <= 255 && key != 127; }

// A readable name ("F1", "S-F3", "C-F8", "A-F4", "Up", "Enter", "Esc", "Mouse-Left", "x"); for logs, tests
// and the demo program.
std::string key_name(int key);

}  // namespace console
