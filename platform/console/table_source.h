// A browser source over a table of the table store: the browser walks the table in its controlling order
// and honours its record filter, so a filtered table shows only the filtered records. The table stays
// owned by the caller and must outlive the source; the browser moves the table's current record. Not
// thread-safe: the user-interface thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/console/browser.h"
#include "platform/dbf/table.h"

namespace console {

// `line` gives the text of the current record (it is not called at the end of the table).
BrowserSource table_source(dbf::Table* table, std::function<std::string(const dbf::Table&)> line);

}  // namespace console
