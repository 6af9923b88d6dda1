/*
 * Creates the empty closing-record table file with the register's field layout inside an
 * installation folder, keeping or replacing any existing file as asked.
 */
#include "tools/closing_table.h"

#include <filesystem>

#include "register/state/closing_layout.h"
#include "tools/demo_install.h"

namespace tools {

const std::vector<dbf::FieldDef>& closing_table_fields() { return reg::closing_record_fields(); }

// Without replace, an existing file counts as success. With replace it is removed first, and a
// failed removal shows up only as the create error, reported as "path: message" when error is
// given.
bool write_closing_table(const std::string& folder, bool replace, std::string* error) {
  const std::string path = demo_table_path(folder, "KT7000");
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (!replace) return true;
    std::filesystem::remove(path, ec);
  }
  dbf::Status s = dbf::Table::create(path, closing_table_fields());
  if (!s.ok()) {
    if (error) *error = path + ": " + s.message();
    return false;
  }
  return true;
}

}  // namespace tools
