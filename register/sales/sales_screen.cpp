#include "register/sales/sales_screen.h"

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/xbase/number.h"
#include "register/pricing/vat.h"
#include "register/startup/context.h"
#include "register/startup/identity.h"
#include "shared/screen.h"

namespace reg {
namespace {

using console::con;

std::string fit(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

std::string money(double v, int width) { return xbase::num_to_text(v, width, 2); }

double sum(size_t i) {
  const auto& a = ctx().receipt.ASUM;
  return i < a.size() ? a[i] : 0.0;
}

}  // namespace

void POSNEW() {
  auto& r = ctx().receipt;
  ST_DAT(xbase::Date::today());
  DBFDATA(false);
  r.APOS.assign(1, PosZeile{});
  r.ASUM.assign(9, 0.0);
  r.NPOS = 1;
  r.CPOS.clear();
  r.CPOSPER = std::string(30, ' ');
  r.AGUT = {0, 0, 0, 0};
}

void SCRNEW() {
  auto& s = con().screen();
  const auto& r = ctx().receipt;
  const auto& g = ctx().reg;
  uint8_t c1 = console::parse_color(shared::FARBE1);
  uint8_t c2 = console::parse_color(shared::FARBE2);
  s.set_color(c1);
  s.clear_all();
  s.frame(0, 0, 24, 79, console::kFrameSingle, c1);
  s.frame(0, 61, 24, 79, console::kFrameSingle, c1);
  auto hline = [&](int row, int from, int to) { s.fill(row, from, row, to, console::kLineH, c1); };
  auto put = [&](int row, int col, char ch) { s.write(row, col, std::string(1, ch), c1); };
  put(0, 15, console::kTeeDown);
  put(0, 61, console::kTeeDown);
  s.write(1, 1, "NUMMER", c1);
  s.write(1, 8, xbase::num_to_text(static_cast<double>(r.NPOSNUM), 7, 0), c2);
  put(1, 15, console::kLineV);
  s.write(1, 16, "KUNDE", c1);
  s.write(1, 22, xbase::num_to_text(static_cast<double>(r.NPOSKUN), 7, 0), c2);
  s.write(1, 30, fit(r.CPOSKUN, 29), c1);
  hline(2, 1, 60);
  put(2, 0, console::kTeeRight);
  put(2, 15, console::kTeeUp);
  put(2, 61, console::kTeeLeft);
  s.write(3, 1, "POS   MENGE ARTIKEL                         E-PREIS  G-PREIS", c1);
  for (int row : {4, 20}) {
    hline(row, 1, 60);
    put(row, 0, console::kTeeRight);
    put(row, 61, console::kTeeLeft);
  }
  s.write(21, 1, "ARTIKEL", c1);
  s.write(21, 9, std::string(20, ' '), c2);
  hline(22, 1, 60);
  put(22, 0, console::kTeeRight);
  put(22, 61, console::kCross);
  s.write(23, 1, "ZAHLART", c1);
  s.write(23, 9, fit(r.CPOSTYP, 20), c2);
  s.write(23, 35, "LAGER", c1);
  s.write(23, 41, fit(r.CPOSLAG, 20), c2);
  put(24, 61, console::kTeeUp);
  if (ctx().settings.CVKANZ == "J") {
    s.write(1, 62, r.CSAMMLER, c1);
    s.write(2, 62, "GUTSCHEIN" + money(r.AGUT[0], 8), c1);
    s.write(3, 62, "BESTAND" + money(g.NBESTAND, 10), c1);
    hline(4, 62, 78);
    put(4, 61, console::kCross);
    put(4, 79, console::kTeeLeft);
  }
  s.write(12, 62, r.CPARKEN, c1);
  for (int row : {13, 15}) {
    hline(row, 62, 78);
    put(row, 61, console::kTeeRight);
    put(row, 79, console::kTeeLeft);
  }
  s.write(14, 62, "BETRAG        EUR", c1);
  s.write(16, 62, "SUMME", c1);
  s.write(16, 69, money(sum(0), 10), c1);
  s.write(17, 62, "NETTO", c1);
  s.write(17, 69, money(sum(2), 10), c1);
  s.write(18, 62, "MWST" + xbase::num_to_text(g.NMWST1, 3, 0) + "%", c1);
  s.write(18, 70, money(sum(3), 9), c1);
  s.write(19, 62, "MWST" + xbase::num_to_text(g.NMWST2, 3, 0) + "%", c1);
  s.write(19, 70, money(sum(4), 9), c1);
  s.write(20, 62, "GUTSCHEIN", c1);
  s.write(20, 71, money(r.AGUT[1], 8), c1);
  s.write(21, 62, "RABATT", c1);
  s.write(21, 69, money(sum(1), 10), c1);
  hline(22, 62, 78);
  put(22, 79, console::kTeeLeft);
  s.write(23, 62, "BRUTTO", c1);
  s.write(23, 69, money(sum(5), 10), c1);
  con().present();
}

bool POSKEY(int key) {
  if (key != console::kEsc) return true;
  return console::alert("Kasse beenden?", {"Nein", "Ja"}) != 2;
}

void POSBROW() {
  for (;;) {
    int key = shared::WARTE(0);
    if (!POSKEY(key)) return;
  }
}

}  // namespace reg
