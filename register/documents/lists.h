// List exports as the sales screen calls them (Alt-F4 on a receipt with nothing to pay: the list of the
// stored orders).
// Seam: the list table and the list PDF come with the list exports; until then the call returns at once.
// One thread (the user-interface thread).
#pragma once

namespace reg {

// The list of the stored orders. Seam: makes no list yet.
void ARC2DBF();

}  // namespace reg
