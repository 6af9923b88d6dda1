// The master-data pickers that the sales screen opens: articles (Enter on an empty code), customers (F9),
// payment types (F10) and stock locations (Shift-F2). The pickers live with the master-data lookups; the
// customer picker is given the sales screen's collector line here. One thread (the user-interface thread).
#pragma once

#include <cstdint>

#include "register/lookup/pickers.h"

namespace reg {

// The customer picker; on a choice it sets NPOSKUN and CPOSKUN (possibly CPOSTYP) and calls SAMMLER.
// Returns its argument.
int64_t KSSUCH(int64_t any);

}  // namespace reg
