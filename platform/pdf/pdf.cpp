/*
 * Renders text on a fixed character grid, barcodes and images into an encrypted, print-only PDF
 * using the hpdf and zint libraries. Open creates the document with its encryption and fonts,
 * NewPage adds an A4 page, and SetFont picks a font key whose point size also sets the grid by
 * which TextOut turns columns and rows into positions. Close writes the document information and
 * saves to a temporary file beside the target, then renames it into place. Library errors are
 * gathered through Impl::on_error, and Close reports the first one.
 */
#include "platform/pdf/pdf.h"

#include <hpdf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zint.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/xbase/codepage.h"

namespace pdf {

namespace {

constexpr HPDF_UINT kPrintOnly = 0xFFFFF0C0u | HPDF_ENABLE_PRINT | 0x800u;
constexpr double kA4Width = 595.276;
constexpr double kA4Height = 841.89;

// The point size of a font key: the number in its characters 2 and 3; 0 when they are no number.
int key_points(const std::string& key) {
  if (key.size() < 3 || !std::isdigit(static_cast<unsigned char>(key[1])) ||
      !std::isdigit(static_cast<unsigned char>(key[2]))) {
    return 0;
  }
  return (key[1] - '0') * 10 + (key[2] - '0');
}

// A password of 16 letters and digits from the system's random source.
std::string random_password() {
  // The set leaves out l, o, I, O, 0 and 1, which leaves 56 characters.
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  // sizeof counts the trailing NUL, so the last index is sizeof - 2, here 55.
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string out;
  for (int i = 0; i < 16; ++i) out += kChars[pick(rd)];
  return out;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// Any size but 8 or 10, including the 0 of a key without a number, gets the 80 × 72 grid. For 10
// points on A4, font_width = 595.276 / 97 ≈ 6.137 and font_height = 841.89 / 87 - 0.05 ≈ 9.627.
Grid grid_for(int points, double page_width, double page_height) {
  Grid g;
  if (points == 8) {
    g.columns = 122;
    g.rows = 116;
    g.oben = 0;
  } else if (points == 10) {
    g.columns = 97;
    g.rows = 87;
    g.oben = 1;
  } else {
    g.columns = 80;
    g.rows = 72;
    g.oben = 1;
  }
  g.font_width = page_width / g.columns;
  g.font_height = page_height / g.rows - 0.05;
  return g;
}

struct MyPdf::Impl {
  HPDF_Doc doc = nullptr;
  HPDF_Page page = nullptr;
  std::map<std::string, HPDF_Font> fonts;
  HPDF_STATUS first_error = HPDF_OK;
  HPDF_STATUS detail = 0;

  // Only the first error is kept, with its detail code; later ones are dropped, and Close reports
  // the one kept.
  static void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->first_error == HPDF_OK) {
      self->first_error = error_no;
      self->detail = detail_no;
    }
  }
};

MyPdf::MyPdf(std::string path) : cName(std::move(path)), impl_(new Impl) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  // Day.month.two-digit year, then hour:minute:second in local time; 40 bytes hold this with room
  // to spare.
  std::snprintf(buf, sizeof buf, "Ausdruck %02d.%02d.%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cInfo = buf;
  hData = {{"PRODUCER", "Vesk-PDF"}, {"TITLE", cInfo}, {"AUTHOR", ""},
           {"CREATOR", "Merovant"},  {"SUBJECT", ""},   {"KEYWORDS", ""}};
}

MyPdf::~MyPdf() {
  // A document that Close did not free is freed here.
  if (impl_->doc) HPDF_Free(impl_->doc);
  delete impl_;
}

bool MyPdf::Open() {
  // A second call creates no second document; it returns the first call's result.
  if (impl_->doc) return open_;
  // impl_ is passed as user data, so on_error records into this object's Impl.
  impl_->doc = HPDF_New(&Impl::on_error, impl_);
  if (!impl_->doc) return false;
  HPDF_Doc doc = impl_->doc;
  HPDF_SetCompressionMode(doc, HPDF_COMP_ALL);
  std::string owner = owner_password;
  if (owner.empty()) {
    // The library refuses an empty owner password; the document must stay protected all the same.
    owner = random_password();
    random_password_ = true;
  }
  // The password must be set before the encryption mode.
  HPDF_SetPassword(doc, owner.c_str(), "");
  // Printing alone is bit 3; revision-3 readers also need bit 12 for printing at full resolution, and the
  // reserved bits 7, 8 and 13 to 32 must be set. The library takes the value as it is given.
  HPDF_SetPermission(doc, kPrintOnly);
  HPDF_SetEncryptionMode(doc, HPDF_ENCRYPT_R3, 16);
  // Overwrites the local copy of the password once the library has it.
  std::fill(owner.begin(), owner.end(), '\0');

  // Regular and bold faces; a missing regular face falls back to the face loaded last.
  const char* last = "Courier";
  // Font names as the library returns them; null where no file was loaded.
  const char* regular = nullptr;
  const char* bold = nullptr;
  const std::string regular_path = font_dir + "/" + regular_file;
  const std::string bold_path = font_dir + "/" + bold_file;
  // Bold loads first, so with no regular file the regular keys get the bold face, and with neither
  // file they get Courier.
  if (file_exists(bold_path)) {
    bold = HPDF_LoadTTFontFromFile(doc, bold_path.c_str(), HPDF_FALSE);
    if (bold) last = bold;
  }
  if (file_exists(regular_path)) {
    regular = HPDF_LoadTTFontFromFile(doc, regular_path.c_str(), HPDF_FALSE);
  }
  truetype_ = regular != nullptr || bold != nullptr;
  const char* normal_face = regular ? regular : last;
  // cCode names the encoding every text font is fetched in.
  const char* encoding = cCode.c_str();
  HPDF_Font normal = HPDF_GetFont(doc, normal_face, encoding);
  // All sizes of one weight share one font object; the size comes from the key in SetFont.
  for (const char* key : {"F12N", "F10N", "F08N"}) impl_->fonts[key] = normal;
  // With no bold file the "B" keys are not added, and SetFont with one of them leaves the page's
  // font as it was.
  if (bold) {
    HPDF_Font b = HPDF_GetFont(doc, bold, encoding);
    for (const char* key : {"F12B", "F10B", "F08B"}) impl_->fonts[key] = b;
  }
  impl_->fonts["FBCN"] = HPDF_GetFont(doc, "Helvetica", "StandardEncoding");
  // Open fails when any library call so far raised an error, even if a font was found.
  open_ = normal != nullptr && impl_->first_error == HPDF_OK;
  return open_;
}

bool MyPdf::NewPage() {
  if (!impl_->doc) return false;
  impl_->page = HPDF_AddPage(impl_->doc);
  if (!impl_->page) return false;
  ++pages_;
  HPDF_Page_SetSize(impl_->page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
  page_height_ = HPDF_Page_GetHeight(impl_->page);
  page_width_ = HPDF_Page_GetWidth(impl_->page);
  // The current key is applied to the new page, and the grid is now computed from the page's real
  // size instead of the A4 constants.
  SetFont(cFont);
  return true;
}

std::string MyPdf::SetFont(const std::string& key) {
  std::string previous = cFont;
  cFont = key;
  // Before the first page the grid is computed from the A4 size in points.
  const double w = page_width_ > 0 ? page_width_ : kA4Width;
  const double h = page_height_ > 0 ? page_height_ : kA4Height;
  const int points = key_points(key);
  grid_ = grid_for(points, w, h);
  auto it = impl_->fonts.find(key);
  // A font is set only with a page, a known non-null key and a size from the key; otherwise only
  // the grid changes.
  if (impl_->page && it != impl_->fonts.end() && it->second && points > 0) {
    HPDF_Page_SetFontAndSize(impl_->page, it->second, points);
  }
  // Returns the old key so that a caller can restore it.
  return previous;
}

bool MyPdf::TextOut(std::string_view text, int column, int row) {
  if (!impl_->page) return false;
  // Trailing blanks are dropped; a text of only blanks draws as empty.
  size_t end = text.find_last_not_of(' ');
  std::string drawn = end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
  drawn = xbase::cp850_to_cp1252(drawn, '?');
  // The library ends a text at NUL; no other byte is special.
  for (char& c : drawn) {
    if (c == '\0') c = ' ';
  }
  // For "F12N" on A4, column 10 gives x ≈ 74.41, and row 1 gives y = 841.89 - 11.643 + 1 ≈ 831.25,
  // so rows count down from the top of the page.
  const double x = column * grid_.font_width;
  const double y = page_height_ - grid_.font_height * row + grid_.oben;
  HPDF_Page_BeginText(impl_->page);
  HPDF_Page_TextOut(impl_->page, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y), drawn.c_str());
  HPDF_Page_EndText(impl_->page);
  return true;
}

// Draws the symbol's dark modules as rectangles of one path, filled once. 101 when the symbol has an error.
int MyPdf::barcode(int symbology, double x_mm, double y_mm, double module_height, std::string_view text,
                   double font_size) {
  // 101 also when there is no page or zint gives no symbol.
  if (!impl_->page) return 101;
  zint_symbol* sym = ZBarcode_Create();
  if (!sym) return 101;
  sym->symbology = symbology;
  int rc = ZBarcode_Encode(sym, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  int result = 101;
  // count() comes first, so operator[] adds no null entry when the key is missing.
  HPDF_Font helv = impl_->fonts.count("FBCN") ? impl_->fonts["FBCN"] : nullptr;
  if (helv) HPDF_Page_SetFontAndSize(impl_->page, helv, static_cast<HPDF_REAL>(font_size));
  // Codes below ZINT_ERROR are warnings, and the symbol is still drawn.
  if (rc < ZINT_ERROR) {
    const double x = Mm_To_Pixel(x_mm);
    const double y = page_height_ - Mm_To_Pixel(y_mm);
    const bool linear = sym->rows <= 1;
    // The loops stop at 200 rows and 144 × 8 columns, the bounds this indexing keeps within.
    for (int r = 0; r < sym->rows && r < 200; ++r) {
      for (int c = 0; c < sym->width && c < 144 * 8; ++c) {
        // Module c of row r is bit c & 7 of byte c >> 3; column 10 is bit 2 of byte 1.
        if (!((sym->encoded_data[r][c >> 3] >> (c & 7)) & 1)) continue;
        // A linear symbol has one row, so each dark module is a bar module_height high at the same
        // y.
        if (linear) {
          HPDF_Page_Rectangle(impl_->page, static_cast<HPDF_REAL>(x + c), static_cast<HPDF_REAL>(y), 1,
                              static_cast<HPDF_REAL>(module_height));
        } else {
          // Rows of a 2D symbol step down one unit each, each module a rectangle 1 wide and
          // module_height high.
          HPDF_Page_Rectangle(impl_->page, static_cast<HPDF_REAL>(x + c), static_cast<HPDF_REAL>(y - r), 1,
                              static_cast<HPDF_REAL>(module_height));
        }
      }
    }
    // All rectangles form one path and are filled at once.
    HPDF_Page_Fill(impl_->page);
    result = 0;
  }
  ZBarcode_Delete(sym);
  // Restores the text font that Helvetica replaced.
  SetFont(cFont);
  return result;
}

bool MyPdf::Code39(double x_mm, double y_mm, double height, std::string_view text) {
  // The negative height makes the bars reach down from y; the same height is also the font size.
  barcode(BARCODE_CODE39, x_mm, y_mm, -height, text, height);
  return true;
}

bool MyPdf::Qrcode(double x_mm, double y_mm, double, std::string_view text) {
  // A module height of -1 makes each module a unit square below its row's line.
  barcode(BARCODE_QRCODE, x_mm, y_mm, -1, text, 16);
  return true;
}

bool MyPdf::Matrix(double x_mm, double y_mm, double, std::string_view text) {
  barcode(BARCODE_DATAMATRIX, x_mm, y_mm, -1, text, 16);
  return true;
}

void MyPdf::Image(const std::string& file, double x_mm, double y_mm, double width_mm, double height_mm) {
  if (!impl_->page || !file_exists(file)) return;
  // Values below 1 mm mean 1 point for a position, and the page's size less 1 point for an extent.
  const double x = x_mm < 1 ? 1 : Mm_To_Pixel(x_mm);
  const double y = y_mm < 1 ? 1 : Mm_To_Pixel(y_mm);
  const double w = width_mm < 1 ? page_width_ - 1 : Mm_To_Pixel(width_mm);
  const double h = height_mm < 1 ? page_height_ - 1 : Mm_To_Pixel(height_mm);
  std::string lower = file;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HPDF_Image image = nullptr;
  // The type is taken from ".jpg" or ".png" anywhere in the lowercased name, ".jpg" first; other
  // files and failed loads draw nothing.
  if (lower.find(".jpg") != std::string::npos) {
    image = HPDF_LoadJpegImageFromFile(impl_->doc, file.c_str());
  } else if (lower.find(".png") != std::string::npos) {
    image = HPDF_LoadPngImageFromFile(impl_->doc, file.c_str());
  }
  if (image) {
    HPDF_Page_DrawImage(impl_->page, image, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y),
                        static_cast<HPDF_REAL>(w), static_cast<HPDF_REAL>(h));
  }
}

bool MyPdf::Close(std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Fails without Open and after a finished Close, since Close clears doc.
  if (!impl_->doc) return fail("Dokument nicht ge\x94" "ffnet");
  HPDF_Doc doc = impl_->doc;
  // find leaves hData as it is; operator[] below adds an empty entry for a missing key.
  auto it = hData.find("PRODUCER");
  HPDF_SetInfoAttr(doc, HPDF_INFO_PRODUCER, it != hData.end() ? it->second.c_str() : "");
  // Only the title goes through the code-page conversion.
  const std::string title = xbase::cp850_to_cp1252(cInfo, '?');
  HPDF_SetInfoAttr(doc, HPDF_INFO_TITLE, title.c_str());
  HPDF_SetInfoAttr(doc, HPDF_INFO_AUTHOR, hData["AUTHOR"].c_str());
  HPDF_SetInfoAttr(doc, HPDF_INFO_CREATOR, hData["CREATOR"].c_str());
  HPDF_SetInfoAttr(doc, HPDF_INFO_SUBJECT, hData["SUBJECT"].c_str());
  HPDF_SetInfoAttr(doc, HPDF_INFO_KEYWORDS, hData["KEYWORDS"].c_str());
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  HPDF_Date date{};
  date.year = tm.tm_year + 1900;
  date.month = tm.tm_mon + 1;
  date.day = tm.tm_mday;
  date.hour = tm.tm_hour;
  date.minutes = tm.tm_min;
  date.seconds = tm.tm_sec;
  // The blank indicator writes the date without an offset from UTC.
  date.ind = ' ';
  HPDF_SetInfoDateAttr(doc, HPDF_INFO_CREATION_DATE, date);

  // Saved beside the target under a name of its own, and renamed only when complete.
  std::string tmp = cName + ".XXXXXX";
  // mkstemp replaces the X's and creates the file beside cName, so the rename below stays within
  // one file system.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    HPDF_Free(doc);
    impl_->doc = nullptr;
    return fail("Datei nicht anlegbar: " + cName);
  }
  // mkstemp creates the file readable by its owner only; 0644 lets others read the saved document
  // too.
  fchmod(fd, 0644);
  ::close(fd);
  // An error raised before saving is kept apart from the save's own result.
  const HPDF_STATUS before = impl_->first_error;
  HPDF_STATUS rc = HPDF_SaveToFile(doc, tmp.c_str());
  // The document is freed whether or not the save worked; a later Open starts a new one.
  HPDF_Free(doc);
  impl_->doc = nullptr;
  impl_->page = nullptr;
  open_ = false;
  // The save's own error code is reported in preference to an earlier one, while the detail always
  // belongs to the first error.
  if (rc != HPDF_OK || before != HPDF_OK) {
    std::remove(tmp.c_str());
    char buf[64];
    std::snprintf(buf, sizeof buf, "PDF-Fehler %04X/%u: ", static_cast<unsigned>(rc != HPDF_OK ? rc : before),
                  static_cast<unsigned>(impl_->detail));
    return fail(buf + cName);
  }
  // rename replaces an existing target in one step, so a reader sees either the old file or the
  // complete new one.
  if (std::rename(tmp.c_str(), cName.c_str()) != 0) {
    std::remove(tmp.c_str());
    return fail("Datei nicht ersetzbar: " + cName);
  }
  return true;
}

}  // namespace pdf
