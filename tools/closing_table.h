// The closing-record table KT7000 of an installation. The back office creates it (a register inside the
// installation only appends to it and reads it); the demo installation and the test fixtures get it from
// here, empty.
#pragma once

#include <string>
#include <vector>

#include "platform/dbf/table.h"

namespace tools {

// The field layout (the register's, register/state/closing_layout.h).
const std::vector<dbf::FieldDef>& closing_table_fields();

// Creates FOLDER/DATEN/KT7000.DBF, empty; an existing file is replaced only with `replace`, else kept.
bool write_closing_table(const std::string& folder, bool replace, std::string* error);

}  // namespace tools
