#include "register/sales/scanner.h"

namespace reg {

bool SCANEAN() { return true; }

}  // namespace reg
