#include "register/documents/seams.h"

#include "platform/dbf/workspace.h"
#include "platform/xbase/number.h"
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

double default_posnetto(double gross, int64_t group) {
  const auto& r = reg::ctx().reg;
  if (group == 1) return xbase::round_cents(gross * 100 / (100 + r.NMWST1));
  if (group == 2) return xbase::round_cents(gross * 100 / (100 + r.NMWST2));
  return xbase::round_cents(gross);
}

Seams defaults() {
  Seams s;
  s.BONKUNDE = [] { return std::optional<std::vector<std::string>>(); };
  s.GDIDATA = [] { return false; };
  s.GUT2BON = default_gut2bon;
  s.POSNETTO = default_posnetto;
  return s;
}

}  // namespace

Seams& seams() {
  static Seams s = defaults();
  return s;
}

void reset_seams() { seams() = defaults(); }

}  // namespace documents
