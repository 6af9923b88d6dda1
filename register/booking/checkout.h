// Checkout and the reprint of a booked receipt: F8 on the sales screen. The dispatcher hands F8 here and
// goes on with the main loop whatever happens.
// Seam: the document choice, cash tendered, booking, signing and printing come with the checkout; until
// then both calls leave the receipt on the screen as it is. One thread (the user-interface thread).
#pragma once

namespace reg {

// F8 on an unbooked receipt with articles: finishes the sale. Seam: does nothing yet.
void checkout_sale();
// F8 on a receipt that is already booked (reloaded): offers the reprint. Seam: does nothing yet.
void reprint_booked();

}  // namespace reg
