// The spreadsheet export: the temporary list table SATZ written as an XML Spreadsheet 2003 workbook in
// windows-1252 beside the program ("<program>.xml"), then opened with the desktop's program for it.
// Every text is well-formed XML (control characters become blanks, signs without a windows-1252 form
// "?"), and a number too wide for its field is written in full. One thread.
#pragma once

#include <string>

namespace documents {

// The workbook's path.
std::string spreadsheet_file();

// Writes SATZ (open under that alias) with the columns of `kind` (1 cash journal, 2 cash book,
// 3 vouchers, 4 stored orders). False when SATZ is not open, the kind is unknown or the file cannot be
// written (nothing is shown; an older file stays as it was).
bool XMLXLS(int kind);

}  // namespace documents
