// The register program `kasse`: takes over the terminal and runs the register.
#include <cstdio>
#include <string>

#include "platform/console/console.h"
#include "platform/console/terminal.h"
#include "register/startup/startup.h"
#include "shared/console_ui.h"
#include "shared/errorsys.h"

int main() {
  std::string error;
  if (!console::start_terminal(&error)) {
    std::fprintf(stderr, "kasse: %s\n", error.c_str());
    return 1;
  }
  shared::install_console_ui();
  // A fatal fault ends the program at once; the terminal is given back first.
  shared::set_fatal_exit_hook([] { console::stop_terminal(); });
  shared::ERRORSYS();
  int rc = reg::MAIN();
  console::stop_terminal();
  return rc;
}
