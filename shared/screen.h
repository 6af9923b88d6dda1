// Screen helpers, serial output and small utilities shared by the register's subsystems: the key wait of
// every browser loop (WARTE), the framed box with shadow under dialogs (FENSTER), the colour pick
// (MYCOLOR), the manual (HILFE), the one path by which bytes reach a serial device (OUT2CHR), the inclusive
// range test (BETWEEN) and the reachability test of the back-office server (ISHOST, ISPING). The `field
// texts` of a record are in shared/field_texts.h. The screen helpers work on the console of the process; all
// of it belongs to the user-interface thread, except BETWEEN, ISHOST and ISPING, which are safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xbase/value.h"

namespace shared {

// The colour settings of the screen (the start-up sets them; these are their start values).
inline std::string FARBE1 = "W/B+";
inline std::string FARBE2 = "N/W";
inline std::string FARBE3 = "B/W";
inline std::string FARBE4 = "W/N";

// The debug level (setting DEBUG of section SYSTEM) that decides OUT2CHR's debug copy; the start-up sets it.
void set_debug_level(int64_t level);
int64_t debug_level();

// Waits for a key or mouse event, at most `seconds` (0 = no limit), with the cursor hidden; mouse events
// become keys: double click = Enter, right button = Esc, wheel forward = Up, wheel backward = Down (a single
// left click stays a mouse code). The key, 0 when none came. The normal cursor shows again afterwards.
int WARTE(double seconds = 0);

// Clears and frames the box around the inner rectangle (top, left)-(bottom, right) in "B/W", with a shadow
// in "W/N" one column right and one row below; the cursor goes to the frame's top-left corner. The caller
// saves and restores the screen; the current colour is kept.
void FENSTER(int top, int left, int bottom, int right);

// FARBE2 for 2, FARBE3 for 3, FARBE1 otherwise.
std::string MYCOLOR(int number);

// Opens the manual (the program's side file ".pdf") with xdg-open, detached, and returns at once; the
// alert "Hilfe nicht gefunden!" when the manual is missing.
void HILFE();
// Opens `path` with the desktop's program for it (xdg-open, the path as its one argument, no shell),
// detached, and returns at once; nothing happens where xdg-open is missing.
void open_with_desktop(const std::string& path);

// The only write to a serial device: pauses 0.1 s (idle tasks run), sends the bytes in as many writes as
// needed, each waiting at most 1000 ms, and drops the rest silently when a write sends nothing. With debug
// level 1 the bytes are copied to the debug log unless they begin with ESC; with level 2 always. `port` is
// the number of a port the caller opened (serial::open).
void OUT2CHR(int port, std::string_view bytes);
// OUT2CHR's debug copy of `bytes` by the debug level (also for writes made on another thread).
void debug_copy(std::string_view bytes);

// True when low <= value <= high; numbers (integer or floating), dates, timestamps, texts (byte order)
// and logicals compare within their kind; values of different kinds give false.
bool BETWEEN(const xbase::Value& value, const xbase::Value& low, const xbase::Value& high);

// True when a TCP connection can be made to "address:port" (further ":" parts are ignored); false without
// a port, for a port that reads as 0, and for anything but a dotted IPv4 address (no name look-up).
bool ISHOST(std::string_view address);
// One TCP connect test with a time-out of 5 s; false for port 0 or a host that is no dotted IPv4 address.
bool ISPING(std::string_view address, int port);

}  // namespace shared
