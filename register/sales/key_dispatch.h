// The key dispatcher of the sales screen (POSKEY) with the article entry on Enter, the typed code CPOS,
// parking and fetching, the re-pricing after a change of customer, and the small receipt operations:
// the collector line (SAMMLER) and whether a receipt is booked, and as what (AUFFIND, AUFMELD, AUFTYPE).
// Editing keys are refused on a booked receipt (AUFMELD shows why). Calls into dialogs, pickers, checkout,
// stored orders, vouchers, the printer and the cash menu go through their subsystems' headers.
// Tables go through DBFOPEN/DBFCLOSE; the work area selected before is selected again.
// One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <optional>

#include "register/lookup/article.h"

namespace reg {

// Handles one key of the sales screen; false only when the operator confirmed the end ("Kasse beenden?",
// "Ja").
bool POSKEY(int key);

// The collector line CSAMMLER for a customer: "KUNDE  " and the customer's open delivery-note total when
// it is above 0, else "SAMMLER" and the total of all open delivery notes. True.
bool SAMMLER(int64_t customer);
// True when a receipt header with the number exists (false also when KT2000 cannot be opened).
bool AUFFIND(int64_t receipt);
// AUFFIND; when true, the alert "Auftrag <number> ist verarbeitet!".
bool AUFMELD(int64_t receipt);
// False when the header exists with a state above 2 (a delivery note); true otherwise.
bool AUFTYPE(int64_t receipt);
// Gives the booked receipt's header the customer NPOSKUN and deletes its address row; true when the
// header was changed. Nothing in the register calls it.
bool KSSAVE(int64_t receipt);

// The article entry of Enter (also reached by a scanned code's carriage return).
void article_entry();
// Adds an article hit to the receipt (merged or as a line), asks for a missing serial number, prices the
// line and shows it on the customer display.
void add_article(const ArtTreffer& hit);
// Every line priced anew for the current customer.
void reprice_receipt();
// The smallest whole multiple of `unit` that is not below `quantity`, counted up from 0.
double pack_quantity(double quantity, double unit);

}  // namespace reg
