// The real terminal as the console's back end, through ncursesw: the grid's code page 850 bytes are drawn
// as Unicode characters, 16 colours (8 plus bold on terminals that have only 8), the terminal's mouse
// reporting, the bell as tone, the title through the terminal's title escape. SIGHUP, SIGTERM and a
// terminal that goes away become the console's close request. Call from the user-interface thread only.
#pragma once

#include <string>

namespace console {

// Takes over the terminal on stdin/stdout and makes it the back end of con(). False (with a reason in
// `error`) when stdin/stdout is no usable terminal; the console then stays headless.
bool start_terminal(std::string* error = nullptr);
// Gives the terminal back (the console becomes headless again). Safe to call when not started.
void stop_terminal();

}  // namespace console
