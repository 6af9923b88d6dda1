// The customer display's writer: a thread of its own sends each display text (open the port, discard its
// pending output, three writes each after a pause of 0.1 s, a closing pause of 0.1 s, close), so that the
// cashier's screen never waits for the display. When it falls behind, only the newest text waits: the
// display shows the last update anyway. A display on the printer's port waits while a document prints
// there (claim_port), so that its bytes never land inside a printed document.
#pragma once

#include <string>
#include <string_view>

#include "platform/serial/serial.h"

namespace shared {

// Queues the three writes of one display update for `port` (a port name, serial.h); an update still
// waiting is replaced. Returns at once; a port that cannot be opened simply gets nothing.
void display_post(const std::string& port, const serial::LineSettings& line, std::string text);
// Waits at most `seconds` until every update posted has been sent (or given up); true when so.
bool display_flush(double seconds);

// Claims the device of port `name` for the calling thread (nested claims count) until release_port; a
// claim held by another thread is waited for.
void claim_port(std::string_view name);
void release_port(std::string_view name);

}  // namespace shared
