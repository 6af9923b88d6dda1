// Writes and checks a demo back-office installation: a folder with `DATEN` (the eighteen tables, with
// their memo files) and `INDEX` (their NTX index files). Tables are written first and the indexes are
// then built from the data in one pass each, which is what makes a million articles feasible.
// Called by the kasse-demo-data program, tests and the benchmark; one thread per installation.
#pragma once

#include <functional>
#include <string>

#include "tools/demo_data.h"

namespace tools {

// Progress lines ("LA1000: 1000000 rows") for a caller that wants to show them; may be empty.
using ProgressFn = std::function<void(const std::string& line)>;

// Writes the installation into `folder` (created when missing). Refuses, naming the file, when a table
// or index file of the installation already exists, unless `replace` is set, in which case exactly those
// files are removed first (nothing else in the folder is touched). False with a message naming the file
// on any failure.
bool write_demo_installation(const std::string& folder, const DemoOptions& options, bool replace,
                             std::string* error, const ProgressFn& progress = {});

// Opens every table of the installation shared with all its index files and checks each index against
// the table (every live record whose FOR condition holds, once, with its key, in key order).
bool check_demo_installation(const std::string& folder, std::string* error, const ProgressFn& progress = {});

// Paths of a table and an index file of the installation.
std::string demo_table_path(const std::string& folder, const std::string& table);
std::string demo_index_path(const std::string& folder, const std::string& index);

}  // namespace tools
