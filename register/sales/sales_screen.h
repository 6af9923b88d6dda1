// The sales screen and the main loop of the register, as far as they stand now: a new receipt, the screen
// layout, and a main loop whose key dispatcher knows only Esc ("Kasse beenden?").
// Seams: the position browser, the key dispatcher with the article entry, the totals and the customer
// display come with the sales screen; until then the loop shows the empty receipt and ends on Esc.
// One thread (the user-interface thread).
#pragma once

namespace reg {

// Starts a new receipt: VAT rates of today, the register defaults, one empty line, totals zero.
void POSNEW();
// Clears the screen and draws the layout from the receipt state (not the browser lines).
void SCRNEW();
// The main loop: waits for keys and hands them to POSKEY until it answers false.
void POSBROW();
// The key dispatcher: false ends the main loop. Seam: only Esc is handled, by the question
// "Kasse beenden?" ("Nein", "Ja"); "Ja" answers false.
bool POSKEY(int key);

}  // namespace reg
