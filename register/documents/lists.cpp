#include "register/documents/lists.h"

namespace reg {

void ARC2DBF() {}

}  // namespace reg
