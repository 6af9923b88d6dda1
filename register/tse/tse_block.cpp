#include "register/tse/tse_block.h"

namespace reg {

void TSEOUT(int64_t, int) {}

}  // namespace reg
