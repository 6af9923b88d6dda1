/*
 * Gives F8's checkout and reprint calls bodies that change nothing yet.
 */
#include "register/booking/checkout.h"

namespace reg {

void checkout_sale() {}
void reprint_booked() {}

}  // namespace reg
