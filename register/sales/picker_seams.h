// The master-data pickers that the sales screen opens: articles (Enter on an empty code), customers (F9),
// payment types (F10) and stock locations (Shift-F2).
// Seam: the picker windows over the master tables come with the pickers; until then each picker is left
// as with Esc: no article is chosen and the receipt's customer, payment type and stock location stay.
// One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <optional>

#include "register/lookup/article.h"

namespace reg {

// The article picker; the hit of the chosen article, nullopt when none was chosen. Seam: nullopt.
std::optional<ArtTreffer> LASUCH();
// The customer picker; on a choice it sets NPOSKUN and CPOSKUN (possibly CPOSTYP) and calls SAMMLER.
// Returns its argument. Seam: chooses nothing.
int64_t KSSUCH(int64_t any);
// The payment-type picker; on a choice it sets CPOSTYP. Seam: chooses nothing.
void ZASUCH();
// The stock-location picker; on a choice it sets CPOSLAG. Seam: chooses nothing.
void LUSUCH();

}  // namespace reg
