// The A4 documents as job files for the document service: a text file of eight "@@" command lines and
// the pages of a receipt or delivery note laid out by form records 39 and 40 of FM1000 (header, TSE
// lines, receipt lines from line templates, voucher line, filler, footer, &NAME references), code page
// 850, CR LF, pages separated by form feeds. A job file is created under a name that no waiting job has,
// written under a temporary name and renamed when complete, so that the document service never takes
// half a file and no waiting job is replaced. In data mode 1 GDIDATA hands it on. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "register/documents/forms.h"

namespace documents {

// Writes the job file of booked receipt `number` (kind 1 delivery note, 2 A4 receipt) while the receipt
// state still holds it. Always true: the sale is booked whatever happens here.
bool TEXTJOB(int kind, int64_t number);

// The four sender lines (MD04 to MD07 of the first MD1000 row, trimmed; built-in lines without MD1000).
std::vector<std::string> DATHOME();
// Sets the customer variables R_KDNR ... R_MEMO3 from KS1000.
void DATKSDATA(int64_t customer, FormVars& vars);
// Raises the job counter and returns the path of the next job file: one that no file in the folder has.
std::string NAMEJOB();
// Copies for the customer and kind from DK1000 (the customer, else NBARKUN, else customer 0); 1 when
// none is found.
int64_t GDIKOP(int64_t customer, int kind);
// The job counter (tests start it where they need it).
void set_job_counter(int64_t value);
int64_t job_counter();

}  // namespace documents
