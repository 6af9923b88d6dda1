// The sales screen and the main loop of the register: a new receipt (POSNEW), the screen layout with the
// display greeting (SCRNEW), the refresh after a change (POSAKT) and the main loop (POSBROW) with the
// position browser OPOS over APOS, rows 5 to 19. The browser draws one line at a time and stops as soon
// as a key is pressed; that key is handled next, never lost. Keys go to POSKEY (key_dispatch.h).
// One thread (the user-interface thread).
#pragma once

#include <string>
#include <utility>

#include "platform/console/browser.h"

namespace reg {

// Writes the receipt number NPOSNUM into the head of the sales screen (after a cash movement has taken a
// number from the counter).
void show_receipt_number();

// Starts a new receipt: VAT rates of today, the register defaults, one empty line, totals zero, the
// voucher balance, the receipt's provisional voucher redemptions removed, the collector line.
void POSNEW();
// Clears the screen, draws the layout from the receipt state (not the browser lines), shows the totals
// and greets on the customer display.
void SCRNEW();
// Shows CPOS in the entry field, puts the cursor bar on the last line, redraws the browser and the
// totals; true.
bool POSAKT();
// The main loop: builds the browser and hands every key to POSKEY until it answers false.
void POSBROW();

// The browser's callbacks: first line, last line, skip by up to n lines (the number moved), and the
// (normal, cursor) colour pair of the line NPOS as indexes into the browser's colour list.
int64_t BPOS1();
int64_t BENDE();
int BSKIP(int n);
std::pair<int, int> POSCOLOR();

// The 60 characters of browser line i (1-based) of APOS.
std::string pos_line_text(size_t i);
// The position browser, made by the main loop or the first refresh; null after the main loop ended.
console::Browser* OPOS();
// Asks the main loop to sound the end tone once the browser is drawn (a movement hit an end).
void request_end_tone();
// The short tone of the sales screen: 125 Hz for one clock tick.
void short_tone();

}  // namespace reg
