#include "register/pricing/totals.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/console/console.h"
#include "platform/xbase/number.h"
#include "shared/screen.h"

namespace reg {
namespace {

using xbase::round_cents;
using xbase::round_muldiv;
using xbase::safe_div;

double rate(int64_t vat_group) {
  if (vat_group == 1) return ctx().reg.NMWST1;
  if (vat_group == 2) return ctx().reg.NMWST2;
  return 0;
}

double sum_at(const std::vector<double>& a, size_t i) { return i < a.size() ? a[i] : 0.0; }

}  // namespace

double POSBRUTTO(double net, int64_t vat_group) {
  double r = vat_group == 1 || vat_group == 2 ? round_muldiv(net, 100 + rate(vat_group), 100, 2) : round_cents(net);
  const std::string text = xbase::num_to_text(r, 10, 2);
  const char last = text.back();
  if (last < '0' || last > '9') return r;  // does not fit in 10 characters: no adjustment
  const int d = last - '0';
  double adjust = 0;
  switch (ctx().settings.NRUNDEN) {
    case 9:
      if (d == 9) adjust = -1;
      break;
    case 1:
      if (d >= 1 && d <= 5) adjust = 5 - d;
      if (d >= 6) adjust = 9 - d;
      break;
    case 2:
      if (d >= 1 && d <= 5) adjust = 5 - d;
      if (d >= 6) adjust = 10 - d;
      break;
    default:
      break;
  }
  return adjust == 0 ? r : round_cents(r + adjust / 100);
}

double POSNETTO(double gross, int64_t vat_group) {
  if (vat_group != 1 && vat_group != 2) return round_cents(gross);
  return round_muldiv(gross, 100, 100 + rate(vat_group), 2);
}

double POSMWST(double net, int64_t vat_group) {
  if (vat_group != 1 && vat_group != 2) return 0;
  return round_muldiv(net, rate(vat_group), 100, 2);
}

double stored_quantity(double quantity, int decimals) {
  const double stored = xbase::round_to(quantity, decimals);
  if (stored != 0 || quantity == 0) return stored;
  const double unit = xbase::round_to(std::pow(10.0, -decimals), decimals);
  return quantity < 0 ? -unit : unit;
}

std::vector<double> share_vat(const std::vector<double>& totals, int64_t vat_group, double vat) {
  std::vector<double> out(totals.size(), 0.0);
  if ((vat_group != 1 && vat_group != 2) || totals.empty()) return out;
  // In cents: each line starts from its own VAT (gross minus POSNETTO); what the receipt booked beyond
  // their sum goes a cent at a time to the lines whose own VAT was rounded furthest the other way (largest
  // remainder), a line taking a cent only while its VAT keeps its gross's sign and stays within its gross.
  const size_t n = totals.size();
  std::vector<int64_t> gross(n), share(n);
  std::vector<double> exact(n);
  int64_t rest = std::llround(vat * 100);
  for (size_t i = 0; i < n; ++i) {
    gross[i] = std::llround(totals[i] * 100);
    share[i] = std::llround((totals[i] - POSNETTO(totals[i], vat_group)) * 100);
    exact[i] = static_cast<double>(gross[i]) * rate(vat_group) / (100 + rate(vat_group));
    rest -= share[i];
  }
  auto room = [&](size_t i, int64_t step) {
    const int64_t v = share[i] + step;
    return gross[i] >= 0 ? v >= 0 && v <= gross[i] : v <= 0 && v >= gross[i];
  };
  std::vector<size_t> order(n);
  while (rest != 0) {
    const int64_t step = rest > 0 ? 1 : -1;
    order.clear();
    for (size_t i = 0; i < n; ++i) {
      if (room(i, step)) order.push_back(i);
    }
    if (order.empty()) break;
    // The furthest from its exact VAT in the direction of the step first; the larger line on a tie.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const double ra = (exact[a] - static_cast<double>(share[a])) * static_cast<double>(step);
      const double rb = (exact[b] - static_cast<double>(share[b])) * static_cast<double>(step);
      if (ra != rb) return ra > rb;
      return std::llabs(gross[a]) > std::llabs(gross[b]);
    });
    for (size_t k = 0; k < order.size() && rest != 0; ++k, rest -= step) share[order[k]] += step;
  }
  // A VAT no share within the lines' gross can carry (more than the goods) stays whole: on the largest line.
  size_t largest = 0;
  for (size_t i = 1; i < n; ++i) {
    if (std::llabs(gross[i]) > std::llabs(gross[largest])) largest = i;
  }
  share[largest] += rest;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(share[i]) / 100;
  return out;
}

double line_gross(const PosZeile& line) {
  const double gross = round_muldiv(line.unit_price, line.quantity, line.price_unit, 2);
  return line.quantity < 0 ? -gross : gross;
}

void line_discount(PosZeile& line) {
  const double gross = line_gross(line);
  if (line.discount_pct > 0) {
    // More than the whole line cannot be taken off: a typed 150 % would pay money out.
    line.discount_pct = std::min(line.discount_pct, 100.0);
    line.discount_amt = round_muldiv(gross, line.discount_pct, 100, 2);
    line.line_total = round_cents(gross - line.discount_amt);
  } else {
    line.line_total = gross;
    line.discount_pct = 0;
    line.discount_amt = 0;
  }
}

void SUMRABATT() {
  auto& r = ctx().receipt;
  if (r.NPOS >= 1 && r.NPOS <= static_cast<int64_t>(r.APOS.size())) line_discount(r.APOS[r.NPOS - 1]);
}

bool POSBETRAG(bool show) {
  auto& r = ctx().receipt;
  // Discounted (line totals, whole cents) and undiscounted (unrounded) sums per group: 0 none, 1, 2.
  double discounted[3] = {0, 0, 0}, undiscounted[3] = {0, 0, 0};
  double all_discounted = 0, all_undiscounted = 0;
  for (const PosZeile& line : r.APOS) {
    double sign = line.quantity > 0 ? 1 : -1;
    double d = line.line_total * sign;
    double u = safe_div(line.unit_price * line.quantity, line.price_unit);
    int g = line.vat_group == 1 || line.vat_group == 2 ? static_cast<int>(line.vat_group) : 0;
    discounted[g] += d;
    undiscounted[g] += u;
    all_discounted += d;
    all_undiscounted += u;
  }
  // Sums of whole cents are rounded before they are tested for zero, so that a sale and its return
  // cancel exactly.
  for (double& d : discounted) d = round_cents(d);
  all_discounted = round_cents(all_discounted);
  r.ASUM.assign(9, 0.0);
  for (int g : {1, 2}) {
    if (discounted[g] == 0) continue;
    r.ASUM[0] += POSNETTO(undiscounted[g], g);
    double net = POSNETTO(discounted[g], g);
    r.ASUM[2] += net;
    r.ASUM[g == 1 ? 3 : 4] = round_cents(discounted[g] - net);
    r.ASUM[g == 1 ? 6 : 7] = discounted[g];
  }
  if (discounted[0] != 0) {
    r.ASUM[0] += undiscounted[0];
    r.ASUM[2] += discounted[0];
    r.ASUM[8] = discounted[0];
  }
  r.ASUM[1] = all_undiscounted - all_discounted;
  r.ASUM[5] = round_cents(all_discounted - sum_at(r.AGUT, 1));
  if (show) {
    auto& s = console::con().screen();
    uint8_t c = console::parse_color(shared::FARBE1);
    struct Cell {
      double value;
      int row, col, width;
    } cells[] = {{r.ASUM[0], 16, 69, 10}, {r.ASUM[2], 17, 69, 10}, {r.ASUM[3], 18, 70, 9}, {r.ASUM[4], 19, 70, 9},
                 {sum_at(r.AGUT, 1), 20, 71, 8}, {r.ASUM[1], 21, 69, 10}, {r.ASUM[5], 23, 69, 10}};
    for (const Cell& cell : cells) s.write(cell.row, cell.col, xbase::num_to_text(cell.value, cell.width, 2), c);
  }
  return true;
}

}  // namespace reg
