// What the register sets up at start and every part may read: the program paths, the run lock file, the
// data mode, the settings and globals read at start, the customer cards and the start line. The run that
// calls them in order is the program run's (register/startup/startup.h). One thread.
#pragma once

#include <string>

#include "register/state/context.h"

namespace reg {

// The program's version, shown in the start line and the title.
inline constexpr const char* kSoftwareVersion = "2.7.9";

// Step 2 of the start: CDIR (program folder in lower case with "/"), CAPP (folder + name).
void set_program_paths(PathState& p, const std::string& program_path);

// Creates the run lock file CAPP + ".RUN" and holds it; false when another run holds it.
bool take_run_lock(PathState& p);
// Closes and deletes the run lock file (orderly end only).
void release_run_lock(PathState& p);

// Decides the data mode from the program path and the folders beside it: 1 (own folder DAT), 2 (inside a
// back-office installation whose path holds /QDN/ or /XJM/ and whose DATEN folder holds KS1000.DBF), or
// 0 when neither applies. Sets CDIR, CPATH_DA, CPATH_IN and NPATH.
int decide_data_mode(PathState& p, const std::string& program_path);

// Reads the settings catalogue into `s` (and NTSETYP of `t`) from the settings file.
void read_settings(SettingState& s, TseState& t);
// Reads the customer cards from section KARTE: keys "001", "002", ... until the first empty value.
void read_customer_cards(RegisterState& r);
// The 15 denominations of the cash count, counted 0.
std::vector<EurZeile> start_denominations();
// "START |" and the eleven fields of the start line, each followed by "|".
std::string start_line(const RegisterContext& c, const std::string& console_kind);

}  // namespace reg
