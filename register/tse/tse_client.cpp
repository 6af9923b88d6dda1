#include "register/tse/tse_client.h"

namespace reg {

bool ORLIMO() { return false; }

bool ISTSE() { return false; }

}  // namespace reg
