/*
 * Hands the customer picker the sales screen's SAMMLER call for the chosen customer.
 */
#include "register/sales/picker_seams.h"

#include "register/sales/key_dispatch.h"

namespace reg {

// Each customer chosen in the picker is passed on to SAMMLER.
int64_t KSSUCH(int64_t any) { return KSSUCH(any, [](int64_t customer) { SAMMLER(customer); }); }

}  // namespace reg
