// How the program run connects the register's parts. The parts stand in layers, each calling only the
// parts below it (register/README.md). Where a lower part must set off something of a part above it (the
// booking asks the sales screen for the seller, the cash menu starts the synchronisation run, the
// documents hand their job files to the back-office link, the back-office link uploads the sales
// screen's stored orders), the lower part declares one seams struct in its own header, and
// wire_register() fills it with the higher part's functions. MAIN calls it first; the register's tests
// are connected the same way before their first test (register/testing). One thread.
#pragma once

namespace reg {

// Fills every part's seams that reach up with the functions of the parts above it.
void wire_register();

}  // namespace reg
