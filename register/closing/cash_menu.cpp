#include "register/closing/cash_menu.h"

namespace reg {

bool BESTAND() { return false; }

}  // namespace reg
