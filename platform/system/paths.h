// Program paths and file-name resolution. The system was made for a case-insensitive file system: every
// existing path component is found ignoring case (an exact match first), and a component that does not
// exist keeps the case it was given, or is upper-cased once upper-casing is switched on for the run.
// Thread-safe, except that set_upper_case_names is meant to be called once during start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

// The running program's full path (from /proc/self/exe), unless set_program_path overrode it.
std::string program_path();
// For tests and tools that stand in for the program: side files are then named after this path.
void set_program_path(std::string path);
// A side file of the program: its path with the extension replaced ("kasse" + ".ini" -> "kasse.ini").
// `ext` includes the dot.
std::string side_file(std::string_view ext);
// The folder of the program, without a trailing "/".
std::string program_dir();

// Switches the upper-casing of new names on or off for the rest of the run.
void set_upper_case_names(bool on);
bool upper_case_names();

// Resolves `path` (absolute or relative to the working folder) as described above. Never fails: the
// components that do not exist are returned as given (or upper-cased).
std::string resolve(std::string_view path);

// True when the resolved path names an existing file or folder.
bool exists(std::string_view path);

// Opens one of the program's own files (its side files, notes, logs, journals, archives) with the open(2)
// `flags` and `mode`: a link in the file's place is never followed, the open never waits (a FIFO or a
// device put there would hold it for ever) and only a regular file is taken; O_TRUNC empties the file
// only once it is known to be one. Returns the descriptor (close-on-exec, reads and writes blocking as
// usual) or -1 with errno set; `foreign` (when given) then tells whether something other than a regular
// file stands at `path`, so that the caller can name it instead of taking it for a missing file.
int open_own_file(const std::string& path, int flags, unsigned mode = 0644, bool* foreign = nullptr);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`, so that
// a crash leaves either the old or the new file, never half of one. False when any step failed (the old
// file is then unchanged). The temporary file gets a name no other file has (a link planted under a name
// it could have is never written through), and a link at `path` is replaced, not followed.
bool write_file_atomic(const std::string& path, std::string_view data);

// Reads a whole file; false when it cannot be read, or when it holds more than `max_bytes` (of which no
// more than one byte beyond the bound is read, so that an endless file costs nothing). Only a regular file
// is read, opened as open_own_file does; with `follow_link` a link in its place is followed (a file the
// operator names in the settings, which may well be a link).
bool read_file(const std::string& path, std::string& out, size_t max_bytes = SIZE_MAX, bool follow_link = false);

}  // namespace sys
