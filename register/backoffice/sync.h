// The exchange with the back-office server, as far as the start-up and the shutdown call it.
// Seams: the program update, the synchronisation run and the table download come with the back-office
// link; until then they do nothing and report that nothing was done. One thread.
#pragma once

namespace reg {

// The daily program update check. Seam: no update is offered; false (the start goes on).
bool UPDATE();
// The full synchronisation run with the server. Seam: nothing is exchanged; false.
bool WEBTEST();
// The table download; flag 0 = all tables, 1 = master tables only. Seam: nothing is downloaded; false.
bool GETDATA(int flag);

}  // namespace reg
