// The layout of the closing-record table KT7000. Inside a back-office installation the back office creates
// it; a register with its own tables makes it in its own folder when missing; the demo installation and
// the test fixtures write it empty. Header only, so the demo tools share it without the register's
// libraries.
#pragma once

#include <vector>

#include "platform/dbf/table.h"

namespace reg {

// The field of a receipt header (KT2000, a number field the layout has without a use of its own) that keeps
// the number of the closing that closed the receipt: 0 while it is open, and for receipts closed before
// the number was kept. The fiscal export files each receipt under it.
inline constexpr const char* kReceiptClosing = "KT14";

// The widths hold what the daily closing writes (register id 10, creation time "yyyy-mm-ddThh:mm:ss" 19,
// date text 10, receipt numbers of 7 digits, company texts as the company table holds them, amounts of up
// to 9 digits with 2 decimals).
inline const std::vector<dbf::FieldDef>& closing_record_fields() {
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

}  // namespace reg
