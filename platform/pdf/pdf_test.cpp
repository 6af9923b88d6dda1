/*
 * Exercises the writer end to end: the grid arithmetic per point size, then whole documents
 * written into a temporary folder and inspected with the command-line tools qpdf, pdftotext,
 * pdfinfo and pdfimages, whose output the tests search for fixed phrases. Most documents come from
 * write_pdf, which keeps the required order Open, NewPage, TextOut, Close on a single page. The
 * checks of truetype_loaded need the regular and bold faces under the default font_dir.
 */
#include "platform/pdf/pdf.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"

namespace {

using testing_support::run_command;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempDir;

// Wraps the path in single quotes so that a name with blanks reaches the shell command as one
// argument.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// A one-page document with the given lines drawn from row 1 on.
bool write_pdf(const std::string& path, const std::string& password, std::initializer_list<std::string> lines,
               std::string* error = nullptr, bool* random = nullptr) {
  pdf::MyPdf w(path);
  w.owner_password = password;
  // A failed Open returns before Close, so `error` and `random` are left as the caller passed
  // them.
  if (!w.Open()) return false;
  w.NewPage();
  int row = 1;
  for (const auto& l : lines) w.TextOut(l, 0, row++);
  // Read after Open has chosen the owner password and before Close, the last call on the writer.
  if (random) *random = w.used_random_password();
  return w.Close(error);
}

TEST(PdfGrid, ColumnsAndRowsPerPointSize) {
  struct Case {
    int points, columns, rows;
    double oben, width, height;
  } cases[] = {{8, 122, 116, 0, 4.879, 7.208}, {10, 97, 87, 1, 6.137, 9.627}, {12, 80, 72, 1, 7.441, 11.643}};
  for (const auto& c : cases) {
    // 595.276 × 841.89 points is A4 portrait: 210 and 297 mm through Mm_To_Pixel, e.g. 210 / 25.4
    // × 72 ≈ 595.276.
    pdf::Grid g = pdf::grid_for(c.points, 595.276, 841.89);
    EXPECT_EQ(g.columns, c.columns) << c.points;
    EXPECT_EQ(g.rows, c.rows) << c.points;
    EXPECT_EQ(g.oben, c.oben) << c.points;
    EXPECT_NEAR(g.font_width, c.width, 0.001) << c.points;
    EXPECT_NEAR(g.font_height, c.height, 0.001) << c.points;
  }
  TempDir dir;
  pdf::MyPdf w(dir.file("g.pdf"));
  w.owner_password = "geheimpw";
  ASSERT_TRUE(w.Open());
  ASSERT_TRUE(w.NewPage());
  EXPECT_EQ(w.grid().columns, 80);
  // NewPage applied the default key F12N, so switching to F08N reports F12N and puts the 8-point
  // row of the table into grid().
  EXPECT_EQ(w.SetFont("F08N"), "F12N");
  EXPECT_EQ(w.grid().columns, 122);
  EXPECT_EQ(w.grid().rows, 116);
  EXPECT_NEAR(w.page_width(), 595.276, 0.01);
  EXPECT_NEAR(w.page_height(), 841.89, 0.01);
  EXPECT_TRUE(w.truetype_loaded());
  EXPECT_TRUE(w.Close());
}

TEST(PdfWriter, ProtectedDocumentPrintsAtFullResolutionAndKeepsUmlauts) {
  TempDir dir;
  const std::string path = dir.file("liste.pdf");
  // "Kassenbuch Müller Straße" in code page 850, with trailing blanks.
  ASSERT_TRUE(write_pdf(path, "abcdefgh", {"Kassenbuch M\x81ller Stra\xe1" "e   ", "  \x8e\x99\x9a \x84\x94"}));
  EXPECT_EQ(slurp(path).substr(0, 5), "%PDF-");
  const std::string check = run_command("qpdf --check " + sh_quote(path) + " 2>&1; echo rc=$?");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  EXPECT_NE(check.find("rc=0"), std::string::npos) << check;

  const std::string enc = run_command("qpdf --show-encryption " + sh_quote(path) + " 2>&1");
  // R = 3 is the revision of the standard security handler; an empty user password lets the
  // document open without one.
  EXPECT_NE(enc.find("R = 3"), std::string::npos) << enc;
  EXPECT_NE(enc.find("User password = \n"), std::string::npos) << enc;
  // Printing is allowed at both resolutions, while document assembly, other changes and extraction
  // are refused.
  EXPECT_NE(enc.find("print low resolution: allowed"), std::string::npos) << enc;
  EXPECT_NE(enc.find("print high resolution: allowed"), std::string::npos) << enc;
  EXPECT_NE(enc.find("modify document assembly: not allowed"), std::string::npos) << enc;
  EXPECT_NE(enc.find("modify other: not allowed"), std::string::npos) << enc;
  EXPECT_NE(enc.find("extract for any purpose: not allowed"), std::string::npos) << enc;
  // Changing needs the owner password, which the document accepts.
  const std::string owner =
      run_command("qpdf --password=abcdefgh --show-encryption " + sh_quote(path) + " 2>&1");
  EXPECT_NE(owner.find("Supplied password is owner password"), std::string::npos) << owner;

  // -layout keeps the grid's columns in the extracted text, which pdftotext writes as UTF-8, so
  // the searches use UTF-8 bytes.
  const std::string text = run_command("pdftotext -layout " + sh_quote(path) + " - 2>&1");
  EXPECT_NE(text.find("Kassenbuch M\xc3\xbcller Stra\xc3\x9f" "e"), std::string::npos) << text;
  EXPECT_NE(text.find("\xc3\x84\xc3\x96\xc3\x9c \xc3\xa4\xc3\xb6"), std::string::npos) << text;

  const std::string info = run_command("pdfinfo " + sh_quote(path) + " 2>&1");
  EXPECT_NE(info.find("Producer:        Vesk-PDF"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         Merovant"), std::string::npos) << info;
  // Only the prefix is checked, because the rest of the title is the time at which the writer was
  // constructed.
  EXPECT_NE(info.find("Title:           Ausdruck "), std::string::npos) << info;
  EXPECT_NE(info.find("CreationDate:"), std::string::npos) << info;
}

TEST(PdfWriter, WithoutTheTrueTypeFacesTheBuiltInCourierPrintsUmlauts) {
  TempDir dir;
  const std::string path = dir.file("ohne.pdf");
  pdf::MyPdf w(path);
  w.owner_password = "abcdefgh";
  // A folder that does not exist makes Open fall back to the built-in Courier, which still draws
  // the code page 850 umlauts through windows-1252.
  w.font_dir = dir.file("keine-schriften");
  ASSERT_TRUE(w.Open());
  EXPECT_FALSE(w.truetype_loaded());
  ASSERT_TRUE(w.NewPage());
  w.TextOut("Gr\x81\xe1" "e", 0, 1);
  ASSERT_TRUE(w.Close());
  EXPECT_NE(run_command("pdftotext " + sh_quote(path) + " - 2>&1").find("Gr\xc3\xbc\xc3\x9f" "e"), std::string::npos);
}

TEST(PdfWriter, EmptyOwnerPasswordUsesARandomOne) {
  TempDir dir;
  const std::string path = dir.file("leer.pdf");
  bool random = false;
  // With an empty owner password Open picks a random one; the permissions checked below stay the
  // same as with a given password.
  ASSERT_TRUE(write_pdf(path, "", {"Zeile"}, nullptr, &random));
  EXPECT_TRUE(random);
  const std::string enc = run_command("qpdf --show-encryption " + sh_quote(path) + " 2>&1");
  EXPECT_NE(enc.find("modify other: not allowed"), std::string::npos) << enc;
  EXPECT_NE(enc.find("print high resolution: allowed"), std::string::npos) << enc;
}

TEST(PdfWriter, FailedSaveKeepsTheOldFileAndIsReported) {
  TempDir dir;
  const std::string path = dir.file("alt.pdf");
  spit(path, "old content");
  // A damaged image makes the document fail: the old file stays and the failure is reported.
  const std::string bad = dir.file("kaputt.png");
  spit(bad, "\x89PNG not really");
  {
    pdf::MyPdf w(path);
    w.owner_password = "abcdefgh";
    ASSERT_TRUE(w.Open());
    w.NewPage();
    // Image has no result; the damaged file is collected as a failure and shows up only in Close's
    // result.
    w.Image(bad, 0, 0, 0, 0);
    std::string error;
    EXPECT_FALSE(w.Close(&error));
    EXPECT_FALSE(error.empty());
  }
  // The save went to a temporary name, so the failed Close left the old bytes in place.
  EXPECT_EQ(slurp(path), "old content");
  // A folder that does not exist.
  std::string error;
  EXPECT_FALSE(write_pdf(dir.file("fehlt/liste.pdf"), "abcdefgh", {"neu"}, &error));
  // The reason names the path that could not be written.
  EXPECT_NE(error.find("fehlt/liste.pdf"), std::string::npos) << error;
  // No temporary file is left behind, and a save that succeeds replaces the old file.
  ASSERT_TRUE(write_pdf(path, "abcdefgh", {"neu"}));
  EXPECT_EQ(slurp(path).substr(0, 5), "%PDF-");
  // Only the two files put there remain: neither attempt left a temporary name behind, and alt.pdf
  // now holds the new document.
  EXPECT_EQ(run_command("ls " + sh_quote(dir.path())), "alt.pdf\nkaputt.png\n");
}

TEST(PdfWriter, BarcodesAndImagesDraw) {
  TempDir dir;
  const std::string path = dir.file("codes.pdf");
  pdf::MyPdf w(path);
  w.owner_password = "abcdefgh";
  ASSERT_TRUE(w.Open());
  ASSERT_TRUE(w.NewPage());
  // Code39 uses its height argument; Qrcode and Matrix ignore their third argument.
  EXPECT_TRUE(w.Code39(10, 20, 30, "KASSE 42"));
  EXPECT_TRUE(w.Qrcode(10, 80, 0, "https://example.org/"));
  EXPECT_TRUE(w.Matrix(60, 80, 0, "QW00010001"));
  // A 1 x 1 PNG (black pixel) over the whole page less the margin.
  const std::string png = dir.file("p.png");
  spit(png, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x00\0\0\0:~\x9bU\0\0\0\nIDATx\x9c"
                        "c`\0\0\0\x02\0\x01H\xaf\xa4q\0\0\0\0IEND\xae" "B`\x82",
                        67));
  w.Image(png, 0, 0, 0, 0);
  w.TextOut("nach den Codes", 3, 10);
  ASSERT_TRUE(w.Close());
  const std::string check = run_command("qpdf --check " + sh_quote(path) + " 2>&1; echo rc=$?");
  EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
  const std::string images = run_command("pdfimages -list " + sh_quote(path) + " 2>&1");
  // pdfimages lists the drawn image with width 1 and height 1.
  EXPECT_NE(images.find("image       1     1"), std::string::npos) << images;
}

}  // namespace
