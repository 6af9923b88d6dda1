/*
 * Describes all eighteen demo tables as data. Each TableDef holds a name, its fields (name, type,
 * width, decimals) and its index files (file, key expression, FOR condition). build assembles the
 * list and demo_tables keeps it in a function-local static. The install code, the lookups and the
 * tests all read that one vector, in the order build pushes. Every table except BN1000 starts with
 * four bookkeeping fields from with_bookkeeping. A family's own fields therefore start at position
 * 4 and carry numbers from 04.
 */
#include "tools/demo_schema.h"


namespace tools {
namespace {

// The four bookkeeping fields every table except BN1000 opens with: created by, created on, changed by,
// changed on.
std::vector<FieldDef> with_bookkeeping(const char* family, std::vector<FieldDef> rest) {
  // Example: family "KW" gives KW00 C10, KW01 D8, KW02 C10 and KW03 D8, followed by the fields of
  // `rest` in their given order.
  std::vector<FieldDef> out;
  const char* suffix[4] = {"00", "01", "02", "03"};
  const char types[4] = {'C', 'D', 'C', 'D'};
  for (int i = 0; i < 4; ++i) {
    // Character fields get width 10 and date fields width 8; none have decimals.
    out.push_back({std::string(family) + suffix[i], types[i], types[i] == 'C' ? 10 : 8, 0});
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The push order here is the order in which the installation writes and checks the tables.
std::vector<TableDef> build() {
  std::vector<TableDef> t;
  // Empty in the demo; the register only needs it to open.
  t.push_back({"AN1000",
               with_bookkeeping("AN", {{"AN04", 'N', 10, 0}, {"AN05", 'N', 7, 0}, {"AN06", 'C', 40, 0}}),
               {}});
  // KS35 is a memo field, so this table has a DBT beside it. KS1002 joins two 40-character fields
  // into an 80-character key. KS1003 leaves KS11 in its stored case and lowers only KS12.
  t.push_back({"KS1000",
               with_bookkeeping("KS", {{"KS04", 'N', 7, 0},
                                       {"KS05", 'C', 10, 0},
                                       {"KS06", 'C', 20, 0},
                                       {"KS07", 'C', 40, 0},
                                       {"KS08", 'C', 40, 0},
                                       {"KS09", 'C', 40, 0},
                                       {"KS10", 'C', 3, 0},
                                       {"KS11", 'C', 10, 0},
                                       {"KS12", 'C', 30, 0},
                                       {"KS14", 'C', 10, 0},
                                       {"KS15", 'C', 10, 0},
                                       {"KS16", 'C', 30, 0},
                                       {"KS17", 'C', 20, 0},
                                       {"KS18", 'C', 50, 0},
                                       {"KS19", 'C', 20, 0},
                                       {"KS20", 'C', 10, 0},
                                       {"KS21", 'C', 20, 0},
                                       {"KS22", 'C', 40, 0},
                                       {"KS23", 'C', 40, 0},
                                       {"KS24", 'C', 30, 0},
                                       {"KS28", 'N', 6, 2},
                                       {"KS30", 'C', 1, 0},
                                       {"KS35", 'M', 10, 0}}),
               {{"KS1001", "UPPER(KS05)", ""},
                {"KS1002", "LOWER(KS07+KS08)", ""},
                {"KS1003", "KS11+LOWER(KS12)", ""},
                {"KS1004", "LOWER(KS12+KS09)", ""},
                {"KS1005", "KS04", ""},
                {"KS1006", "LOWER(KS16)", ""},
                {"KS1007", "LOWER(KS22+KS24)", ""},
                {"KS1008", "KS17", ""}}});
  // KP1004 is 17 characters: STR(KP04,7) then STR(KP05,10), both right-aligned. Customer -1 with
  // article 1000 gives "     -1" followed by "      1000". KP1003 is 18 characters: the
  // 10-character article, then DTOS of KP12 as 8 digits.
  t.push_back({"KP1000",
               with_bookkeeping("KP", {{"KP04", 'N', 7, 0},
                                       {"KP05", 'N', 10, 0},
                                       {"KP07", 'N', 12, 2},
                                       {"KP10", 'N', 12, 2},
                                       {"KP11", 'D', 8, 0},
                                       {"KP12", 'D', 8, 0}}),
               {{"KP1001", "KP04", ""},
                {"KP1002", "KP05", ""},
                {"KP1003", "STR(KP05,10)+DTOS(KP12)", ""},
                {"KP1004", "STR(KP04,7)+STR(KP05,10)", ""}}});
  // A single index on a numeric key.
  t.push_back({"KW1000",
               with_bookkeeping("KW", {{"KW04", 'N', 7, 0}, {"KW05", 'C', 30, 0}, {"KW06", 'N', 6, 2}}),
               {{"KW1001", "KW04", ""}}});
  // Also one numeric index only.
  t.push_back({"GR1000", with_bookkeeping("GR", {{"GR04", 'N', 7, 0}, {"GR05", 'N', 7, 0}}),
               {{"GR1001", "GR04", ""}}});
  // LA1006 takes the first 3 characters of LA09 followed by the 10-character STR of LA04, so
  // entries group by that prefix and then by id. The other five keys are lowered text or the plain
  // number LA04.
  t.push_back({"LA1000",
               with_bookkeeping("LA", {{"LA04", 'N', 10, 0},
                                       {"LA05", 'C', 20, 0},
                                       {"LA06", 'C', 40, 0},
                                       {"LA07", 'C', 40, 0},
                                       {"LA09", 'C', 30, 0},
                                       {"LA12", 'C', 10, 0},
                                       {"LA13", 'C', 10, 0},
                                       {"LA14", 'C', 10, 0},
                                       {"LA15", 'C', 5, 0},
                                       {"LA16", 'N', 12, 3},
                                       {"LA20", 'N', 6, 0},
                                       {"LA21", 'C', 10, 0},
                                       {"LA22", 'N', 12, 2},
                                       {"LA23", 'N', 12, 2},
                                       {"LA24", 'N', 12, 2},
                                       {"LA25", 'N', 1, 0},
                                       {"LA26", 'N', 1, 0},
                                       {"LA27", 'C', 1, 0},
                                       {"LA33", 'N', 12, 2},
                                       {"LA34", 'N', 12, 2},
                                       {"LA36", 'N', 12, 2},
                                       {"LA39", 'N', 12, 2},
                                       {"LA43", 'N', 1, 0}}),
               {{"LA1001", "LOWER(LA05)", ""},
                {"LA1002", "LOWER(LA06)", ""},
                {"LA1003", "LOWER(LA09+LA06)", ""},
                {"LA1004", "LA04", ""},
                {"LA1005", "LOWER(LA07)", ""},
                {"LA1006", "LEFT(LA09,3)+STR(LA04,10)", ""}}});
  // Index files need not be numbered from 1001; the one index of this table is LL1002.
  t.push_back({"LL1000",
               with_bookkeeping("LL", {{"LL04", 'N', 10, 0}, {"LL05", 'N', 7, 0}, {"LL06", 'C', 20, 0}}),
               {{"LL1002", "LOWER(LL06)", ""}}});
  // LS1001 holds an entry only for records whose LS14 date is empty. The other two indexes cover
  // every record.
  t.push_back({"LS1000",
               with_bookkeeping("LS", {{"LS04", 'N', 10, 0},
                                       {"LS06", 'C', 20, 0},
                                       {"LS12", 'N', 12, 2},
                                       {"LS14", 'D', 8, 0},
                                       {"LS15", 'N', 7, 0},
                                       {"LS16", 'N', 12, 2},
                                       {"LS17", 'C', 30, 0},
                                       {"LS18", 'C', 20, 0}}),
               {{"LS1001", "LS18+LS06", "EMPTY(LS14)"},
                {"LS1002", "LS06", ""},
                {"LS1003", "LS04", ""}}});
  // STRZERO pads with leading zeros. Article 1010 at location 1 gives "0000001010" + "001", 13
  // characters. LM1004 puts the same two parts in reverse order.
  t.push_back({"LM1000",
               with_bookkeeping("LM", {{"LM04", 'N', 10, 0},
                                       {"LM05", 'N', 3, 0},
                                       {"LM06", 'C', 16, 0},
                                       {"LM08", 'N', 12, 3}}),
               {{"LM1001", "LM04", ""},
                {"LM1002", "LM05", ""},
                {"LM1003", "STRZERO(LM04,10)+STRZERO(LM05,3)", ""},
                {"LM1004", "STRZERO(LM05,3)+STRZERO(LM04,10)", ""}}});
  // Keyed on the 3-digit LU04 alone.
  t.push_back({"LU1000", with_bookkeeping("LU", {{"LU04", 'N', 3, 0}, {"LU05", 'C', 16, 0}}),
               {{"LU1001", "LU04", ""}}});
  // SP1002 formats both SP04 and SP17 to width 7, giving a 14-character key, although SP17 is
  // declared 10 wide.
  t.push_back({"SP1000",
               with_bookkeeping("SP", {{"SP04", 'N', 7, 0},
                                       {"SP05", 'N', 10, 2},
                                       {"SP06", 'N', 12, 2},
                                       {"SP07", 'N', 10, 2},
                                       {"SP08", 'N', 12, 2},
                                       {"SP09", 'N', 10, 2},
                                       {"SP10", 'N', 12, 2},
                                       {"SP11", 'N', 10, 2},
                                       {"SP12", 'N', 12, 2},
                                       {"SP13", 'N', 10, 2},
                                       {"SP14", 'N', 12, 2},
                                       {"SP15", 'N', 10, 2},
                                       {"SP16", 'N', 12, 2},
                                       {"SP17", 'N', 10, 0}}),
               {{"SP1001", "SP17", ""}, {"SP1002", "STR(SP04,7)+STR(SP17,7)", ""}}});
  // BC1004 puts the 10-character STR of BC04 before the 20-character BC05, 30 characters in all.
  t.push_back({"BC1000",
               with_bookkeeping("BC", {{"BC04", 'N', 10, 0}, {"BC05", 'C', 20, 0}, {"BC06", 'N', 6, 0}}),
               {{"BC1001", "BC04", ""}, {"BC1002", "BC05", ""}, {"BC1004", "STR(BC04,10)+BC05", ""}}});
  // The serial codes have no bookkeeping fields: BN00 is the code itself.
  t.push_back({"BN1000",
               {{"BN00", 'C', 11, 0}, {"BN01", 'N', 10, 0}, {"BN02", 'C', 20, 0}},
               {{"BN1001", "BN00", ""}, {"BN1002", "BN01", ""}}});
  // Has no indexes, so the installation writes only its DBF here.
  t.push_back({"MD1000",
               with_bookkeeping("MD", {{"MD04", 'C', 40, 0},
                                       {"MD05", 'C', 40, 0},
                                       {"MD06", 'C', 40, 0},
                                       {"MD07", 'C', 40, 0},
                                       {"MD08", 'C', 20, 0},
                                       {"MD09", 'C', 20, 0},
                                       {"MD11", 'C', 20, 0},
                                       {"MD13", 'C', 20, 0}}),
               {}});
  // Keyed on the 3-digit ZA04.
  t.push_back({"ZA1000", with_bookkeeping("ZA", {{"ZA04", 'N', 3, 0}, {"ZA05", 'C', 16, 0}}),
               {{"ZA1001", "ZA04", ""}}});
  // FM10 and FM14 are memo fields; FM13 and FM15 use a character width of 254.
  t.push_back({"FM1000",
               with_bookkeeping("FM", {{"FM04", 'N', 3, 0},
                                       {"FM05", 'C', 40, 0},
                                       {"FM08", 'N', 3, 0},
                                       {"FM10", 'M', 10, 0},
                                       {"FM12", 'C', 1, 0},
                                       {"FM13", 'C', 254, 0},
                                       {"FM14", 'M', 10, 0},
                                       {"FM15", 'C', 254, 0}}),
               {{"FM1001", "FM04", ""}}});
  // Keyed on DK04 alone.
  t.push_back({"DK1000", with_bookkeeping("DK", {{"DK04", 'N', 7, 0}, {"DK09", 'N', 2, 0}, {"DK10", 'N', 2, 0}}),
               {{"DK1001", "DK04", ""}}});
  // Keyed on US04 alone.
  t.push_back({"US1000",
               with_bookkeeping("US", {{"US04", 'N', 3, 0}, {"US06", 'C', 30, 0}, {"US14", 'C', 20, 0}}),
               {{"US1001", "US04", ""}}});
  return t;
}

}  // namespace

// Exact, case-sensitive comparison. The result is the field's position or -1. Example: "KW04" in
// KW1000 gives 4, after the four bookkeeping fields.
int TableDef::field(const char* field_name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == field_name) return static_cast<int>(i);
  }
  return -1;
}

const std::vector<TableDef>& demo_tables() {
  // C++ runs this initialisation once, on the first call. The vector then lives to program exit,
  // so the references and the pointers from demo_table stay valid.
  static const std::vector<TableDef> tables = build();
  return tables;
}

// Linear search by exact name, with nullptr for an unknown table. open_demo_table then attaches no
// index files.
const TableDef* demo_table(const std::string& name) {
  for (const auto& t : demo_tables()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace tools
