/*
 * Stored-order calls that do nothing; each reports nothing loaded or copied.
 */
#include "register/booking/orders.h"

namespace reg {

void BON2ARC() {}
bool POSAUFTRAG() { return false; }
bool POSCOPY(bool) { return false; }

}  // namespace reg
