#include "platform/console/table_source.h"

#include <algorithm>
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

BrowserSource table_source(dbf::Table* t, std::function<std::string(const dbf::Table&)> line,
                           std::shared_ptr<RecordList> list) {
  BrowserSource walk = table_source(t, std::move(line));
  // Where the table stands in the list: the place found last, else a search; -1 when not in it.
  auto at = std::make_shared<long>(0);
  auto in_list = [t, list] { return list->order != 0 && list->order == t->order(); };
  auto place = [t, list, at]() -> long {
    const std::vector<uint32_t>& r = list->recnos;
    if (t->eof()) return -1;
    if (*at >= 0 && *at < static_cast<long>(r.size()) && r[*at] == t->recno()) return *at;
    auto it = std::find(r.begin(), r.end(), t->recno());
    return *at = it == r.end() ? -1 : it - r.begin();
  };
  // Stands on the first record of the list from `i` on in direction `step` that is not deleted; false
  // (the table somewhere on the way) when there is none.
  auto stand = [t, list, at](long i, int step) {
    const std::vector<uint32_t>& r = list->recnos;
    for (; i >= 0 && (list->fill(static_cast<size_t>(i) + 1), i < static_cast<long>(r.size())); i += step) {
      if (t->go_to(r[i]).ok() && !t->eof() && !t->deleted()) {
        *at = i;
        return true;
      }
    }
    return false;
  };
  BrowserSource s = walk;
  s.go_top = [=] {
    if (!in_list() || !stand(0, 1)) walk.go_top();
  };
  s.go_bottom = [=] {
    if (in_list()) list->fill(SIZE_MAX);
    if (!in_list() || !stand(static_cast<long>(list->recnos.size()) - 1, -1)) walk.go_bottom();
  };
  s.skip = [=](int n) {
    const long from = in_list() ? place() : -1;
    if (from < 0) return walk.skip(n);
    const int step = n > 0 ? 1 : -1;
    int moved = 0;
    long i = from;
    while (moved != n && stand(i + step, step)) {
      i = *at;
      moved += step;
    }
    stand(i, step);  // a step over either end stands on the last record reached again
    return moved;
  };
  return s;
}

}  // namespace console
