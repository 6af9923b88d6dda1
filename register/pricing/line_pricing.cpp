#include "register/pricing/line_pricing.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dbf/workspace.h"
#include "platform/xbase/number.h"
#include "register/pricing/totals.h"
#include "register/state/context.h"
#include "register/state/text.h"
#include "shared/dbfopen.h"
#include "shared/errorsys.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace reg {
namespace {

using xbase::Value;

const char* const kMarginAlert = " Achtung EK-Preis gr\x94\xe1" "er VK-Preis !!! ";

// One table opened through DBFOPEN with its index list and active order. A table whose index files
// cannot all be attached counts as not opened.
struct OpenTable {
  shared::DBFSTATUS state;
  dbf::Table* t = nullptr;

  bool open(std::string_view name, std::initializer_list<std::string_view> indexes, int active) {
    state = shared::DBFOPEN(name);
    if (state.empty()) return false;
    dbf::Status s = shared::DBFINDEX(indexes);
    if (s.ok()) s = dbf::workspace().current()->set_order(active);
    if (!s.ok()) {
      shared::ERRBUCH("INDEX " + std::string(name) + " " + s.message());
      return false;
    }
    t = dbf::workspace().table(state.area);
    return t != nullptr;
  }
  void close() {
    shared::DBFCLOSE(state);
    t = nullptr;
  }
};

// Restores the work area selected on entry.
struct KeepSelection {
  int area = dbf::workspace().selected();
  ~KeepSelection() { dbf::workspace().select(area); }
};

bool seek_number(dbf::Table* t, int64_t n) { return t->seek(Value(n), dbf::SeekMode::kExact).ok() && t->found(); }
bool seek_key(dbf::Table* t, const std::string& key) { return t->seek(Value(key)).ok() && t->found(); }

// A number right-aligned in `width` characters, as the index keys hold it.
std::string str(int64_t n, int width) { return xbase::num_to_text(static_cast<double>(n), width, 0); }

double purchase_price(const dbf::Table* la) {
  switch (la->get("LA25").as_integer()) {
    case 1: return la->get("LA22").as_number();
    case 2: return la->get("LA23").as_number();
    default: return la->get("LA24").as_number();
  }
}

// A customer price row counts on `today` when both ends of its validity (empty = open) include it.
bool valid_on(const dbf::Table* kp, xbase::Date today) {
  xbase::Date from = kp->get("KP11").as_date(), to = kp->get("KP12").as_date();
  return (from.empty() || today >= from) && (to.empty() || today <= to);
}

int group_number(const std::string& text) { return static_cast<int>(xbase::text_to_num(text.substr(0, 3))); }

// The customer price step: customer prices of the chain members in order.
void customer_price(dbf::Table* kp, const std::vector<int64_t>& chain, int64_t article, xbase::Date today,
                    double& ek, double& vk1) {
  for (int64_t member : chain) {
    if (!seek_key(kp, str(member, 7) + str(article, 10)) || !valid_on(kp, today)) continue;
    double kp10 = kp->get("KP10").as_number(), kp07 = kp->get("KP07").as_number();
    if (kp10 != 0) ek = kp10;
    if (kp07 != 0) {
      vk1 = kp07;
      return;
    }
  }
}

// The group step: the first chain member with an applying surcharge or discount row decides.
double group_price(dbf::Table* kw, const std::vector<int64_t>& chain, int article_group, double ek, double vk) {
  constexpr double kNone = 1000;
  for (int64_t member : chain) {
    if (!seek_number(kw, member)) continue;
    double percent = kNone;
    for (; !kw->eof() && kw->get("KW04").as_integer() == member; kw->skip(1)) {
      int g = group_number(kw->get("KW05").as_text());
      if (g == 0) {
        percent = kw->get("KW06").as_number();
      } else if (g == article_group) {
        percent = kw->get("KW06").as_number();
        break;
      }
    }
    if (percent == kNone) continue;
    if (percent > 0) return ek + ek * percent / 100;
    if (percent < 0) return vk + vk * percent / 100;
    return vk;
  }
  return 0;
}

// The quantity step: the first customer key that has a row, its tiers from the sixth to the first.
double quantity_price(dbf::Table* sp, const std::vector<int64_t>& keys, int64_t article, double quantity, double vk) {
  static const char* const kTiers[6][2] = {{"SP15", "SP16"}, {"SP13", "SP14"}, {"SP11", "SP12"},
                                           {"SP09", "SP10"}, {"SP07", "SP08"}, {"SP05", "SP06"}};
  for (int64_t key : keys) {
    if (!seek_key(sp, str(key, 7) + str(article, 7))) continue;
    for (const auto& tier : kTiers) {
      double threshold = sp->get(tier[0]).as_number(), price = sp->get(tier[1]).as_number();
      if (threshold > 0 && quantity >= threshold && price < vk) return price;
    }
    return 0;
  }
  return 0;
}

// A line that cannot be priced from the tables keeps its previous unit price (carried in the line-total
// slot) and is completed by the discount step, so it never shows unit price 0 with an old total.
void fallback_only(PosZeile& line) {
  if (line.unit_price != 0 || line.line_total <= 0) return;
  line.unit_price = line.line_total;
  line_discount(line);
}

}  // namespace

int64_t KSKPID(int64_t customer) {
  KASSE_OP("KSKPID");
  KeepSelection keep;
  OpenTable gr;
  int64_t parent = customer;
  if (gr.open("GR1000", {"GR1001"}, 1) && seek_number(gr.t, customer)) parent = gr.t->get("GR05").as_integer();
  gr.close();
  return parent;
}

namespace {
// Runs `read` on the customer's KS1000 row; false when the table cannot be opened or the row is missing.
template <typename F>
bool with_customer(int64_t customer, F read) {
  KeepSelection keep;
  OpenTable ks;
  bool found = ks.open("KS1000", {"KS1005", "KS1002", "KS1004", "KS1007"}, 1) && seek_number(ks.t, customer);
  if (found) read(ks.t);
  ks.close();
  return found;
}
}  // namespace

double KUNRABATT(int64_t customer) {
  KASSE_OP("KUNRABATT");
  double percent = 0;
  with_customer(customer, [&](dbf::Table* ks) { percent = ks->get("KS28").as_number(); });
  return percent;
}

bool IFKSKST(int64_t customer) {
  KASSE_OP("IFKSKST");
  if (customer >= 9000000) return false;
  bool cost_centre = false;
  with_customer(customer, [&](dbf::Table* ks) { cost_centre = !trim(ks->get("KS05").as_text()).empty(); });
  return cost_centre;
}

bool BONPREIS(int64_t line_number) {
  KASSE_OP("BONPREIS");
  KeepSelection keep;
  auto& r = ctx().receipt;
  const auto& s = ctx().settings;
  const int64_t customer = r.NPOSKUN;
  const xbase::Date today = xbase::Date::today();

  // The customer chain and the quantity-price keys, once per run.
  const int64_t parent = KSKPID(customer);
  const int64_t grand = parent != customer ? KSKPID(parent) : parent;
  std::vector<int64_t> chain = {-1, customer};
  if (parent != customer) {
    chain.push_back(parent);
    if (grand != parent) chain.push_back(grand);
  }
  const int64_t q = grand;  // the parent's parent, or the parent itself for a customer without a group
  std::vector<int64_t> keys = {-1, customer, parent, q, s.NVKAUS > 1 ? 9000000 + s.NVKAUS : 0};
  if (s.CSTALL == "J") keys.push_back(0);

  size_t first = 0, last = r.APOS.size();
  if (line_number != 0) {
    if (line_number < 1 || line_number > static_cast<int64_t>(r.APOS.size())) return true;
    first = static_cast<size_t>(line_number - 1);
    last = first + 1;
  }

  OpenTable la, ls, kp, kw, sp;
  bool ok = la.open("LA1000", {"LA1001", "LA1004"}, 2);
  ok = ls.open("LS1000", {"LS1001", "LS1002"}, 2) && ok;
  ok = kp.open("KP1000", {"KP1001", "KP1002", "KP1003", "KP1004"}, 4) && ok;
  ok = kw.open("KW1000", {"KW1001"}, 1) && ok;
  ok = sp.open("SP1000", {"SP1001", "SP1002"}, 2) && ok;

  std::optional<double> default_discount;  // KUNRABATT of the receipt's customer, asked once per run
  for (size_t i = first; i < last; ++i) {
    PosZeile& line = r.APOS[i];
    if (!ok || !seek_number(la.t, line.article)) {
      fallback_only(line);
      continue;
    }
    const double fallback = line.unit_price == 0 && line.line_total > 0 ? line.line_total : 0;
    double ek = purchase_price(la.t);
    double vk = la.t->get("LA33").as_number();
    if (s.NVKAUS == 3 && la.t->get("LA39").as_number() != 0) vk = la.t->get("LA39").as_number();
    if (s.NVKAUS == 2 && la.t->get("LA36").as_number() != 0) vk = la.t->get("LA36").as_number();
    if (!trim(line.serial).empty() && seek_key(ls.t, trim(line.serial))) {
      if (ls.t->get("LS12").as_number() > 0) ek = ls.t->get("LS12").as_number();
      if (ls.t->get("LS16").as_number() > 0) vk = ls.t->get("LS16").as_number();
    }
    const int64_t article = la.t->get("LA04").as_integer();
    double vk1 = 0, vk2 = 0, vk3 = 0;
    customer_price(kp.t, chain, article, today, ek, vk1);
    vk2 = group_price(kw.t, chain, group_number(la.t->get("LA09").as_text()), ek, vk);
    if (line.quantity > 1) vk3 = quantity_price(sp.t, keys, article, line.quantity, vk);
    if (vk1 != 0) {
      vk = vk1;
    } else if (vk2 != 0 && vk2 < vk) {
      vk = vk2;
    }
    if (vk3 != 0 && vk3 < vk) vk = vk3;

    const bool to_price = line.unit_price == 0;
    if (to_price) {
      line.unit_price = POSBRUTTO(vk, line.vat_group);
      if (line.discount_pct == 0) {
        if (!default_discount) default_discount = KUNRABATT(customer);
        line.discount_pct = *default_discount;
      }
      if (line.unit_price == 0 && fallback > 0) line.unit_price = fallback;
      line_discount(line);
    }
    if (line.quantity > 0 && ek > line.unit_price) shared::ui().alert(kMarginAlert, {"OK"});
  }
  ls.close();
  la.close();
  kw.close();
  kp.close();
  sp.close();
  return true;
}

bool BONEKTEST() {
  KASSE_OP("BONEKTEST");
  KeepSelection keep;
  const auto& r = ctx().receipt;
  const xbase::Date today = xbase::Date::today();
  OpenTable la, kp;
  bool ok = la.open("LA1000", {"LA1004"}, 1);
  ok = kp.open("KP1000", {"KP1001", "KP1002", "KP1003", "KP1004"}, 4) && ok;
  double purchase = 0, sales = 0;
  if (ok) {
    for (const PosZeile& line : r.APOS) {
      if (!seek_number(la.t, line.article)) continue;
      double ek = purchase_price(la.t);
      const int64_t article = la.t->get("LA04").as_integer();
      // The all-customers row hides the customer's own row, valid or not.
      bool row = seek_key(kp.t, str(-1, 7) + str(article, 10)) ||
                 seek_key(kp.t, str(r.NPOSKUN, 7) + str(article, 10));
      if (row && valid_on(kp.t, today) && kp.t->get("KP10").as_number() != 0) ek = kp.t->get("KP10").as_number();
      if (line.price_unit == 0) continue;
      purchase += POSBRUTTO(ek, line.vat_group) * line.quantity / line.price_unit;
      sales += line.unit_price * line.quantity / line.price_unit;
    }
  }
  la.close();
  kp.close();
  // Compared in whole cents, so that rounding noise of the sums never raises the warning.
  if (ok && xbase::round_cents(purchase) > xbase::round_cents(sales)) shared::ui().alert(kMarginAlert, {"OK"});
  return true;
}

}  // namespace reg
