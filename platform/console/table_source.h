// A browser source over a table of the table store: the browser walks the table in its controlling order
// and honours its record filter, so a filtered table shows only the filtered records. The table stays
// owned by the caller and must outlive the source; the browser moves the table's current record. Not
// thread-safe: the user-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/browser.h"
#include "platform/dbf/table.h"

namespace console {

// `line` gives the text of the current record (it is not called at the end of the table).
BrowserSource table_source(dbf::Table* table, std::function<std::string(const dbf::Table&)> line);

// Record numbers in the key order of one order of a table, as Table::wild_collect gives them.
struct RecordList {
  int order = 0;  // the order they follow; 0 while there is no list
  std::vector<uint32_t> recnos;
  // A list found as it is shown: while set and not `complete`, `recnos` holds only the first records and
  // more(list, n) appends the next ones in key order until it holds n, or all (then sets `complete`).
  std::function<void(RecordList&, size_t)> more;
  bool complete = true;
  // Makes the list hold at least n records where there are so many.
  void fill(size_t n) {
    if (!complete && more && recnos.size() < n) more(*this, n);
  }
};

// As above, but while the table's controlling order is `list->order` the browser moves through
// `list->recnos` (which the caller may change) instead of walking the order: a filter of many records
// on a large table is then shown without reading the index entry by entry. The list must hold the records
// the table's record filter shows, in that order's key order; deleted records in it are passed over as
// they are read. A list not yet complete is filled as far as the browser moves (to its end for the last
// record). A table standing on a record that is not in the list is walked in its order as above.
BrowserSource table_source(dbf::Table* table, std::function<std::string(const dbf::Table&)> line,
                           std::shared_ptr<RecordList> list);

}  // namespace console
