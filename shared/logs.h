// The four register logs beside the program: ".log" (events), ".tse" (failed signings), ".err" (errors),
// ".deb" (debug reports and traffic copies). One entry is "dd.mm.yy hh:mm:ss text" + CR LF, appended by
// opening, writing and closing the file, so a log survives any crash and can be read while the program
// runs. A log that cannot be written loses that entry silently. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace shared {

void LOGBUCH(std::string_view text);
void TSEBUCH(std::string_view text);
void ERRBUCH(std::string_view text);
// Texts of several lines: the time stamp precedes the first line only; CR LF is added only when the text
// does not already end with it.
void DEBBUCH(std::string_view text);

// The log file for an extension (".log", ".tse", ".err", ".deb") of the running program.
std::string log_file(std::string_view ext);
// Appends one entry "dd.mm.yy hh:mm:ss text" to `file`; with `multi_line`, CR LF only when missing.
void append_log_line(const std::string& file, std::string_view text, bool multi_line = false);

}  // namespace shared
