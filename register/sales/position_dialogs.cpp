#include "register/sales/position_dialogs.h"

namespace reg {

void POSMENGE() {}
void POSSERIAL() {}
void POSARTIKEL() {}
void POSMEMO() {}
void POSPREIS() {}
void POSRABATT() {}
void AUFRABATT() {}
bool POSMARKER() { return false; }

}  // namespace reg
