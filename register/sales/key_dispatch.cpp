/*
 * POSKEY turns each key of the sales screen into an action on the shared receipt state
 * ctx().receipt, and any key it does not map goes to other_key, which adds printable characters to
 * the typed code CPOS or sounds a tone. Enter runs article_entry, which reads CPOS as a
 * customer-card prefix or a scanned article, or opens the picker when CPOS is blank. An article
 * hit goes to add_article, which merges it into a line or fills a new one and prices it through
 * BONPREIS. Most editing keys first call AUFMELD through guard, so a receipt whose header is
 * already in KT2000 stays unchanged. Kt2000 scopes the header table for AUFFIND, AUFTYPE, SAMMLER
 * and KSSAVE and reselects the previous work area when it goes; after a change most branches call
 * SCRNEW and POSAKT to redraw.
 */
#include "register/sales/key_dispatch.h"

#include <cmath>
#include <string>
#include <string_view>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/dbf/workspace.h"
#include "platform/xbase/number.h"
#include "register/closing/cash_menu.h"
#include "register/documents/lists.h"
#include "register/pricing/line_pricing.h"
#include "register/pricing/totals.h"
#include "register/receipt/receipt.h"
#include "register/receipt/slip.h"
#include "register/sales/checkout.h"
#include "register/sales/orders.h"
#include "register/sales/picker_seams.h"
#include "register/sales/position_dialogs.h"
#include "register/sales/sales_screen.h"
#include "register/sales/scanner.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/text.h"
#include "register/voucher/voucher.h"
#include "shared/dbfopen.h"
#include "shared/screen.h"


namespace reg {
namespace {

using console::alert;
namespace k = console;

// Pads with blanks or cuts to exactly n characters: fit("AB", 4) gives "AB  ".
std::string fit(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

std::string digits(int64_t n) { return std::to_string(n); }

// Empty means exactly one line with article 0, the shape empty_receipt leaves; a receipt with any
// other line count is never empty here.
bool receipt_empty() {
  const auto& a = ctx().receipt.APOS;
  return a.size() == 1 && a[0].article == 0;
}

// Only the first line is looked at, so a placeholder line with article 0 counts as no articles.
bool has_articles() {
  const auto& a = ctx().receipt.APOS;
  return !a.empty() && a[0].article > 0;
}

// NPOS is 1-based; null when it lies outside the lines, and callers then treat the key as having
// no line behind it.
PosZeile* current_line() {
  auto& r = ctx().receipt;
  if (r.NPOS < 1 || r.NPOS > static_cast<int64_t>(r.APOS.size())) return nullptr;
  return &r.APOS[r.NPOS - 1];
}

// KT2000 opened through DBFOPEN with its two index files; the work area selected before comes back on
// close.
struct Kt2000 {
  // Set by the member initializer, so it is read before DBFOPEN in the constructor can select
  // another area.
  int before = dbf::workspace().selected();
  shared::DBFSTATUS state;
  dbf::Table* t = nullptr;

  // t stays null when the open, the indexes or the order fail, and every seek then answers false;
  // the destructor still closes whatever DBFOPEN opened.
  explicit Kt2000(int order) {
    state = shared::DBFOPEN("KT2000");
    if (state.empty()) return;
    if (!shared::DBFINDEX({"KT2001", "KT2002"}).ok()) return;
    dbf::Table* table = dbf::workspace().table(state.area);
    if (table && table->set_order(order).ok()) t = table;
  }
  ~Kt2000() {
    if (!state.empty()) shared::DBFCLOSE(state);
    dbf::workspace().select(before);
  }
  // Exact match on the order chosen at construction; a null t answers false.
  bool seek(int64_t number) {
    return t && t->seek(xbase::Value(number), dbf::SeekMode::kExact).ok() && t->found();
  }
  // Seeks a receipt number of this register. Registers sharing the tables (data mode 2) count their
  // numbers on their own, so the header of another register's receipt with the same number is passed
  // over (field KT16 holds the register number).
  bool seek_own(int64_t number) { return t && seek_document(t, number, "KT04", kReceiptRegister); }
};

// Row 21, column 9, in a 20-character field, so a code of 21 to 25 characters shows cut.
void show_code() {
  console::con().screen().write(21, 9, fit(ctx().receipt.CPOS, 20), console::parse_color(shared::FARBE2));
}

// Up to 25 characters with codes 32 to 154 or 225 are taken; a 26th character or any other key
// only sounds the short tone, and the field is redrawn either way.
void type_key(int key) {
  auto& code = ctx().receipt.CPOS;
  if (code.size() < 25 && ((key >= 32 && key <= 154) || key == 225)) {
    code.push_back(static_cast<char>(key));
  } else {
    short_tone();
  }
  show_code();
}

void backspace() {
  auto& code = ctx().receipt.CPOS;
  // The length after trim, so trailing blanks go along with the last character; a length of 1 or 0
  // leaves the code empty.
  size_t n = trim(code).size();
  code = n > 1 ? code.substr(0, n - 1) : std::string();
  show_code();
}

// Browser movements: without a running main loop (tests) the receipt cursor moves alone.
void move(int n, bool page) {
  // With a browser only the sign of n counts, so a page move is one page whatever its size;
  // without one, BSKIP returning fewer steps than n means the cursor met an end.
  console::Browser* b = OPOS();
  if (!b) {
    if (BSKIP(n) != n) request_end_tone();
    return;
  }
  if (page) {
    n > 0 ? b->page_down() : b->page_up();
  } else {
    n > 0 ? b->down() : b->up();
  }
  if (b->hit_top() || b->hit_bottom()) request_end_tone();
}

void show_line_on_display(const PosZeile& line) {
  // Whole quantities get 0 decimals, others 3 with trailing zeros dropped afterwards: 1.5 shows as
  // "1.5", 2 as "2".
  std::string q = xbase::num_to_text(line.quantity, 12, line.quantity == std::floor(line.quantity) ? 0 : 3);
  q = trim(q);
  if (q.find('.') != std::string::npos) {
    while (q.back() == '0') q.pop_back();
  }
  EXTSCR(line.text, fit(q, 10) + xbase::num_to_text(line.line_total, 10, 2));
}

// There is one parking slot, so parking again overwrites an order parked earlier; it holds the
// lines and the customer number, name, type and location, and CPARKEN shows "GEPARKT" with
// ASUM[5], or 0 when ASUM has no sixth entry.
void park() {
  auto& r = ctx().receipt;
  if (alert("Auftrag parken?", {"JA", "NEIN"}) != 1) return;
  r.APARPOS = r.APOS;
  r.APARAUF = {xbase::Value(r.NPOSKUN), xbase::Value(r.CPOSKUN), xbase::Value(r.CPOSTYP), xbase::Value(r.CPOSLAG)};
  r.CPARKEN = "GEPARKT" + xbase::num_to_text(r.ASUM.size() > 5 ? r.ASUM[5] : 0, 10, 2);
  POSNEW();
  SCRNEW();
  POSAKT();
}

void fetch() {
  auto& r = ctx().receipt;
  if (alert("Auftrag holen?", {"JA", "NEIN"}) != 1) return;
  // The receipt on screen is replaced, not merged; POSKEY only comes here when the slot holds
  // lines.
  r.APOS = std::move(r.APARPOS);
  // The customer fields come back only when all four values were stored, as park always stores
  // them.
  if (r.APARAUF.size() == 4) {
    r.NPOSKUN = r.APARAUF[0].as_integer();
    r.CPOSKUN = r.APARAUF[1].as_text();
    r.CPOSTYP = r.APARAUF[2].as_text();
    r.CPOSLAG = r.APARAUF[3].as_text();
  }
  r.APARPOS.clear();
  r.APARAUF.clear();
  r.CPARKEN = std::string(17, ' ');
  SCRNEW();
  POSAKT();
}

void delete_line() {
  auto& r = ctx().receipt;
  if (alert("Position l\x94schen?", {"JA", "NEIN"}) != 1) return;
  // With more than one line the current one is erased; a single line is instead dropped by
  // starting a new receipt.
  if (r.APOS.size() > 1) {
    if (r.NPOS >= 1 && r.NPOS <= static_cast<int64_t>(r.APOS.size())) r.APOS.erase(r.APOS.begin() + (r.NPOS - 1));
  } else {
    POSNEW();
    SCRNEW();
  }
  POSAKT();
}

// Ctrl-F8 and Alt-F8: a cancellation copy or a plain copy of the receipt on screen.
void copy_receipt(bool cancel) {
  auto& r = ctx().receipt;
  std::string question = "Auftrag " + digits(r.NPOSNUM) + (cancel ? " Storno?" : " kopieren?");
  if (alert(question, {"JA", "NEIN"}) != 1) return;
  // The voucher values 1 to 3 are zeroed before copying, so a copy or cancellation carries no
  // voucher of its source; the screen is redrawn only when POSCOPY found the source header.
  r.AGUT[3] = r.AGUT[2] = r.AGUT[1] = 0;
  if (POSCOPY(cancel)) {
    SCRNEW();
    POSAKT();
  }
}

// The key table's "any other key": typing, or the tone.
bool other_key(int key) {
  // Always true, so an unmapped key never ends the sales loop.
  type_key(key);
  return true;
}

}  // namespace

double pack_quantity(double quantity, double unit) {
  if (quantity <= 0 || unit <= 0) return 0;
  // The 1e-9 keeps an exact multiple from rounding up through float error: 7 in packs of 6 gives
  // ceil(1.167) = 2 packs, so 12, while 12 stays 12. A non-positive quantity or unit gives 0.
  double packs = std::ceil(quantity / unit - 1e-9);
  return packs * unit;
}

bool SAMMLER(int64_t customer) {
  double all = 0, own = 0;
  {
    // Order 2 is sought for the value 3, and the walk runs while KT10 stays 3, summing KT11 over
    // all these headers and, separately, over those whose KT07 is the customer.
    Kt2000 kt(2);
    if (kt.seek(3)) {
      while (!kt.t->eof() && kt.t->get("KT10").as_integer() == 3) {
        double total = kt.t->get("KT11").as_number();
        all += total;
        if (kt.t->get("KT07").as_integer() == customer) own += total;
        if (!kt.t->skip(1).ok()) break;
      }
    }
  }
  // The inner block has already closed the table and reselected the area. Example: totals 10.00
  // and 5.00 with 5.00 the customer's give "KUNDE  " and 5.00; with neither the customer's,
  // "SAMMLER" and 15.00.
  ctx().receipt.CSAMMLER =
      own > 0 ? "KUNDE  " + xbase::num_to_text(own, 10, 2) : "SAMMLER" + xbase::num_to_text(all, 10, 2);
  return true;
}

bool AUFFIND(int64_t receipt) {
  Kt2000 kt(1);
  return kt.seek_own(receipt);
}

bool AUFMELD(int64_t receipt) {
  if (!AUFFIND(receipt)) return false;
  alert("Auftrag " + digits(receipt) + " ist verarbeitet!");
  return true;
}

bool AUFTYPE(int64_t receipt) {
  Kt2000 kt(1);
  // A receipt with no header counts as true, the same as a state up to 2.
  if (!kt.seek_own(receipt)) return true;
  return kt.t->get("KT10").as_integer() <= 2;
}

bool KSSAVE(int64_t receipt) {
  bool changed = false;
  {
    Kt2000 kt(1);
    if (kt.seek_own(receipt)) {
      // The header's area is selected before RECLOCK, which locks in the selected area, and the
      // customer NPOSKUN is written only under that lock.
      dbf::workspace().select(kt.state.area);
      if (shared::RECLOCK()) {
        changed = kt.t->put("KT07", xbase::Value(ctx().receipt.NPOSKUN)).ok() && kt.t->commit().ok();
      }
    }
  }
  // Kt2000 has already reselected the area at the end of its block, so it is saved again for the
  // KT4000 step.
  int before = dbf::workspace().selected();
  shared::DBFSTATUS st = shared::DBFOPEN("KT4000");
  if (!st.empty()) {
    dbf::Table* t = dbf::workspace().table(st.area);
    // The deletion of this receipt's address row (register kAddressRegister) does not count toward
    // the result; a failed open, index, seek or lock just leaves the row.
    if (shared::DBFINDEX({"KT4001"}).ok() && t && seek_document(t, receipt, "KT04", kAddressRegister)) {
      dbf::workspace().select(st.area);
      if (shared::RECLOCK()) {
        t->delete_record();
        t->commit();
      }
    }
    shared::DBFCLOSE(st);
  }
  dbf::workspace().select(before);
  return changed;
}

void reprice_receipt() {
  // Each unit price moves into line_total and unit_price is cleared before BONPREIS(0);
  // add_article instead passes a single line number.
  for (PosZeile& line : ctx().receipt.APOS) {
    line.line_total = line.unit_price;
    line.unit_price = 0;
  }
  BONPREIS(0);
}

void add_article(const ArtTreffer& hit) {
  auto& r = ctx().receipt;
  const auto& s = ctx().settings;
  int64_t merge = 0;
  // Only an article without a serial flag and without a fixed price merges, into the first line
  // holding the same article, and only when NPOANZ is 1.
  if (hit.serial_flag.empty() && hit.fixed_price == 0) {
    for (size_t i = 0; i < r.APOS.size(); ++i) {
      if (r.APOS[i].article == hit.article) {
        merge = static_cast<int64_t>(i + 1);
        break;
      }
    }
  }
  if (s.NPOANZ == 1 && merge > 0) {
    r.NPOS = merge;
    PosZeile& line = r.APOS[merge - 1];
    line.quantity += hit.quantity;
    // Example: 4 on the line plus 3, with a price unit of 6 and NPEANZ 1, gives 12, and a unit
    // price of 12 then gives 12 * 12 / 6 = 24.
    if (s.NPEANZ == 1 && line.price_unit > 1) line.quantity = pack_quantity(line.quantity, line.price_unit);
    line.line_total = line.price_unit != 0 ? line.unit_price * line.quantity / line.price_unit : 0;
    BONPREIS(r.NPOS);
    SUMRABATT();
    show_line_on_display(r.APOS[r.NPOS - 1]);
    return;
  }
  // The placeholder of an empty receipt is overwritten rather than kept beside the new line.
  if (!receipt_empty()) r.APOS.emplace_back();
  r.NPOS = static_cast<int64_t>(r.APOS.size());
  PosZeile line;
  line.article = hit.article;
  line.text = hit.text;
  line.price_unit = hit.price_unit;
  line.vat_group = hit.vat_group;
  line.serial_flag = hit.serial_flag;
  line.serial = hit.serial;
  line.quantity = hit.quantity;
  if (s.NPEANZ == 1 && hit.price_unit > 1) line.quantity = pack_quantity(hit.quantity, hit.price_unit);
  line.unit_price = hit.fixed_price;
  line.line_total = hit.fixed_price;
  r.APOS[r.NPOS - 1] = line;
  // A serial-flagged article without a serial asks for one; if none comes, the new line is removed
  // (or the receipt starts anew when it was the only line) and nothing is priced or shown.
  if (!line.serial_flag.empty() && trim(line.serial).empty()) {
    POSSERIAL();
    if (trim(r.APOS[r.NPOS - 1].serial).empty()) {
      alert("Achtung Seriennummer fehlt!");
      if (r.NPOS != 1) {
        r.APOS.erase(r.APOS.begin() + (r.NPOS - 1));
        r.NPOS = static_cast<int64_t>(r.APOS.size());
      } else {
        POSNEW();
      }
      return;
    }
  }
  BONPREIS(r.NPOS);
  show_line_on_display(r.APOS[r.NPOS - 1]);
}

void article_entry() {
  auto& r = ctx().receipt;
  // A booked receipt takes no article; AUFMELD has alerted, and CPOS stays as typed.
  if (AUFMELD(r.NPOSNUM)) return;
  const std::string code = trim(r.CPOS);
  std::optional<ArtTreffer> hit;
  bool card = false;
  if (code.empty()) {
    // A code of blanks only is no code: the picker, never the first customer card.
    hit = LASUCH();
  } else {
    if (ctx().reg.LKARTE) {
      for (const Kundenkarte& k : ctx().reg.AKARTE) {
        // Prefix match: typed "123" picks the first card whose code starts with "123", such as
        // "12345"; the card sets the customer and reprices, and adds no article.
        if (k.code.compare(0, code.size(), code) == 0 && k.code.size() >= code.size()) {
          r.NPOSKUN = static_cast<int64_t>(xbase::text_to_num(k.number));
          r.CPOSKUN = fit(k.name, 30);
          reprice_receipt();
          SCRNEW();
          POSAKT();
          card = true;
          break;
        }
      }
    }
    if (!card) {
      hit = LASCAN();
      if (!hit) alert("Achtung Artikel nicht erkannt!");
    }
  }
  if (hit) add_article(*hit);
  // Cleared alike after a card, a hit or a failed scan.
  r.CPOS.clear();
  POSAKT();
}

bool POSKEY(int key) {
  auto& r = ctx().receipt;
  // True means the receipt is booked and its alert shown; the key is then used up with nothing
  // changed.
  auto guard = [&] { return AUFMELD(r.NPOSNUM); };
  switch (key) {
    case k::kEsc:
      // "Ja" is the second button, so only it ends the register; any other answer keeps POSKEY
      // true.
      return alert("Kasse beenden?", {"Nein", "Ja"}) != 2;
    case k::kPgDn: move(15, true); return true;
    case k::kUp: move(-1, false); return true;
    case k::kDown: move(1, false); return true;
    case k::kPgUp: move(-15, true); return true;
    case k::kBackspace: backspace(); return true;
    case k::kIns: {
      PosZeile* line = current_line();
      // Only a line with a negative quantity has its keep flag toggled between 0 and 1; otherwise
      // Ins is handled like any other key.
      if (!line || line->quantity >= 0) return other_key(key);
      line->keep = line->keep == 0 ? 1 : 0;
      return true;
    }
    case k::kDel:
      if (POSMARKER()) POSAKT();
      return true;
    case k::kEnter: article_entry(); return true;
    default: break;
  }
  if (key == k::F(2)) {
    if (alert("Bon neu erstellen?", {"JA", "NEIN"}) == 1) {
      POSNEW();
      SCRNEW();
      POSAKT();
    }
  } else if (key == k::ShiftF(2)) {
    LUSUCH();
    SCRNEW();
    POSAKT();
  } else if (key == k::F(3)) {
    PosZeile* line = current_line();
    // A serial-flagged line keeps its quantity, and the key falls to other_key.
    if (!line || !line->serial_flag.empty()) return other_key(key);
    if (guard()) return true;
    POSMENGE();
    POSAKT();
  } else if (key == k::ShiftF(3)) {
    if (!guard()) POSSERIAL();
  } else if (key == k::CtrlF(3)) {
    if (!guard()) POSARTIKEL();
  } else if (key == k::AltF(3)) {
    if (!guard()) POSMEMO();
  } else if (key == k::F(4)) {
    if (!guard()) delete_line();
  } else if (key == k::ShiftF(4)) {
    park();
  } else if (key == k::CtrlF(4)) {
    if (r.APARPOS.empty()) return other_key(key);
    fetch();
  } else if (key == k::AltF(4)) {
    // With ASUM[5] zero, or ASUM too short, the key lists stored orders; otherwise it stores the
    // receipt on screen as an order.
    if ((r.ASUM.size() > 5 ? r.ASUM[5] : 0) == 0) {
      if (alert("Liste gespeicherte Auftr\x84ge?", {"JA", "NEIN"}) == 1) ARC2DBF();
    } else if (alert("Auftrag speichern?", {"JA", "NEIN"}) == 1) {
      BON2ARC();
    }
  } else if (key == k::F(5)) {
    if (!guard()) POSPREIS();
  } else if (key == k::F(6)) {
    if (!guard()) POSRABATT();
  } else if (key == k::F(7)) {
    if (!guard()) AUFRABATT();
  } else if (key == k::ShiftF(7)) {
    if (!guard()) GUTSCAN(r.NPOSNUM);
  } else if (key == k::CtrlF(7)) {
    // Only when the receipt holds a voucher amount and the operator picks the second button, "Ja".
    if (!guard() && r.AGUT[1] != 0 && alert("Bon Gutschein zur\x81" "ck?", {"Nein", "Ja"}) == 2) GUTDELE(r.NPOSNUM);
  } else if (key == k::AltF(7)) {
    GUTWERT(r.NPOSNUM);
  } else if (key == k::F(8)) {
    // A booked receipt is reprinted; an unbooked one with articles goes to checkout.
    if (AUFFIND(r.NPOSNUM)) {
      reprint();
    } else if (has_articles()) {
      checkout();
    } else {
      return other_key(key);
    }
  } else if (key == k::ShiftF(8)) {
    // NPOSBAR is reset before the load; after a booked receipt is loaded, the collector line is
    // built for its customer.
    r.NPOSBAR = 0;
    if (POSAUFTRAG()) {
      SAMMLER(r.NPOSKUN);
      SCRNEW();
      POSAKT();
    }
  } else if (key == k::CtrlF(8) || key == k::AltF(8)) {
    if (!has_articles()) return other_key(key);
    copy_receipt(key == k::CtrlF(8));
  } else if (key == k::F(9)) {
    if (guard()) return true;
    int64_t before = r.NPOSKUN;
    KSSUCH(0);
    // Prices are redone only when the picker set another customer.
    if (r.NPOSKUN != before) reprice_receipt();
    SCRNEW();
    POSAKT();
  } else if (key == k::AltF(9)) {
    SLIPKUNDE();
  } else if (key == k::ShiftF(9)) {
    if (alert("Stammdaten Kasse speichern?", {"NEIN", "JA"}) == 2) DBFDATA(true);
  } else if (key == k::F(10)) {
    if (guard()) return true;
    ZASUCH();
    SCRNEW();
    POSAKT();
  } else if (key == k::F(11)) {
    EXTKASSE();
  } else if (key == k::ShiftF(11)) {
    DBFINFO();
  } else if (key == k::F(12)) {
    // Cash movements are allowed only on an empty receipt; otherwise the alert asks to close the
    // receipt first.
    if (receipt_empty()) {
      BESTAND();
      show_receipt_number();  // a cash movement took a number: the receipt gets the next one
    } else {
      alert("Achtung Bon abschlie\xE1" "en!");
    }
  } else if (key == k::F(1)) {
    shared::HILFE();
  } else {
    return other_key(key);
  }
  return true;
}

}  // namespace reg
