#include "register/receipt/slip.h"

namespace reg {

std::array<std::string, 5> SLIPKUNDE() { return {}; }

}  // namespace reg
