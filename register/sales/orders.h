// Stored orders (KT6000: one row per receipt line, article and whole quantity under a negative order
// number per register), their reload and upload, and the reload and copy of a booked receipt, as the
// sales screen calls them (Alt-F4, Shift-F8, Ctrl-F8, Alt-F8) and the synchronisation run (ARC2URL).
// Every procedure opens its tables through DBFOPEN, gives them back and selects the earlier work area.
// Receipt lookups match the register field in data mode 2 (seek_receipt of the booking).
// An order is stored whole or not at all: a refused append removes the rows already written under its
// number and the receipt stays on screen. The VAT rates of a reloaded receipt's date are set only once it
// is loaded. One thread.
#pragma once

#include <cstdint>

namespace reg {

// Stores the receipt on screen as a new order, prints its ticket and starts a new receipt; when the
// order cannot be stored whole the alert says so and the receipt stays.
void BON2ARC();
// Replaces the lines of the receipt on screen with the stored order `number`, priced afresh (articles no
// longer in the master data are dropped); true when the order was found.
bool ARC2BON(int64_t number);
// Uploads the stored-order rows waiting (request type 996), in as many requests as they need, each
// accepted request marking its own rows sent; true when nothing waited or every request was accepted;
// false when KT6000 cannot be opened or a request failed (the rows not yet accepted wait).
bool ARC2URL();
// Asks for a receipt number and loads that booked receipt; true when one was loaded. A negative number
// reloads the stored order of that number (ARC2BON) and gives false.
bool POSAUFTRAG();
// Loads the booked receipt `number` of this register onto the screen's receipt (as POSAUFTRAG without
// asking); true when it was loaded.
bool load_booked_receipt(int64_t number);
// Copies the booked receipt on screen into a new, open receipt under the next number (quantities negated
// when `cancel`); true when it was copied.
bool POSCOPY(bool cancel);

// The first free order number of register `kasse`, counting down from -(kasse * 100000); for the tests.
int64_t next_order_number(int64_t kasse);

}  // namespace reg
