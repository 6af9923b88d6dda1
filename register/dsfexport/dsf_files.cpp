/*
 * Writes a set of semicolon-separated export files from a fixed table of layouts, where each
 * layout names a file and its columns as either text with a maximum length or numbers with a count
 * of decimals. header_row and append_row render lines that end in CRLF: text fields are quoted,
 * numeric fields are not. FileSet opens one temporary file per layout in start and collects rows
 * per file in memory, writing a buffer out once it reaches 1 MiB. commit then writes the rest,
 * closes every file and renames each to its final name, while abandon removes the temporaries. The
 * calling order is start, any number of row calls, then commit.
 */
#include "register/dsfexport/dsf_files.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/xbase/codepage.h"

namespace reg::dsf {

namespace {

// Both helpers fill the aggregate in the order name, numeric flag, maximum length, decimals, so a
// text column has no decimals and a numeric column has no length limit.
Column A(const char* name, int max_length) { return {name, false, max_length, 0}; }
Column N(const char* name, int decimals) { return {name, true, 0, decimals}; }

// This is 1,048,576 bytes. The row that brings a buffer to this size or beyond causes the whole
// buffer to be written at once.
constexpr size_t kFlushAt = 1 << 20;

}  // namespace

// The function-local static is built once, on the first call, and lives until the program ends, so
// the Layout pointers held by FileSet stay valid.
const std::vector<Layout>& layouts() {
  // The columns, forms and maximum lengths of the description file, file by file.
  static const std::vector<Layout> kLayouts = {
      {"transactions.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), N("BON_NR", 0), A("BON_TYP", 30), A("BON_NAME", 60), A("TERMINAL_ID", 50), A("BON_STORNO", 1), A("BON_START", 30), A("BON_ENDE", 30), A("BEDIENER_ID", 50), A("BEDIENER_NAME", 50), N("UMS_BRUTTO", 2), A("KUNDE_NAME", 50), A("KUNDE_ID", 50), A("KUNDE_TYP", 50), A("KUNDE_STRASSE", 60), A("KUNDE_PLZ", 10), A("KUNDE_ORT", 62), A("KUNDE_LAND", 3), A("KUNDE_USTID", 15), A("BON_NOTIZ", 255)}},
      {"transactions_vat.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), N("UST_SCHLUESSEL", 0), N("BON_BRUTTO", 5), N("BON_NETTO", 5), N("BON_UST", 5)}},
      {"allocation_groups.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), A("ABRECHNUNGSKREIS", 50)}},
      {"datapayment.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), A("ZAHLART_TYP", 25), A("ZAHLART_NAME", 60), A("ZAHLWAEH_CODE", 3), N("ZAHLWAEH_BETRAG", 2), N("BASISWAEH_BETRAG", 2)}},
      {"lines.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), A("POS_ZEILE", 50), A("GUTSCHEIN_NR", 50), A("ARTIKELTEXT", 255), A("POS_TERMINAL_ID", 50), A("GV_TYP", 30), A("GV_NAME", 40), A("INHAUS", 1), A("P_STORNO", 1), N("AGENTUR_ID", 0), A("ART_NR", 50), A("GTIN", 50), A("WARENGR_ID", 40), A("WARENGR", 50), N("MENGE", 3), N("FAKTOR", 3), A("EINHEIT", 50), N("STK_BR", 5)}},
      {"lines_vat.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), A("POS_ZEILE", 50), N("UST_SCHLUESSEL", 0), N("POS_BRUTTO", 5), N("POS_NETTO", 5), N("POS_UST", 5)}},
      {"itemamounts.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), A("POS_ZEILE", 50), A("TYP", 20), N("UST_SCHLUESSEL", 0), N("PF_BRUTTO", 5), N("PF_NETTO", 5), N("PF_UST", 5)}},
      {"subitems.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), A("POS_ZEILE", 50), A("ZI_ART_NR", 50), A("ZI_GTIN", 50), A("ZI_NAME", 60), A("ZI_WARENGR_ID", 40), A("ZI_WARENGR", 50), N("ZI_MENGE", 3), N("ZI_FAKTOR", 3), A("ZI_EINHEIT", 50), N("ZI_UST_SCHLUESSEL", 0), N("ZI_BASISPREIS_BRUTTO", 5), N("ZI_BASISPREIS_NETTO", 5), N("ZI_BASISPREIS_UST", 5)}},
      {"references.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), A("POS_ZEILE", 50), A("REF_TYP", 20), A("REF_NAME", 40), A("REF_DATUM", 30), A("REF_Z_KASSE_ID", 50), N("REF_Z_NR", 0), A("REF_BON_ID", 40)}},
      {"transactions_tse.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("BON_ID", 40), N("TSE_ID", 0), N("TSE_TANR", 0), A("TSE_TA_START", 30), A("TSE_TA_ENDE", 30), A("TSE_TA_VORGANGSART", 30), N("TSE_TA_SIGZ", 0), A("TSE_TA_SIG", 512), A("TSE_TA_FEHLER", 200), A("TSE_VORGANGSDATEN", 1000)}},
      {"cashpointclosing.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("Z_BUCHUNGSTAG", 25), A("TAXONOMIE_VERSION", 10), A("Z_START_ID", 40), A("Z_ENDE_ID", 40), A("NAME", 60), A("STRASSE", 60), A("PLZ", 10), A("ORT", 62), A("LAND", 3), A("STNR", 20), A("USTID", 15), N("Z_SE_ZAHLUNGEN", 2), N("Z_SE_BARZAHLUNGEN", 2)}},
      {"location.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("LOC_NAME", 60), A("LOC_STRASSE", 60), A("LOC_PLZ", 10), A("LOC_ORT", 62), A("LOC_LAND", 3), A("LOC_USTID", 15)}},
      {"cashregister.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("KASSE_BRAND", 50), A("KASSE_MODELL", 50), A("KASSE_SERIENNR", 70), A("KASSE_SW_BRAND", 50), A("KASSE_SW_VERSION", 50), A("KASSE_BASISWAEH_CODE", 3), A("KEINE_UST_ZUORDNUNG", 1)}},
      {"slaves.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("TERMINAL_ID", 50), A("TERMINAL_BRAND", 50), A("TERMINAL_MODELL", 50), A("TERMINAL_SERIENNR", 70), A("TERMINAL_SW_BRAND", 50), A("TERMINAL_SW_VERSION", 50)}},
      {"pa.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), N("AGENTUR_ID", 0), A("AGENTUR_NAME", 60), A("AGENTUR_STRASSE", 60), A("AGENTUR_PLZ", 10), A("AGENTUR_ORT", 62), A("AGENTUR_LAND", 3), A("AGENTUR_STNR", 20), A("AGENTUR_USTID", 15)}},
      {"vat.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), N("UST_SCHLUESSEL", 0), N("UST_SATZ", 2), A("UST_BESCHR", 55)}},
      {"tse.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), N("TSE_ID", 0), A("TSE_SERIAL", 68), A("TSE_SIG_ALGO", 21), A("TSE_ZEITFORMAT", 31), A("TSE_PD_ENCODING", 5), A("TSE_PUBLIC_KEY", 512), A("TSE_ZERTIFIKAT_I", 1000), A("TSE_ZERTIFIKAT_II", 1000)}},
      {"businesscases.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("GV_TYP", 30), A("GV_NAME", 40), N("AGENTUR_ID", 0), N("UST_SCHLUESSEL", 0), N("Z_UMS_BRUTTO", 5), N("Z_UMS_NETTO", 5), N("Z_UST", 5)}},
      {"payment.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("ZAHLART_TYP", 25), A("ZAHLART_NAME", 60), N("Z_ZAHLART_BETRAG", 2)}},
      {"cash_per_currency.csv",
       {A("Z_KASSE_ID", 50), A("Z_ERSTELLUNG", 30), N("Z_NR", 0), A("ZAHLART_WAEH", 3), N("ZAHLART_BETRAG_WAEH", 2)}},
  };
  return kLayouts;
}

// Looks the name up by exact, case-sensitive comparison in table order, and gives nullptr for a
// name that is not in the table.
const Layout* layout(std::string_view file) {
  for (const Layout& l : layouts()) {
    if (l.file == file) return &l;
  }
  return nullptr;
}

// Column names are joined with ';' without quotes, unlike data rows.
std::string header_row(const Layout& layout) {
  std::string out;
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    if (i > 0) out += ';';
    out += layout.columns[i].name;
  }
  out += "\r\n";
  return out;
}

// A non-finite value is printed as zero. With two or more decimals, 1.234567 at five decimals
// becomes llround(123.4567) = 123, then "1,23", then "1,23000". With one decimal the value is
// scaled by 10, and with zero decimals it is rounded to a whole number.
std::string number_text(double number, int decimals) {
  if (!std::isfinite(number)) number = 0;
  // Amounts are cents: rounded there first, so that a column of five decimals shows no binary residue.
  int64_t scaled;
  int places = decimals;
  if (decimals >= 2) {
    scaled = std::llround(number * 100);
    places = 2;
  } else {
    scaled = std::llround(number * (decimals == 1 ? 10 : 1));
  }
  const bool negative = scaled < 0;
  // Negating in unsigned arithmetic keeps the most negative int64_t from overflowing. A value that
  // rounds to zero, such as -0.004, prints without a minus sign.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string digits = std::to_string(magnitude);
  if (places > 0) {
    // Pads with zeros so that at least one digit stands before the comma: a scaled value of 5 with
    // two places becomes "005" and then "0,05".
    if (digits.size() <= static_cast<size_t>(places)) digits.insert(0, places + 1 - digits.size(), '0');
    digits.insert(digits.size() - places, 1, ',');
    digits.append(decimals - places, '0');
  }
  return negative ? "-" + digits : digits;
}

namespace {

// The input is truncated to max_length bytes of code page 850, counting one byte per character,
// before any conversion. A value of zero or less means no limit. Because of this, the UTF-8 output
// can be longer than max_length.
void append_text(std::string& out, std::string_view cp850, int max_length) {
  if (max_length > 0 && cp850.size() > static_cast<size_t>(max_length)) cp850 = cp850.substr(0, max_length);
  out += '"';
  for (char ch : cp850) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      // Inside the quotes, a double quote is written twice.
      if (ch == '"') out += '"';
      out += ch;
      continue;
    }
    const char32_t u = xbase::cp850_to_unicode(byte);  // code page 850 reaches no further than U+FFFF
    // Non-ASCII characters are encoded as two- or three-byte UTF-8. For example, U+00E4 becomes
    // 0xC3 0xA4.
    if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  out += '"';
}

// Writes a number that goes into a text column as a rounded whole number, with non-finite values
// written as 0.
void append_whole(std::string& out, double number) {
  out += std::to_string(std::llround(std::isfinite(number) ? number : 0));
}

}  // namespace

// Values are matched to columns by position, and any values beyond the column count are ignored. A
// missing value leaves a numeric field empty and writes "" for a text field. A text value given
// for a numeric column also leaves that field empty.
void append_row(std::string& out, const Layout& layout, std::initializer_list<Value> values) {
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    if (i > 0) out += ';';
    const Column& c = layout.columns[i];
    const Value* v = i < values.size() ? values.begin() + i : nullptr;
    if (c.numeric) {
      if (v && v->kind == Value::Kind::kNumber) out += number_text(v->number, c.decimals);
    } else if (v && v->kind == Value::Kind::kNumber) {
      std::string whole;
      append_whole(whole, v->number);
      append_text(out, whole, c.max_length);
    } else {
      append_text(out, v ? v->text : std::string_view(), c.max_length);
    }
  }
  out += "\r\n";
}

// Holds the state for one output file. f is nullptr once the file is closed. buffer starts with
// the header row and then holds rows that have not been written yet.
struct FileSet::Out {
  const Layout* layout = nullptr;
  std::string temp_path;
  std::string final_path;
  std::FILE* f = nullptr;
  std::string buffer;
};

// No files are touched until start is called.
FileSet::FileSet(std::string folder) : folder_(std::move(folder)) {}

// Closes and deletes the temporaries of any set that was not committed. After a successful commit,
// outs_ is empty and this does nothing.
FileSet::~FileSet() { abandon(); }

// Any earlier set is discarded first. Files are opened in table order, and if any open fails, the
// files opened so far are closed and removed and the call returns false. The header is only
// buffered here, not written.
bool FileSet::start() {
  abandon();
  failed_ = false;
  for (const Layout& l : layouts()) {
    auto o = std::make_unique<Out>();
    o->layout = &l;
    o->temp_path = folder_ + "/" + temporary_name(l.file);
    o->final_path = folder_ + "/" + l.file;
    o->f = std::fopen(o->temp_path.c_str(), "wb");
    if (!o->f) {
      abandon();
      return false;
    }
    o->buffer = header_row(l);
    outs_.push_back(std::move(o));
  }
  return true;
}

// A row for a file name that is not in the set, including any row before start, is dropped without
// notice.
void FileSet::row(std::string_view file, std::initializer_list<Value> values) {
  for (auto& o : outs_) {
    if (o->layout->file != file) continue;
    append_row(o->buffer, *o->layout, values);
    if (o->buffer.size() >= kFlushAt) {
      // After a short write, the buffer is still cleared, and failed_ makes the later commit fail.
      if (std::fwrite(o->buffer.data(), 1, o->buffer.size(), o->f) != o->buffer.size()) failed_ = true;
      o->buffer.clear();
    }
    return;
  }
}

// Returns false if start has not succeeded.
bool FileSet::commit() {
  if (outs_.empty()) return false;
  bool ok = !failed_;
  // Every file is written, flushed and closed even after an earlier error, so that all handles are
  // released before any cleanup.
  for (auto& o : outs_) {
    if (!o->buffer.empty() && std::fwrite(o->buffer.data(), 1, o->buffer.size(), o->f) != o->buffer.size()) {
      ok = false;
    }
    o->buffer.clear();
    if (std::fflush(o->f) != 0) ok = false;
    if (std::fclose(o->f) != 0) ok = false;
    o->f = nullptr;
  }
  if (!ok) {
    abandon();
    return false;
  }
  // Renames happen one at a time. If one fails, abandon removes the temporaries still left, and
  // files already renamed keep their final names.
  for (auto& o : outs_) {
    std::error_code ec;
    std::filesystem::rename(o->temp_path, o->final_path, ec);
    if (ec) {
      abandon();
      return false;
    }
  }
  // Emptying outs_ keeps the destructor's abandon from touching the renamed files.
  outs_.clear();
  return true;
}

// Close and remove errors are ignored, because the error_code overload of remove does not throw.
// With nothing open, this does nothing.
void FileSet::abandon() {
  for (auto& o : outs_) {
    if (o->f) std::fclose(o->f);
    std::error_code ec;
    std::filesystem::remove(o->temp_path, ec);
  }
  outs_.clear();
}

}  // namespace reg::dsf
