// The layouts of the eighteen back-office tables of a demo installation: fields (name, type, width,
// decimals) and index files (file name, key expression, optional FOR condition), in the orders the
// register attaches them. Fields the register reads or writes are all present; the rest of a real back
// office's fields are left out. The key expressions are this generator's own (see DEMO-INDEXES.md).
// Immutable data; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct FieldDef {
  std::string name;
  char type;  // 'C' text, 'N' number, 'D' date, 'L' logical, 'M' memo
  int width;
  int decimals;
};

struct IndexDef {
  const char* file;  // file name without extension, in the INDEX folder ("LA1001")
  const char* key;   // key expression
  const char* for_condition;  // "" = none
};

struct TableDef {
  const char* name;  // table name without extension, in the DATEN folder ("LA1000")
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
  // Position of a field by name; -1 when absent.
  int field(const char* field_name) const;
};

// The eighteen tables in the order of the exchange's name list.
const std::vector<TableDef>& demo_tables();
// One table by name; nullptr when unknown.
const TableDef* demo_table(const std::string& name);

}  // namespace tools
