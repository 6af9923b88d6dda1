// The dialogs on the current receipt line APOS[NPOS] and on the whole receipt, as the key dispatcher opens
// them: quantity (F3), size or serial number (Shift-F3, and the serial prompt of the article entry), text
// (Ctrl-F3), memo (Alt-F3), unit price (F5), line discount (F6), receipt discount (F7) and the partial
// cancellation of marked lines (Del).
// Seam: the dialog windows come with the position dialogs; until then each dialog is left as with Esc
// and changes nothing: a serial-numbered line keeps an empty serial number (the article entry then drops
// it), and Del reduces nothing. One thread (the user-interface thread).
#pragma once

namespace reg {

void POSMENGE();
void POSSERIAL();
void POSARTIKEL();
void POSMEMO();
void POSPREIS();
void POSRABATT();
void AUFRABATT();
// True when the receipt was reduced to its marked lines. Seam: false.
bool POSMARKER();

}  // namespace reg
