/*
 * Turns the open list table SATZ into a workbook text and writes it beside the program. columns_of
 * picks the field and caption pairs of a kind. XMLXLS looks up each field's index in SATZ once,
 * then builds the fixed head, the column definitions, a bold caption row, an empty row and one row
 * per record up to end of file. cell_text turns every character cell into escaped windows-1252
 * text. The text is built in memory in full and then written in one call before its path goes to
 * shell_open.
 */
#include "register/documents/spreadsheet.h"

#include <utility>
#include <vector>

#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "register/documents/forms.h"

namespace documents {

namespace {

using Columns = std::vector<std::pair<const char*, const char*>>;  // field, caption

// Returns the list for kinds 1 to 4 and nullptr for any other kind, which makes XMLXLS return
// false. The lists are function statics, so the pointer stays valid for the whole run.
const Columns* columns_of(int kind) {
  // The order here is the column order of the sheet, not the field order: in kind 1, eur4 comes
  // before eur3, so Lieferung is column 8 and Auszahlung column 9.
  static const Columns k1 = {{"idnr", "Nummer"},       {"date", "Datum"},     {"time", "Uhrzeit"},
                             {"type", "Belegart"},     {"info", "Text"},      {"eur1", "Bar-Einnahme"},
                             {"eur2", "Kartenzahlung"}, {"eur4", "Lieferung"}, {"eur3", "Auszahlung"},
                             {"eur5", "Gutschein"},    {"best", "Bar-Bestand"}};
  static const Columns k2 = {{"num", "POS"}, {"ein", "EINGANG"}, {"aus", "AUSGANG"}, {"eur", "BESTAND"},
                             {"idn", "IDN"}, {"tag", "DATUM"},   {"mst", "ST"},      {"inf", "INFO"}};
  static const Columns k3 = {{"idnr", "Nummer"},     {"date", "Datum"},      {"info", "Info"},
                             {"eur1", "Einzahlung"}, {"eur2", "Restbetrag"}, {"eur3", "Auszahlung"}};
  static const Columns k4 = {{"idn", "IDNR"}, {"num", "NUMMER"}, {"bez", "BEZEICHNUNG"}, {"anz", "MENGE"}};
  switch (kind) {
    case 1: return &k1;
    case 2: return &k2;
    case 3: return &k3;
    case 4: return &k4;
    default: return nullptr;
  }
}

// Fixed start of every workbook, up to the open Table element; XMLXLS appends the columns, the
// rows and the closing tags. The caption cells refer to style Fett, and numeric columns with
// decimals refer to Betrag.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n"
    "<?mso-application progid=\"Excel.Sheet\"?>\r\n"
    "<Workbook\r\n"
    "   xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\"\r\n"
    "   xmlns:o=\"urn:schemas-microsoft-com:office:office\"\r\n"
    "   xmlns:x=\"urn:schemas-microsoft-com:office:excel\"\r\n"
    "   xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\"\r\n"
    "   xmlns:html=\"http://www.w3.org/TR/REC-html40\">\r\n"
    "  <ExcelWorkbook xmlns=\"urn:schemas-microsoft-com:office:excel\">\r\n"
    "    <ProtectStructure>False</ProtectStructure>\r\n"
    "    <ProtectWindows>False</ProtectWindows>\r\n"
    "  </ExcelWorkbook>\r\n"
    "  <Styles>\r\n"
    "    <Style ss:ID=\"Default\" ss:Name=\"Normal\">\r\n"
    "      <Alignment ss:Vertical=\"Bottom\" />\r\n"
    "      <Borders />\r\n"
    "      <Font />\r\n"
    "      <Interior />\r\n"
    "      <NumberFormat />\r\n"
    "      <Protection />\r\n"
    "    </Style>\r\n"
    "    <Style ss:ID=\"Fett\">\r\n"
    "      <Font x:Family=\"Swiss\" ss:Bold=\"1\" />\r\n"
    "    </Style>\r\n"
    "    <Style ss:ID=\"Betrag\">\r\n"
    "      <NumberFormat ss:Format=\"Standard\"/>\r\n"
    "    </Style>\r\n"
    "  </Styles>\r\n"
    "  <Worksheet ss:Name=\"Tabelle1\">\r\n"
    "    <Table>\r\n";

// A text for the workbook: windows-1252 (from code page 850 unless it is already), then made safe.
std::string cell_text(const std::string& text, bool already_1252) {
  std::string s = already_1252 ? text : xbase::cp850_to_cp1252(text, '?');
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Control bytes, tab, CR and LF among them, become a blank, so "A\tB" is written as "A B" and
    // a cell never spans lines.
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D) {
      out += '?';  // no character at these places of windows-1252
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string spreadsheet_file() { return sys::side_file(".xml"); }

bool XMLXLS(int kind) {
  const Columns* cols = columns_of(kind);
  auto& ws = dbf::workspace();
  dbf::Table* satz = ws.find("SATZ");
  // Both checks run before select, so an unknown kind or a closed SATZ leaves the selected work
  // area as it was; on success SATZ stays selected afterwards.
  if (!cols || !satz) return false;
  ws.select("SATZ");
  std::vector<int> index;
  // A field that SATZ lacks gives a negative index. Its column is kept, so later columns keep
  // their positions, and each of its cells is an empty string.
  for (const auto& [field, caption] : *cols) index.push_back(satz->field_index(field));

  std::string doc = kHead;
  for (size_t c = 0; c < index.size(); ++c) {
    // Numeric fields with decimals get the Betrag style, and character fields get six width units
    // per character, so C of length 40 gets 240. Other types get no Column element. ss:Index is
    // the 1-based position, so skipped columns don't shift later ones.
    if (index[c] < 0) continue;
    const dbf::FieldDef& f = satz->field(index[c]);
    const std::string n = std::to_string(c + 1);
    if (f.type == 'N' && f.decimals > 0) {
      doc += "    <Column ss:Index=\"" + n + "\" ss:StyleID=\"Betrag\"/>\r\n";
    } else if (f.type == 'C') {
      doc += "    <Column ss:Index=\"" + n + "\" ss:Width=\"" + std::to_string(f.length * 6) + "\"/>\r\n";
    }
  }
  doc += "      <Row>\r\n";
  for (const auto& [field, caption] : *cols) {
    doc += "        <Cell ss:StyleID=\"Fett\">\r\n";
    doc += std::string("          <Data ss:Type=\"String\">") + caption + "</Data>\r\n";
    doc += "        </Cell>\r\n";
  }
  doc += "      </Row>\r\n      <Row>\r\n      </Row>\r\n";
  // Reads SATZ in its current order from the top; afterwards the record pointer stands at end of
  // file.
  satz->go_top();
  while (!satz->eof()) {
    doc += "      <Row>\r\n";
    for (size_t c = 0; c < index.size(); ++c) {
      doc += "        <Cell>\r\n          ";
      if (index[c] < 0) {
        doc += "<Data ss:Type=\"String\"></Data>";
      } else {
        const dbf::FieldDef& f = satz->field(index[c]);
        xbase::Value v = satz->get(index[c]);
        if (f.type == 'N') {
          std::string num = xbase::num_to_text(v.as_number(), f.length, f.decimals);
          // A '*' in the fixed-width text marks a value too wide for the field's length and
          // decimals; num_to_trimmed then gives the figure without a width.
          if (num.find('*') != std::string::npos) num = xbase::num_to_trimmed(v.as_number(), f.decimals);
          doc += "<Data ss:Type=\"Number\">" + trim(num) + "</Data>";
        } else if (f.type == 'D') {
          // Dates become String cells in day-month-year form, not typed date cells.
          doc += "<Data ss:Type=\"String\">" + xbase::date_to_dmy(v.as_date()) + "</Data>";
        } else {
          // Only the info column of kind 1 counts as windows-1252 already; every other character
          // field is converted from code page 850. A value that is not text gives an empty cell.
          const bool in_1252 = kind == 1 && std::string((*cols)[c].first) == "info";
          doc += "<Data ss:Type=\"String\">" + cell_text(v.is_text() ? v.as_text() : std::string(), in_1252) +
                 "</Data>";
        }
      }
      doc += "\r\n        </Cell>\r\n";
    }
    doc += "      </Row>\r\n";
    satz->skip(1);
  }
  doc += "    </Table>\r\n  </Worksheet>\r\n</Workbook>\r\n";
  const std::string path = spreadsheet_file();
  // shell_open runs only after a successful write.
  if (!sys::write_file_atomic(path, doc)) return false;
  shell_open(path);
  return true;
}

}  // namespace documents
