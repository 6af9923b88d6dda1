// The register's own tables: their layouts and index files, created when missing (never changed or
// rebuilt when present), the register rows of KT1000 up to this register's number, and the cash on hand
// restored from the cash book; in data mode 1 also the closing records KT7000. One thread.
#pragma once

#include <string>
#include <vector>

#include "platform/dbf/table.h"

namespace reg {

struct OwnIndex {
  const char* name;
  const char* key;
  const char* condition;  // "" when none
};

struct OwnTable {
  const char* name;
  std::vector<dbf::FieldDef> fields;
  std::vector<OwnIndex> indexes;
};

// The own tables in the order they are prepared.
const std::vector<OwnTable>& own_tables();

// Prepares the own tables in CPATH_DA (indexes in CPATH_IN). False, changing nothing, when CPATH_DA holds
// no KS1000.DBF. The early check (`full_check` false) leaves the cash on hand alone. A table that cannot
// be created or opened ends the program through the run-time error handler.
bool DBFTEST(bool full_check = true);

// Registers sharing an installation (data mode 2): whether this register's number may be stored, 1 to 9
// (the register fields hold one digit). Otherwise alerts and logs it and returns false: the register
// does not start.
bool shared_register_number_ok();
// Registers sharing an installation (data mode 2) whose KT3000 lacks the register field KT14, or KT4000
// its register field KT10 (tables made before the register added them), cannot tell two registers' lines
// or addresses of one number apart: when another register's counter in KT1000 lies in the same million
// as this register's, alerts and logs it with the remedy (each register's counter in a million of its
// own). False when it warned.
bool check_shared_counters();

}  // namespace reg
