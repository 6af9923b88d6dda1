// The list exports: the cash journal (KT2DBF), the cash book (KT2BUCH), the vouchers of this register
// (GU2DBF) and the stored orders not yet uploaded (ARC2DBF). Each builder fills the temporary table SATZ
// ("<program>.dbf", created anew, deleted afterwards) and prints it through its list form of FM1000 as a
// protected list PDF ("export.pdf" beside the program, opened in the viewer), or writes it as a
// spreadsheet when the form is missing (the stored orders always). One thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/xbase/date.h"

namespace documents {

void KT2DBF(xbase::Date from, xbase::Date to);
void KT2BUCH(xbase::Date from, xbase::Date to);
// order 1: all vouchers of this register; 2: those with a remaining value.
void GU2DBF(int order);
void ARC2DBF();

// Prints SATZ through list form `form`; true when the form exists (the list was printed), false when
// FM1000 cannot be opened, SATZ is not open or the form is missing.
bool SATZEXP(int form);
// The form text line with its &NAME references expanded, three blanks in front.
std::string TXT2POS(const std::string& line);

// The path of the list PDF.
std::string list_pdf_file();

}  // namespace documents

namespace reg {
// The stored-orders list as the sales screen calls it (Alt-F4): documents::ARC2DBF.
void ARC2DBF();
}  // namespace reg
