#include "platform/console/table_source.h"

#include <utility>

namespace console {

BrowserSource table_source(dbf::Table* t, std::function<std::string(const dbf::Table&)> line) {
  BrowserSource s;
  s.go_top = [t] { t->go_top(); };
  s.go_bottom = [t] { t->go_bottom(); };
  // One record at a time, so that the count moved is exact; a step over either end stands on the first or
  // last record again, as the browser expects of a move that could not go the whole way.
  s.skip = [t](int n) {
    int moved = 0;
    while (moved != n) {
      const int step = n > 0 ? 1 : -1;
      if (!t->skip(step).ok()) break;
      if (t->eof()) {
        t->go_bottom();
        break;
      }
      if (t->bof()) {
        t->go_top();
        break;
      }
      moved += step;
    }
    return moved;
  };
  s.line = [t, line = std::move(line)] { return t->eof() ? std::string() : line(*t); };
  return s;
}

}  // namespace console
