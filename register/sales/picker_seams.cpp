#include "register/sales/picker_seams.h"

namespace reg {

std::optional<ArtTreffer> LASUCH() { return std::nullopt; }
int64_t KSSUCH(int64_t any) { return any; }
void ZASUCH() {}
void LUSUCH() {}

}  // namespace reg
