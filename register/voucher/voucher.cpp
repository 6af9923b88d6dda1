#include "register/voucher/voucher.h"

namespace reg {

double GUTREAD(xbase::Date, xbase::Date) { return 0; }
bool GUTDELE(int64_t) { return true; }
int64_t GUTSCAN(int64_t) { return 0; }
bool GUTWERT(int64_t) { return false; }
int64_t GUTSAVE(int64_t, double) { return 0; }

}  // namespace reg
