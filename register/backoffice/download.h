// The download archive and the job-file hand-over on disk. A download replaces a table only with a file
// that came out of the archive whole and intact: every entry is first written to a temporary file in the
// data folder and checked; only when all entries are good are the tables they replace closed and the
// files renamed over them. An entry whose name is not a plain file name (a folder part, "..", an absolute
// path) fails the whole download. The register record of this register never goes back to a lower receipt
// counter than it had. One thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/xbase/date.h"

namespace reg {

// The 17 digits of a time: year, month, day, hours, minutes, seconds, milliseconds.
std::string archive_stamp(xbase::Timestamp t);
// True for a name without folder part, not "." or "..", not empty.
bool plain_entry_name(const std::string& name);
// Unpacks the zip archive at `archive` into `folder` as described above; true when every entry was
// replaced (also true for an archive without entries). `register_number` names the KT1000 record whose
// counter KT04 is kept when the downloaded one is lower.
bool unpack_download(const std::string& archive, const std::string& folder, int64_t register_number);
// Moves a file; across file systems it copies, flushes, and then deletes the source. True when done.
bool move_file(const std::string& from, const std::string& to);

}  // namespace reg
