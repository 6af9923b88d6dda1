#include "register/backoffice/sync.h"

namespace reg {

bool UPDATE() { return false; }
bool WEBTEST() { return false; }
bool GETDATA(int) { return false; }

}  // namespace reg
