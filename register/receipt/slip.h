// Slip documents on the printer's slip station: the invoice and the delivery note (EXTRECHNUNG), printed
// on single A5 sheets the cashier inserts by hand, with the printer's real-time status polled before the
// first sheet (ISONLINE, ISSLIP) and before every further sheet (WAITSLIP); and the address form
// (SLIPKUNDE, also Alt-F9 on the sales screen) that stores an address for a receipt in KT4000.
// The polls are bounded and the keyboard is read while they wait (Esc ends a slip poll). A port that
// cannot be opened prints nothing and tells nobody. One thread (the user-interface thread).
#pragma once

#include <array>
#include <string>

namespace reg {

// The address form for invoice and delivery note; its five values (name 1, name 2, street, postcode,
// city). Starts from the receipt's stored address, else the customer's; all fields cleared deletes the
// stored address, otherwise it is written (an existing row only under its record lock).
std::array<std::string, 5> SLIPKUNDE();

// The invoice (true, "Rechnung") or the delivery note (false, "Lieferschein") of the receipt on screen
// on the slip station; true when the port was opened and printing began.
bool EXTRECHNUNG(bool invoice);

// Printer status polls on an open port: the printer is online; a sheet is ready for the first page; the
// next sheet is ready. Each failure shows its alert.
bool ISONLINE(int port);
bool ISSLIP(int port);
bool WAITSLIP(int port);

}  // namespace reg
