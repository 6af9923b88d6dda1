// The `field texts` of a table record: one text per field, in field order, by the field's type (numeric:
// written in the field's width and decimals, then trimmed; date: YYYYMMDD, the empty date ""; character and
// memo: without trailing blanks; logical: "T" or "F"). FTOS, STOF and REC2DAT work on the current record of
// the table in the selected work area of the process-wide workspace. User-interface thread only (the
// workspace belongs to it).
#pragma once

#include <string>

#include "platform/xbase/value.h"

namespace shared {

// The text of one field value; `type` is the field's type letter ('N', 'D', 'C', 'M', 'L').
std::string field_text(char type, int width, int decimals, const xbase::Value& value);

// The text of field `number` (1-based) of the current record; "" when no table is selected or the field
// does not exist.
std::string FTOS(int number);

// Stores `text` into field `number` (1-based) of the current record, converted by the field's type
// (numeric: read as a number; date: read as YYYYMMDD, anything else the empty date; logical: true for a
// text beginning with "T", "Y" or "J" in either case; otherwise the text), and returns the value the field
// holds afterwards. Requires the record lock; without it (or without a table or field) nothing changes
// and the result is the field's value as it stands (nil without a table or field).
xbase::Value STOF(int number, const std::string& text);

// The values of all fields of the current record, in field order; an empty list without a table.
xbase::Value REC2DAT();

}  // namespace shared
