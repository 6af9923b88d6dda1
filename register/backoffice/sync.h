// The exchange with the back-office server, as far as the start-up and the shutdown call it.
// Seams: the program update, the synchronisation run and the table download come with the back-office
// link; until then they do nothing and report that nothing was done. One thread.
#pragma once

#include <functional>
#include <string>

namespace reg {

// The daily program update check. Seam: no update is offered; false (the start goes on).
bool UPDATE();
// The full synchronisation run with the server. Seam: nothing is exchanged; false.
bool WEBTEST();
// The table download; flag 0 = all tables, 1 = master tables only. Seam: nothing is downloaded; false.
bool GETDATA(int flag);

// Sends one exchange request (its full address) to the back-office server; true only when the server
// accepted it. Seam: nothing is sent; false, so whatever waits for upload keeps waiting.
bool DATSEND(const std::string& address);
// Test hook: the sender DATSEND uses instead of the seam (an empty function: the seam again).
void set_datsend_sender(std::function<bool(const std::string& address)> sender);

}  // namespace reg
