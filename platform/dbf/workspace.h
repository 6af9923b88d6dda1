// Work areas: numbered slots (1..kMaxAreas) that each hold at most one open table under an alias, and the
// selected area. DBFOPEN and every caller of the table layer use the process-wide workspace(); tests may
// make their own. A table's expressions reach other tables as ALIAS->FIELD through its workspace.
// Not thread-safe: one workspace belongs to one thread.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbf/status.h"
#include "platform/dbf/table.h"

namespace dbf {

class Workspace {
 public:
  static constexpr int kMaxAreas = 250;

  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  int selected() const { return selected_; }
  // Selects an area 1..kMaxAreas (another number is ignored).
  void select(int area);
  // Selects the area whose table has this alias (case ignored); false when none has.
  bool select(std::string_view alias);
  // The lowest area without a table; 0 when all are taken.
  int first_free() const;

  // The table in an area (nullptr when free or out of range); current() is that of the selected area.
  Table* table(int area) const;
  Table* current() const { return table(selected_); }
  Table* find(std::string_view alias) const;
  int area_of(std::string_view alias) const;  // 0 when no table has the alias

  // Opens `path` in the selected area (closing what was there) under `alias` ("" = the file name in upper
  // case, without folder and extension).
  Status open(const std::string& path, std::string_view alias, bool exclusive);
  // Closes the table of an area; nothing when it is free.
  Status close(int area);
  void close_all();
  // Table::sync for every open table (all are tried); the first failure.
  Status sync_all();
  // Table::repair_notes for every open table (all are tried); the first failure.
  Status repair_notes();

 private:
  // Calls `what` on every open table (all are tried); the first failure.
  Status each_table(Status (Table::*what)());

  std::vector<std::unique_ptr<Table>> areas_;  // index 0 unused
  int selected_ = 1;
};

// The process-wide workspace.
Workspace& workspace();

}  // namespace dbf
