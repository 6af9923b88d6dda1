// A table opened through DBFOPEN with its own index list, given back through DBFCLOSE, and the work area
// selected before, put back at the end of a scope. Used by the printing and booking procedures.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/dbf/workspace.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"

namespace reg {

class KeepSelected {
 public:
  KeepSelected() : area_(dbf::workspace().selected()) {}
  ~KeepSelected() { dbf::workspace().select(area_); }
  KeepSelected(const KeepSelected&) = delete;
  KeepSelected& operator=(const KeepSelected&) = delete;

 private:
  int area_;
};

// A table whose index files cannot all be attached counts as not opened: a lookup or an append on a
// partial index list would miss rows or leave an index behind.
struct OpenTable {
  shared::DBFSTATUS state;
  dbf::Table* t = nullptr;

  bool open(std::string_view name, std::initializer_list<std::string_view> indexes) {
    state = shared::DBFOPEN(name);
    if (state.empty()) return false;
    if (indexes.size() > 0) {
      dbf::Status s = shared::DBFINDEX(indexes);
      if (!s.ok()) {
        shared::ERRBUCH("INDEX " + std::string(name) + " " + s.message());
        close();
        return false;
      }
    }
    t = dbf::workspace().table(state.area);
    return t != nullptr;
  }
  void close() {
    if (!state.empty()) shared::DBFCLOSE(state);
    state = {};
    t = nullptr;
  }
  ~OpenTable() { close(); }
};

}  // namespace reg
