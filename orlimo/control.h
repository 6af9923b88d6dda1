// The command line of `orlimo` and its service control through systemd: "C" runs the server in the
// console, "I" installs the unit file orlimo.service (a service that runs the program with "S", started on
// demand), "D" removes it, "S" (or no argument) runs under systemd in the foreground, where SIGTERM, SIGHUP
// and SIGINT ask the run to stop (in the console a hang-up does). The unit folder is /etc/systemd/system, or the folder named by the environment variable
// ORLIMO_UNIT_DIR (tests); systemd is told to reload its units only for the standard folder.
// Called once from main(); not thread-safe.
#pragma once

#include <string>

namespace orlimo {

// The program's exit code.
int MAIN(int argc, char** argv);

// The unit file's text for the program at `program`.
std::string unit_file_text(const std::string& program);

}  // namespace orlimo
