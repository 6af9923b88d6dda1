/*
 * Keeps the open tables of a process in numbered work areas. areas_ holds one owning pointer per
 * area, with slot 0 left empty so that an area number indexes it directly, and selected_ names the
 * area that open and current() use. Aliases are upper-cased with cp850_upper on both sides before
 * they are compared, so a lookup ignores case. A table is closed through Table::close before its
 * pointer is reset, and the destructor closes every area.
 */
#include "platform/dbf/workspace.h"

#include "platform/xbase/codepage.h"

namespace dbf {

// kMaxAreas + 1 slots: areas 1..kMaxAreas index directly and 0 stays free to mean "no area".
Workspace::Workspace() : areas_(kMaxAreas + 1) {}

Workspace::~Workspace() { close_all(); }

void Workspace::select(int area) {
  if (area >= 1 && area <= kMaxAreas) selected_ = area;
}

bool Workspace::select(std::string_view alias) {
  int a = area_of(alias);
  if (a == 0) return false;
  selected_ = a;
  return true;
}

int Workspace::first_free() const {
  for (int a = 1; a <= kMaxAreas; ++a) {
    if (!areas_[a]) return a;
  }
  return 0;
}

Table* Workspace::table(int area) const {
  if (area < 1 || area > kMaxAreas) return nullptr;
  return areas_[area].get();
}

int Workspace::area_of(std::string_view alias) const {
  std::string want = xbase::cp850_upper(alias);
  // Searches from area 1 up, so when two areas hold the same alias the lowest of them is found.
  for (int a = 1; a <= kMaxAreas; ++a) {
    if (areas_[a] && xbase::cp850_upper(areas_[a]->alias()) == want) return a;
  }
  return 0;
}

Table* Workspace::find(std::string_view alias) const { return table(area_of(alias)); }

Status Workspace::open(const std::string& path, std::string_view alias, bool exclusive) {
  // The selected area is emptied first, so a failed open leaves it free rather than holding the
  // old table.
  close(selected_);
  std::unique_ptr<Table> t;
  Status s = Table::open(path, exclusive, t);
  if (!s.ok()) return s;
  if (!alias.empty()) t->set_alias(xbase::cp850_upper(alias));
  t->set_workspace(this);
  areas_[selected_] = std::move(t);
  return s;
}

Status Workspace::close(int area) {
  if (area < 1 || area > kMaxAreas || !areas_[area]) return Status::ok_status();
  Status s = areas_[area]->close();
  areas_[area].reset();
  return s;
}

void Workspace::close_all() {
  for (int a = 1; a <= kMaxAreas; ++a) close(a);
}

Status Workspace::each_table(Status (Table::*what)()) {
  Status first;
  for (int a = 1; a <= kMaxAreas; ++a) {
    if (!areas_[a]) continue;
    Status s = (areas_[a].get()->*what)();
    // Only the first failure is kept, but the loop goes on, so every open table is still called.
    if (!s.ok() && first.ok()) first = s;
  }
  return first;
}

Status Workspace::sync_all() { return each_table(&Table::sync); }

Status Workspace::repair_notes() { return each_table(&Table::repair_notes); }

Workspace& workspace() {
  // Made at first use and destroyed at program exit, when its destructor closes every table still
  // open.
  static Workspace ws;
  return ws;
}

}  // namespace dbf
