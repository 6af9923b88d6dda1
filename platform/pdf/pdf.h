// The PDF writer of the list exports: A4 portrait pages laid out as a character grid of a monospaced
// face, so that a list designed for a fixed-pitch printer is placed line by line and column by column.
// The document is protected: it opens without a password and may be printed at full resolution, but
// changing and copying need the owner password (standard security handler revision 3, 128-bit key).
// Texts come in code page 850 and are drawn in windows-1252 (umlauts and sharp s print as such; signs
// without a windows-1252 form become "?").
//
// Calling order: construct (New), optionally set cInfo, cFont, font_dir and owner_password, Open, per
// page NewPage then TextOut (and SetFont for another size), Close. One thread; one export at a time.
// Failures of the library are collected, never thrown: Close reports whether the file was saved, and a
// file that could not be saved leaves an older file of the same name untouched.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace pdf {

// The grid of one point size.
struct Grid {
  int columns = 80;          // "spalten"
  int rows = 72;             // "zeilen"
  double oben = 1;           // added to every baseline
  double font_width = 0;     // column pitch in points
  double font_height = 0;    // row pitch in points
};

// The grid of a point size on a page of this width and height (8, 10, any other = 12).
Grid grid_for(int points, double page_width, double page_height);

class MyPdf {
 public:
  // New: the file to write; the title "Ausdruck dd.mm.yy hh:mm:ss" of now.
  explicit MyPdf(std::string path);
  ~MyPdf();
  MyPdf(const MyPdf&) = delete;
  MyPdf& operator=(const MyPdf&) = delete;

  std::map<std::string, std::string> hData;  // document information besides the title
  std::string cName;                         // file to write
  std::string cInfo;                         // document title
  std::string cCode = "WinAnsiEncoding";     // encoding the text fonts are requested under
  std::string cFont = "F12N";                // current font key
  // Folder of the monospaced TrueType faces (regular and bold), loaded without embedding.
  std::string font_dir = "/usr/share/fonts/truetype/liberation";
  std::string regular_file = "LiberationMono-Regular.ttf";
  std::string bold_file = "LiberationMono-Bold.ttf";
  // Owner password; empty: a random one is used (used_random_password() then tells so).
  std::string owner_password;

  // Creates the document: compression, protection, fonts. True (lPage) unless the library failed.
  bool Open();
  // Adds an A4 portrait page and applies SetFont(cFont).
  bool NewPage();
  // Makes the key current and sets its grid; returns the previous key. Needs a current page.
  std::string SetFont(const std::string& key);
  // Draws the text without its trailing blanks with its baseline at grid cell (column, row).
  bool TextOut(std::string_view text, int column, int row);
  // Barcodes at x, y in millimetres from the top left corner; false when the symbol cannot be built.
  bool Code39(double x_mm, double y_mm, double height, std::string_view text);
  bool Qrcode(double x_mm, double y_mm, double ignored, std::string_view text);
  bool Matrix(double x_mm, double y_mm, double ignored, std::string_view text);
  // A JPEG or PNG image (by the name), lower left corner at (x, y) from the page's lower left corner.
  void Image(const std::string& file, double x_mm, double y_mm, double width_mm, double height_mm);
  static double Mm_To_Pixel(double mm) { return mm / 25.4 * 72; }
  static double Pixel_To_Mm(double points) { return points / 72 * 25.4; }
  // Writes the document information and saves under a temporary name renamed over cName when complete.
  // False with a reason in `error` when the document could not be built or saved; cName is then unchanged.
  bool Close(std::string* error = nullptr);

  bool lPage() const { return open_; }
  int nPage() const { return pages_; }
  const Grid& grid() const { return grid_; }
  double page_width() const { return page_width_; }
  double page_height() const { return page_height_; }
  bool used_random_password() const { return random_password_; }
  // True when the text font keys came from the TrueType files (false: built-in Courier).
  bool truetype_loaded() const { return truetype_; }

 private:
  struct Impl;
  int barcode(int symbology, double x_mm, double y_mm, double module_height, std::string_view text,
              double font_size);
  Impl* impl_;
  bool open_ = false;
  int pages_ = 0;
  Grid grid_;
  double page_width_ = 0;
  double page_height_ = 0;
  bool random_password_ = false;
  bool truetype_ = false;
};

}  // namespace pdf
