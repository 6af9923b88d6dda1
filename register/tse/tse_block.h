// The TSE block of a printed document: the signature lines of a signed receipt, written into a document
// the caller is printing on an open port. Seam: the signature journal comes with the signing; until then
// no receipt has a signature row and the block prints nothing. One thread.
#pragma once

#include <cstdint>

namespace reg {

// Writes the TSE block of receipt `number` to the open port `port` (through OUT2CHR); nothing when the
// receipt has no signature row.
void TSEOUT(int64_t number, int port);

}  // namespace reg
