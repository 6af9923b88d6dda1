#include "register/documents/seams.h"

#include "platform/dbf/workspace.h"
#include "platform/xbase/number.h"
#include "register/pricing/totals.h"
#include "register/receipt/receipt.h"
#include "register/state/context.h"
#include "register/voucher/voucher.h"
#include "shared/dbfopen.h"

namespace documents {

namespace {

Seams defaults() {
  Seams s;
  s.BONKUNDE = []() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> address = reg::BONKUNDE();
    if (address.empty()) return std::nullopt;
    return address;
  };
  s.GUT2BON = [](int64_t receipt) { return reg::GUT2BON(receipt); };
  s.POSNETTO = [](double gross, int64_t group) { return reg::POSNETTO(gross, group); };
  return s;
}

// The seams reset_seams() puts back: the defaults, and what the program run connected once it called
// keep_seams().
Seams& kept() {
  static Seams s = defaults();
  return s;
}

}  // namespace

Seams& seams() {
  static Seams s = kept();
  return s;
}

void keep_seams() { kept() = seams(); }

void reset_seams() { seams() = kept(); }

}  // namespace documents
