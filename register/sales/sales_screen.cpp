/*
 * Runs the sales screen of the register. POSNEW resets the receipt held in ctx(), and SCRNEW draws
 * the fixed frame and labels. POSBROW runs the key loop around a browser that is made when first
 * needed. The browser's callbacks (BPOS1, BENDE, BSKIP, POSCOLOR, pos_line_text) all move or read
 * the one shared cursor NPOS over APOS. g_browser holds the browser; POSBROW replaces it at its
 * start and releases it at its end. g_end_tone is set by request_end_tone and used by the loop
 * once drawing has finished.
 */
#include "register/sales/sales_screen.h"

#include <cmath>
#include <memory>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "register/pricing/totals.h"
#include "register/pricing/vat.h"
#include "register/sales/key_dispatch.h"
#include "register/sales/scanner.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/voucher/voucher.h"
#include "shared/screen.h"

namespace reg {
namespace {

using console::con;

std::unique_ptr<console::Browser> g_browser;
// Set from outside through request_end_tone; the loop clears it after sounding at most one tone.
bool g_end_tone = false;

// Pads with spaces or cuts to exactly n characters, so columns stay aligned: fit("AB", 4) gives
// "AB  ".
std::string fit(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

std::string money(double v, int width) { return xbase::num_to_text(v, width, 2); }

// Whole quantities as whole numbers; others with as many decimals as they carry (at most three).
std::string quantity_text(double q, int width) {
  // Rounding to three decimals first keeps tiny float noise from counting as extra decimals.
  double r = std::round(q * 1000) / 1000;
  if (r == std::floor(r)) return xbase::num_to_text(r, width, 0);
  // Both 10r and 100r whole gives 1 decimal, only 100r whole gives 2, otherwise 3: 0.5 gives 1,
  // 0.25 gives 2, 0.125 gives 3.
  int decimals = std::round(r * 100) == r * 100 ? (std::round(r * 10) == r * 10 ? 1 : 2) : 3;
  return xbase::num_to_text(r, width, decimals);
}

}  // namespace

void short_tone() { console::tone(125, console::kTick); }

void request_end_tone() { g_end_tone = true; }

console::Browser* OPOS() { return g_browser.get(); }

namespace {

// The position browser over rows 5 to 19, columns 1 to 60, made when first needed.
console::Browser& browser() {
  if (!g_browser) {
    console::BrowserSource src;
    src.go_top = [] { BPOS1(); };
    src.go_bottom = [] { BENDE(); };
    src.skip = [](int n) { return BSKIP(n); };
    // The browser always asks for the line at the current NPOS, which the skip callbacks have just
    // moved.
    src.line = [] { return pos_line_text(static_cast<size_t>(ctx().receipt.NPOS)); };
    src.colors = [] { return POSCOLOR(); };
    // The pairs from POSCOLOR pick entries from this four-entry colour list.
    g_browser = std::make_unique<console::Browser>(5, 1, 19, 60, std::move(src),
                                                   shared::FARBE1 + "," + shared::FARBE2 + ",R+/B,R+/W");
  }
  return *g_browser;
}

}  // namespace

void POSNEW() {
  auto& r = ctx().receipt;
  ST_DAT(xbase::Date::today());
  DBFDATA(false);
  // Always one blank line, so NPOS 1 is valid and the browser never sees an empty list.
  r.APOS = std::vector<PosZeile>(1, PosZeile{});
  r.ASUM = std::vector<double>(9, 0.0);
  r.NPOS = 1;
  r.CPOS.clear();
  r.CPOSPER = std::string(30, ' ');
  // The voucher balance goes first, and SCRNEW shows AGUT[0] as the voucher amount.
  r.AGUT = {GUTREAD(xbase::Date(), xbase::Date::today()), 0, 0, 0};
  GUTDELE(r.NPOSNUM);
  SAMMLER(r.NPOSKUN);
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
  show_receipt_number();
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
  // The upper right panel (collector, voucher, stock) and its crossing at row 4 are drawn only
  // when CVKANZ is "J".
  if (ctx().settings.CVKANZ == "J") {
    s.write(1, 62, r.CSAMMLER, c1);
    s.write(2, 62, "GUTSCHEIN" + money(r.AGUT.size() > 0 ? r.AGUT[0] : 0, 8), c1);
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
  s.write(17, 62, "NETTO", c1);
  s.write(18, 62, "MWST" + xbase::num_to_text(g.NMWST1, 3, 0) + "%", c1);
  s.write(19, 62, "MWST" + xbase::num_to_text(g.NMWST2, 3, 0) + "%", c1);
  s.write(20, 62, "GUTSCHEIN", c1);
  s.write(21, 62, "RABATT", c1);
  hline(22, 62, 78);
  put(22, 79, console::kTeeLeft);
  s.write(23, 62, "BRUTTO", c1);
  POSBETRAG(true);
  EXTSCR("GUTEN TAG   " + xbase::date_to_dmy(xbase::Date::today()), "");
}

std::string pos_line_text(size_t i) {
  const auto& a = ctx().receipt.APOS;
  // Indexes outside 1 to size give a blank 60-character row, so reads past either end are
  // harmless.
  if (i < 1 || i > a.size()) return std::string(60, ' ');
  const PosZeile& p = a[i - 1];
  // Unit price divided by price unit: 12.00 per 10 gives 1.20 each. A zero price unit shows 0
  // instead of dividing by zero.
  double each = p.price_unit != 0 ? p.unit_price / p.price_unit : 0;
  // For a negative quantity, the stored total is shown with its sign flipped.
  double total = p.quantity < 0 ? -p.line_total : p.line_total;
  // The widths 3+8+1+30+1+8+9 add up to the 60 columns of the browser.
  std::string line = xbase::num_to_text(static_cast<double>(i), 3, 0) + quantity_text(p.quantity, 8) + " " +
                     fit(p.text, 30) + (p.discount_pct != 0 ? "*" : " ") + money(each, 8) + money(total, 9);
  return line;
}

int64_t BPOS1() {
  ctx().receipt.NPOS = 1;
  return 1;
}

int64_t BENDE() {
  auto& r = ctx().receipt;
  r.NPOS = static_cast<int64_t>(r.APOS.size());
  return r.NPOS;
}

int BSKIP(int n) {
  auto& r = ctx().receipt;
  const int64_t last = static_cast<int64_t>(r.APOS.size());
  int moved = 0;
  // Going forward moves only when not already on the last line, and counts only real moves. With 4
  // lines, NPOS 3 and n 5, NPOS ends at 4 and the result is 1.
  if (n > 0 && r.NPOS != last) {
    while (moved < n) {
      if (++r.NPOS > last) {
        r.NPOS = last;
        break;
      }
      ++moved;
    }
  } else if (n < 0) {
    while (moved > n) {
      if (--r.NPOS < 1) {
        r.NPOS = 1;
        break;
      }
      --moved;
    }
  }
  return moved;
}

std::pair<int, int> POSCOLOR() {
  const auto& r = ctx().receipt;
  // A line with keep 1 gets the second colour pair; an NPOS out of range falls back to the normal
  // pair.
  if (r.NPOS >= 1 && r.NPOS <= static_cast<int64_t>(r.APOS.size()) && r.APOS[r.NPOS - 1].keep == 1) {
    return {3, 4};
  }
  return {1, 2};
}

void show_receipt_number() {
  con().screen().write(1, 8, xbase::num_to_text(static_cast<double>(ctx().receipt.NPOSNUM), 7, 0),
                       console::parse_color(shared::FARBE2));
}

bool POSAKT() {
  auto& r = ctx().receipt;
  con().screen().write(21, 9, fit(r.CPOS, 20), console::parse_color(shared::FARBE2));
  // The cursor goes to the last line before the browser is moved there, so a newly added line
  // comes into view.
  r.NPOS = static_cast<int64_t>(r.APOS.size());
  browser().go_bottom();
  browser().stabilize();
  return POSBETRAG(true);
}

void POSBROW() {
  // A fresh browser each time, so one made earlier by POSAKT is replaced.
  g_browser.reset();
  browser();
  g_end_tone = false;
  g_browser->go_top();
  g_browser->stabilize();
  bool go_on = true;
  while (go_on) {
    int key = 0;
    // Draw in pieces; a key that comes meanwhile is handled at once.
    while (!g_browser->stable()) {
      if (con().key_ready()) {
        key = console::map_mouse(con().inkey());
        break;
      }
      g_browser->stabilize_step();
    }
    // Only when drawing finished with no key pressed: the tone, then a redraw of the cursor row,
    // then a wait for the next key.
    if (key == 0) {
      if (g_end_tone) short_tone();
      g_end_tone = false;
      g_browser->refresh_current();
      g_browser->stabilize();
      key = shared::WARTE(0);
    }
    // POSKEY returning false ends the loop; the browser is then released and OPOS returns null.
    go_on = POSKEY(key);
  }
  g_browser.reset();
}

}  // namespace reg
