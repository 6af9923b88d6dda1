/*
 * Converts between a field's value and its text and copies the current record's values, always on
 * the table selected in the process-wide workspace. field_table turns a 1-based field number into
 * the table and a 0-based index, and FTOS and STOF both start from it. FTOS formats through
 * field_text; STOF parses the text by the field's type, puts the value and returns what the field
 * holds afterwards.
 */
#include "shared/field_texts.h"

#include "platform/dbf/workspace.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"

namespace shared {
namespace {

// The table of the selected work area and the 0-based index of field `number`; nullptr when either is
// missing.
dbf::Table* field_table(int number, int& index) {
  dbf::Table* t = dbf::workspace().current();
  // Valid numbers run from 1 to field_count; 0, a negative or a number past the end gives nullptr
  // and leaves index as it was.
  if (!t || number < 1 || number > t->field_count()) return nullptr;
  index = number - 1;
  return t;
}

}  // namespace

std::string field_text(char type, int width, int decimals, const xbase::Value& value) {
  switch (type) {
    case 'N':
    case 'F': {
      // The number is written right-aligned in the field's width and then trimmed at both ends:
      // width 10, decimals 2 and value 5 give "      5.00", then "5.00"; a text of blanks only
      // gives "".
      std::string s = xbase::num_to_text(value.as_number(), width, decimals);
      size_t a = s.find_first_not_of(' ');
      return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(' ') - a + 1);
    }
    case 'D': {
      // A value that is not a date counts as the empty date, whose text is "".
      xbase::Date d = value.is_date() ? value.as_date() : xbase::Date{};
      return d.empty() ? std::string() : xbase::date_to_dtos(d);
    }
    case 'L':
      return value.as_logical() ? "T" : "F";
    default: {
      // Character, memo and any other type letter keep their leading blanks and lose only the
      // trailing ones.
      const std::string& t = value.as_text();
      size_t end = t.find_last_not_of(' ');
      return end == std::string::npos ? std::string() : t.substr(0, end + 1);
    }
  }
}

std::string FTOS(int number) {
  int i = 0;
  dbf::Table* t = field_table(number, i);
  if (!t) return "";
  const dbf::FieldDef& f = t->field(i);
  return field_text(f.type, f.length, f.decimals, t->get(i));
}

xbase::Value STOF(int number, const std::string& text) {
  int i = 0;
  dbf::Table* t = field_table(number, i);
  if (!t) return {};
  const dbf::FieldDef& f = t->field(i);
  xbase::Value v;
  switch (f.type) {
    case 'N':
    case 'F': {
      double d = xbase::text_to_num(text);
      // With no decimals the rounded whole number is stored as an integer, e.g. "815" becomes 815.
      double whole = xbase::round_to(d, 0);
      // A number beyond a 64-bit integer stays floating; the field then refuses it as too wide.
      v = f.decimals == 0 && xbase::fits_int64(whole) ? xbase::Value(static_cast<int64_t>(whole))
                                                      : xbase::Value::number(d, f.length, f.decimals);
      break;
    }
    case 'D': v = xbase::Value(xbase::date_from_dtos(text)); break;
    case 'L': {
      char c = text.empty() ? ' ' : text[0];
      // Only the first character counts: "Ja" and "yes" read true, while "" and "N" read false.
      v = xbase::Value(c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == 'J' || c == 'j');
      break;
    }
    default: v = xbase::Value(text); break;
  }
  t->put(i, v);  // refused without the lock: the field keeps its value
  // Reading back gives what the field really holds: a text padded to the field width, or the old
  // value after a refused put.
  return t->get(i);
}

xbase::Value REC2DAT() {
  xbase::List values;
  if (dbf::Table* t = dbf::workspace().current()) {
    for (int i = 0; i < t->field_count(); ++i) values.push_back(t->get(i));
  }
  return xbase::Value::list(std::move(values));
}

}  // namespace shared
