/*
 * Fixed answers: the drawer call returns false, and the address form returns five empty texts.
 */
#include "register/receipt/printer.h"

namespace reg {

bool EXTKASSE() { return false; }
std::array<std::string, 5> SLIPKUNDE() { return {}; }

}  // namespace reg
