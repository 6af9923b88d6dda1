// The signature journal KT8000 as the register reads it: the TSE block of a printed document (the
// journal row of this register for the document, written into the document the caller is printing on an
// open port), the time text of a journal row, and the upload of the rows the back office has not received.
// Each function that opens the journal selects the previously selected work area again before it returns.
// One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/xbase/date.h"

namespace reg {

// "yyyy-mm-ddThh:mm:ss" (milliseconds dropped).
std::string TAGTSE(xbase::Timestamp t);

// Writes the TSE block of document `number` to the open port `port` (through OUT2CHR), every line but the
// closing empty one preceded by `indent` blanks (11 on the slip documents, 0 elsewhere). True when the row
// of this register for the document was found and printed, false when there is none; true (nothing
// printed) when the journal cannot be opened.
bool TSEOUT(int64_t number, int port, int indent = 0);

// The lines of the TSE block of one journal row (without CR LF and indent; the last one empty): line 3
// names the register `register_number`.
std::vector<std::string> tse_block_lines(const std::string& kt03, const std::string& kt04, int64_t kt02,
                                         int64_t kt06, const std::string& kt07, int64_t register_number);

// Uploads every row still waiting (KT09 = 0) in one exchange request of type 993 and marks them sent once
// the server accepted it. True when nothing waited or all were sent and marked.
bool TSESEND();

}  // namespace reg
