// Stored orders, the reload of a saved receipt and copies of a booked one, as the sales screen calls them
// (Alt-F4, Shift-F8, Ctrl-F8, Alt-F8).
// Seam: the stored-order table work comes with the stored orders; until then nothing is stored or loaded
// and every call answers "nothing happened", so the sales screen keeps its receipt. One thread.
#pragma once

namespace reg {

// Stores the receipt on screen as a new order, prints its ticket and starts a new receipt.
// Seam: does nothing yet.
void BON2ARC();
// Asks for a receipt number and loads that booked receipt; true when one was loaded. Seam: false.
bool POSAUFTRAG();
// Copies the booked receipt on screen into a new receipt (a cancellation when `cancel`); true when it was
// copied. Seam: false.
bool POSCOPY(bool cancel);

}  // namespace reg
