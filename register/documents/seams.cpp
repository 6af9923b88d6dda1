#include "register/documents/seams.h"

#include "platform/dbf/workspace.h"
#include "platform/xbase/number.h"
#include "register/backoffice/sync.h"
#include "register/pricing/totals.h"
#include "register/receipt/receipt.h"
#include "register/startup/context.h"
#include "shared/dbfopen.h"

namespace documents {

namespace {

double default_gut2bon(int64_t receipt) {
  const int before = dbf::workspace().selected();
  shared::DBFSTATUS st = shared::DBFOPEN("GP1000");
  double sum = 0;
  if (!st.empty()) {
    dbf::workspace().select(st.area);
    dbf::Table* t = dbf::workspace().current();
    if (shared::DBFINDEX({"GP1001", "GP1002"}).ok() && t->set_order(2).ok()) {
      t->seek(xbase::Value(receipt), dbf::SeekMode::kExact);
      while (t->found() && !t->eof() && t->get("GP05").as_number() == static_cast<double>(receipt)) {
        sum += t->get("GP07").as_number();
        t->skip(1);
      }
    }
    shared::DBFCLOSE(st);
  }
  dbf::workspace().select(before);
  return sum;
}

Seams defaults() {
  Seams s;
  s.BONKUNDE = []() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> address = reg::BONKUNDE();
    if (address.empty()) return std::nullopt;
    return address;
  };
  s.GDIDATA = [] { return reg::GDIDATA(); };
  s.GUT2BON = default_gut2bon;
  s.POSNETTO = [](double gross, int64_t group) { return reg::POSNETTO(gross, group); };
  return s;
}

}  // namespace

Seams& seams() {
  static Seams s = defaults();
  return s;
}

void reset_seams() { seams() = defaults(); }

}  // namespace documents
