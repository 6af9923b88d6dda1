// The download archive and the job-file hand-over on disk. A download replaces a table only with a file
// that came out of the archive whole and intact: every entry is first written to a temporary file in the
// data folder and checked; only when all entries are good are the tables they replace closed and the
// files renamed over them. An entry whose name is not a plain file name (a folder part, "..", an absolute
// path) fails the whole download. A download never replaces a table of the register's own that it already
// has, and every index file of a replaced table is checked against its new rows and rebuilt when it no
// longer fits. One thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/xbase/date.h"

namespace reg {

// The 17 digits of a time: year, month, day, hours, minutes, seconds, milliseconds.
std::string archive_stamp(xbase::Timestamp t);
// True for a name a table, memo or index file can have: not empty, not beginning with ".", and only
// letters, digits, ".", "_", "-", "$" and "~" (so no folder part, blank, line end or control byte).
bool plain_entry_name(const std::string& name);

// One entry of an archive read whole and checked: its stored name and the temporary file holding its data.
struct CheckedEntry {
  std::string name;
  std::string temp;
  time_t mtime = 0;
  bool has_mtime = false;
};
// Reads every entry of the zip archive at `archive` into a temporary folder in `folder`, decrypting with
// `password` when it is not empty. The archive must be complete (its central directory is read); every
// entry must have a plain name (plain_entry_name) that no other entry has, case ignored, be a regular file
// and come out whole with its checksum right, so a damaged entry, or a wrong password that passes the
// encryption header's one-byte check, fails the whole archive.
// With a password every entry must be encrypted. More entries or more unpacked bytes than `limits` fail the
// whole archive. Entries for which `keep` (when set) answers false are read and checked, but not kept. The
// kept entries go under their names into a new temporary folder; every kept table (.DBF) must then be a
// sound table (header, record count and length against the file's size, its memo file with it and every
// memo readable) and every kept index (.NTX) readable, with a key and condition from which a rebuild over
// its table (the one that came with it, else the one in `folder`) is accepted. On failure every temporary file is removed, `why`
// (when given) says what was wrong and the result is false; on success `out` lists the kept entries.
// Far above any real archive: beyond them an archive is refused whole before it fills the disk.
struct ArchiveLimits {
  size_t max_entries = 1000;
  uint64_t max_bytes = uint64_t{1} << 30;  // unpacked, all entries together
};
bool extract_checked(const std::string& archive, const std::string& folder, const std::string& password,
                     const std::function<bool(const std::string& name)>& keep, std::vector<CheckedEntry>& out,
                     std::string* why = nullptr, const ArchiveLimits& limits = {});
// Closes the open tables named like the entries and renames each temporary file over `folder`/name (the
// file of that name ignoring case, when there is one), giving
// it the entry's time; then checks the index files in `folder` of each replaced table (an index "LA1004"
// belongs to the table "LA1000") and rebuilds those that do not fit. True when every rename succeeded.
bool replace_with_checked(const std::vector<CheckedEntry>& entries, const std::string& folder);
// Removes the temporary files of `entries`.
void discard_checked(const std::vector<CheckedEntry>& entries);

// Unpacks the zip archive at `archive` into `folder` as described above; true when every entry was
// replaced (also true for an archive without entries). Files of the register's own tables (see
// own_table_file) are taken only for a table that `folder` does not hold yet. `why` (when given) says why
// it failed.
bool unpack_download(const std::string& archive, const std::string& folder, std::string* why = nullptr);
// True for a file of the register's own tables and their index and memo files: names beginning with "KT",
// "GU" or "GP", in any case.
bool own_table_file(const std::string& name);
// Moves a file; across file systems it copies, flushes, and then deletes the source. True when done.
bool move_file(const std::string& from, const std::string& to);

}  // namespace reg
