// The serial barcode scanner, polled as an idle task while the register waits for keys.
// Seam: the scanner's port handling comes with the customer display and scanner; until then a poll reads
// nothing. One thread.
#pragma once

namespace reg {

// One poll of the scanner; true.
bool SCANEAN();

}  // namespace reg
