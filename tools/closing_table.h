// The closing-record table KT7000 of an installation. The back office creates it (the register only
// appends to it and reads it); the demo installation and the test fixtures get it from here, empty.
#pragma once

#include <string>
#include <vector>

#include "platform/dbf/table.h"

namespace tools {

// The field layout: the widths hold what the daily closing writes (register id 10, creation time
// "yyyy-mm-ddThh:mm:ss" 19, date text 10, receipt numbers of 7 digits, company texts as the company table
// holds them, amounts of up to 9 digits with 2 decimals).
const std::vector<dbf::FieldDef>& closing_table_fields();

// Creates FOLDER/DATEN/KT7000.DBF, empty; an existing file is replaced only with `replace`, else kept.
bool write_closing_table(const std::string& folder, bool replace, std::string* error);

}  // namespace tools
