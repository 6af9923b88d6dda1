// The run of the register program at the top of its layers: it connects the parts (wiring.h), prepares
// the state, runs the start-up exchange and the checks of interrupted work, the sales screen's key loop,
// and the shutdown. One thread.
#pragma once

#include "register/state/setup.h"

namespace reg {

// The whole run of the register; returns the process exit code.
int MAIN();

// The close request of the window: the terminal went away, or the program was asked to stop (SIGHUP,
// SIGTERM). The register then ends as after "Ja" to the question "Kasse beenden?": "EXIT" in the log, the
// run lock file removed, no closing exchange. Other events are not handled (0).
inline constexpr int kCloseEvent = 4;
int MYNOTIFIER(int event);

}  // namespace reg
