// The settings file: a private-profile file beside the program ("<program>.ini"), sections in square
// brackets, then "key=value" lines. Section and key names ignore case; an absent key reads as the caller's
// default; a write changes one line and keeps every other line, and goes to a temporary file renamed over
// the settings file, so a crash never leaves half a file. Writes take turns across threads and processes
// (an exclusive flock on "<file>.lck" beside the settings file, held from reading the file to renaming the
// new one), so two programs writing different keys never lose each other's. Reads take no lock: they see
// the file before or after a write, never between. Nothing is cached: every call reads or writes the file.
// Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "platform/xbase/value.h"

namespace shared {

// Longest value a read gives back; longer values are cut.
inline constexpr size_t kMaxSettingLength = 2047;

// The settings file of the running program (sys::side_file(".ini")).
std::string settings_file();

// What makes the settings file `file` unusable, as "<file> line <n>: <what>"; "" when it is sound or does
// not exist (a missing file means the defaults). Unusable: no section at all (an empty file), a line before
// the first section header, a line that is neither a section header, "key=value", a comment (";" or "#")
// nor blank, or a NUL byte. `line` (when given) receives the line's number.
std::string settings_problem(const std::string& file, int* line = nullptr);

// True when something stands in the place of the settings file `file` that cannot be read as one: a
// folder, a FIFO, a link that leads nowhere or to no file, a file the program may not read. Reads then give
// the defaults, as for a missing file, which a program that cannot do with defaults must not take for one.
// False when the file can be read or nothing is there. Never waits (a FIFO is not opened to wait for data).
bool settings_unreadable(const std::string& file);

// One value as text: the characters read when at least one was read, otherwise `def` ("" when absent).
// A missing key (nullopt) asks for the whole section: the key names, each followed by a NUL byte.
std::string GETINISTR(const std::string& section, const std::optional<std::string>& key,
                      const std::optional<std::string>& def, const std::string& file);
// Writes one value; an absent key removes the section, an absent value removes the key. A file that
// cannot be written (nor its lock file made) is left unchanged and nothing is reported.
void SETINISTR(const std::string& section, const std::optional<std::string>& key,
               const std::optional<std::string>& value, const std::string& file);

// Reads a value and gives it the type of `def`: number -> number (integer when the text has no decimal
// point, else floating), date -> date read as YYYYMMDD (else the empty date), text or nil -> text. An empty
// or all-blank value gives `def` itself.
xbase::Value GETINI(const std::string& section, const std::string& key, const xbase::Value& def = {});
xbase::Value GETINI(const std::string& section, const std::string& key, const xbase::Value& def,
                    const std::string& file);
// Writes a number as trimmed decimal text, a date as YYYYMMDD, a text unchanged.
void SETINI(const std::string& section, const std::string& key, const xbase::Value& value);
void SETINI(const std::string& section, const std::string& key, const xbase::Value& value,
            const std::string& file);

}  // namespace shared
