#include "tools/closing_table.h"

#include <filesystem>

#include "tools/demo_install.h"

namespace tools {

const std::vector<dbf::FieldDef>& closing_table_fields() {
  static const std::vector<dbf::FieldDef> kFields = {
      {"KT00", 'C', 10, 0},  // register id
      {"KT01", 'C', 19, 0},  // creation time yyyy-mm-ddThh:mm:ss
      {"KT02", 'N', 7, 0},   // closing number of the register
      {"KT03", 'C', 10, 0},  // closing date yyyy-mm-dd
      {"KT04", 'C', 3, 0},   // "2.0"
      {"KT05", 'N', 7, 0},   // first receipt number
      {"KT06", 'N', 7, 0},   // last receipt number
      {"KT07", 'C', 40, 0},  // company name
      {"KT08", 'C', 40, 0},  // street
      {"KT09", 'C', 5, 0},   // postcode
      {"KT10", 'C', 40, 0},  // city
      {"KT11", 'C', 3, 0},   // country
      {"KT12", 'C', 20, 0},  // tax number
      {"KT13", 'C', 20, 0},  // VAT id
      {"KT14", 'N', 12, 2},  // sales total (cash, card, PayPal, credit card)
      {"KT15", 'N', 12, 2},  // cash total
      {"KT16", 'N', 1, 0},   // upload mark
  };
  return kFields;
}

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
