// The dialogs on the current receipt line APOS[NPOS] and on the whole receipt, as the key dispatcher opens
// them: quantity (F3), size or serial number (Shift-F3, and the serial prompt of the article entry), text
// (Ctrl-F3), memo (Alt-F3), unit price (F5), line discount (F6), receipt discount (F7) and the partial
// cancellation of marked lines (Del); the person entry and the seller list of the checkout and the serial
// number list. Every money change prices the line again (BONPREIS), applies its discount (SUMRABATT) and
// shows the line on the customer display. The number dialogs sit on row 21 from column 35, the text
// dialogs on row 21 from column 1. One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <string>

namespace reg {

void POSMENGE();
// The size entry of an article sold by size (paper formats A0..A6, area price, memo text), or the serial
// number of a serial-numbered article. A size of zero or less prices like no size.
void POSSERIAL();
void POSARTIKEL();
void POSMEMO();
void POSPREIS();
void POSRABATT();
void AUFRABATT();
// The person of the receipt (CPOSPER); Esc keeps it.
void POSNAME();
// True when the receipt was reduced to its marked lines.
bool POSMARKER();
// The serial number picked for an article, 20 characters; 20 blanks when none. A sale is offered only
// items not sold yet (empty sale date), a return only sold ones, so no item is sold twice.
std::string GETSERIAL(int64_t article, bool for_return = false);
// The seller picked for the receipt's stock location ("nnn-name", 20 characters), or `fallback`.
std::string GETUSER(const std::string& fallback);

}  // namespace reg
