#include "register/booking/lock_set.h"

#include <algorithm>
#include <vector>

#include "platform/dbf/workspace.h"
#include "shared/dbfopen.h"

namespace reg {

using xbase::Value;

namespace booking_internal {

// Locks the current record of `t` through RECLOCK (with the operator's wait and decision).
bool reclock(dbf::Table* t) {
  dbf::workspace().select(t->alias());
  return shared::RECLOCK();
}

// Distinct non-zero record numbers, ascending.
std::vector<uint32_t> ascending(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  v.erase(std::remove(v.begin(), v.end(), 0u), v.end());
  return v;
}

}  // namespace booking_internal

}  // namespace reg
