// The cash-drawer menu (F12 on an empty receipt).
// Seam: the menu and the cash movements come with the cash book; until then the call returns at once.
// One thread (the user-interface thread).
#pragma once

namespace reg {

// The cash-drawer menu; always false. Seam: shows nothing yet.
bool BESTAND();

}  // namespace reg
