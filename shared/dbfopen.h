// The table access layer every part of the register uses: DBFOPEN opens a table by name (or reuses the
// work area where it is open already, remembering its order, record and relation), DBFCLOSE gives it back
// exactly as it was found, RECLOCK locks the current record with a visible wait and an operator decision
// when another station holds it. Tables and index files are named without folder and extension and are
// looked up in the working folder, then CPATH_DA, then CPATH_IN; the alias is the file name.
// Dialogs go through shared::ui(); failed opens are logged with ERRBUCH. Works on dbf::workspace().
// Not thread-safe: the register's one user-interface thread calls it.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbf/table.h"

namespace shared {

// The table folders of the search path; start-up fills them.
struct TablePaths {
  std::string CPATH_DA;  // folder of the tables
  std::string CPATH_IN;  // folder of the index files
};
TablePaths& table_paths();

// The state DBFOPEN returns and DBFCLOSE consumes, in one of three shapes:
//   empty (area 0): the table was not opened;
//   {area}: opened by this call;
//   {area, order, record, relation expression, related alias}: it was open already (reused = true).
struct DBFSTATUS {
  int area = 0;
  bool reused = false;
  int order = 0;
  uint32_t recno = 0;
  std::string relation;       // text of the first relation, "" when none
  std::string related_alias;  // that relation's child alias; the table's own alias when it has none
  // The index files attached when the table was reused: an inner caller attaches its own list, and the
  // order number alone would then name another index of the outer caller's table.
  std::vector<std::string> indexes;
  bool empty() const { return area == 0; }
  size_t size() const { return area == 0 ? 0 : (reused ? 5 : 1); }
};

// The full path of `name` + `ext` (ext with its dot, e.g. ".NTX") on the search path; "" when not found.
std::string DBFFIND(std::string_view name, std::string_view ext);

DBFSTATUS DBFOPEN(std::string_view name, bool exclusive = false);
// For a reused table: puts back the index files it had (when an inner caller attached others), the order,
// the record and the relation.
bool DBFCLOSE(const DBFSTATUS& state);

// Clears the selected table's index list and attaches the named index files (search path, ".NTX"), in
// this order; the first becomes the controlling order. The first failure is returned and ends the list.
dbf::Status DBFINDEX(std::initializer_list<std::string_view> names);

// With `keep` the locks the table holds already stay (Table::add_record_lock).
bool RECLOCK(bool keep = false);
int WARTEZEIT();
void NETZHINWEIS(const std::string& what);
bool NETZFEHLER(const std::string& what);

}  // namespace shared
