// Test helpers over a demo installation: append a row to one of its tables (all the table's index files
// kept up to date), find rows by a condition, and read a table's raw bytes. For tests and benchmarks; one
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dbf/table.h"
#include "tools/demo_install.h"
#include "tools/demo_schema.h"

namespace tools {

using FieldValues = std::vector<std::pair<std::string, xbase::Value>>;

// Opens a table of the installation shared with every index file of its layout; nullptr on failure.
inline std::unique_ptr<dbf::Table> open_demo_table(const std::string& folder, const std::string& name) {
  std::unique_ptr<dbf::Table> t;
  if (!dbf::Table::open(demo_table_path(folder, name), false, t).ok()) return nullptr;
  if (const TableDef* def = demo_table(name)) {
    for (const auto& ix : def->indexes) {
      if (!t->add_index(demo_index_path(folder, ix.file)).ok()) return nullptr;
    }
  }
  return t;
}

// Appends one row; the record number, 0 on failure.
inline uint32_t append_demo_row(const std::string& folder, const std::string& name, const FieldValues& values) {
  auto t = open_demo_table(folder, name);
  if (!t || !t->append().ok()) return 0;
  for (const auto& [field, v] : values) {
    if (!t->put(field, v).ok()) return 0;
  }
  if (!t->commit().ok()) return 0;
  return t->recno();
}

// Changes fields of record `recno`; false on failure.
inline bool change_demo_row(const std::string& folder, const std::string& name, uint32_t recno,
                            const FieldValues& values) {
  auto t = open_demo_table(folder, name);
  if (!t || !t->go_to(recno).ok() || !t->lock_record()) return false;
  for (const auto& [field, v] : values) {
    if (!t->put(field, v).ok()) return false;
  }
  return t->commit().ok();
}

// The record numbers of the live rows for which `match` holds, in natural order.
inline std::vector<uint32_t> find_demo_rows(const std::string& folder, const std::string& name,
                                            const std::function<bool(const dbf::Table&)>& match) {
  std::vector<uint32_t> out;
  std::unique_ptr<dbf::Table> t;
  if (!dbf::Table::open(demo_table_path(folder, name), false, t).ok()) return out;
  for (t->go_top(); !t->eof(); t->skip(1)) {
    if (match(*t)) out.push_back(t->recno());
  }
  return out;
}

}  // namespace tools
