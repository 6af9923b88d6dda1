#include "register/sales/position_dialogs.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/console/entry.h"
#include "platform/console/keys.h"
#include "platform/xbase/number.h"
#include "register/pricing/line_pricing.h"
#include "register/pricing/totals.h"
#include "register/sales/sales_screen.h"
#include "register/sales/scanner.h"
#include "register/state/context.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "shared/screen.h"

namespace reg {
namespace {

using xbase::Value;

constexpr int kRow = 21;  // the entry row of the sales screen
constexpr int kCol = 35;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

PosZeile* current_line() {
  auto& r = ctx().receipt;
  if (r.NPOS < 1 || r.NPOS > static_cast<int64_t>(r.APOS.size())) return nullptr;
  return &r.APOS[static_cast<size_t>(r.NPOS - 1)];
}

console::Screen& scr() { return console::con().screen(); }

void clear_entry_row() { scr().clear(kRow, kCol, kRow, 60); }

// The number dialog on row 21: label at column 35, the field one blank after it.
double ask_number(std::string_view label, std::string_view mask, double initial) {
  scr().write(kRow, kCol, label);
  console::NumberEntry e =
      console::get_number(kRow, kCol + static_cast<int>(label.size()) + 1, initial, mask);
  clear_entry_row();
  return e.value;
}

// The line on the customer display: its text, then the quantity without leading blanks in 10 characters
// and the line total right-aligned in 10.
void show_on_display(const PosZeile& line) {
  std::string q = trim(xbase::num_to_text(line.quantity, 12, line.quantity == std::floor(line.quantity) ? 0 : 3));
  if (q.find('.') != std::string::npos) {
    while (q.back() == '0') q.pop_back();
  }
  EXTSCR(line.text, pad(q, 10) + xbase::num_to_text(line.line_total, 10, 2));
}

double per_unit(const PosZeile& line) { return line.price_unit != 0 ? line.price_unit : 1; }

// Prices the current line again, applies its discount, recomputes and shows the totals.
void reprice(bool totals) {
  auto& r = ctx().receipt;
  BONPREIS(r.NPOS);
  SUMRABATT();
  if (totals) POSBETRAG(true);
}

// The paper formats A0..A6 in centimetres and in millimetres.
const char* const kFormatCm[] = {"84.1x118.9", "59.4x84.1", "42x59.4", "29.7x42", "21x29.7", "14.8x21", "10.5x14.8"};
const char* const kFormatMm[] = {"841x1189", "594x841", "420x594", "297x420", "210x297", "148x210", "105x148"};

std::vector<std::string> split_x(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find('x', start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

// The size entry of an article sold by size.
void size_entry(PosZeile& line, const dbf::Table& la) {
  const std::string unit = la.get("LA15").as_text();
  scr().write(kRow, kCol, pad(unit, 5));
  console::TextEntry e = console::get_text(kRow, kCol + 6, "", 15, true);
  clear_entry_row();
  std::string entry = trim(e.text);
  if (entry.empty()) return;

  std::string unit_key;  // the unit in lower case without blanks
  for (char c : lower(unit)) {
    if (c != ' ') unit_key += c;
  }
  const bool cm = unit_key == "cm";
  if (entry.size() >= 2 && std::toupper(static_cast<unsigned char>(entry[0])) == 'A' && entry[1] >= '0' &&
      entry[1] <= '6') {
    int n = entry[1] - '0';
    entry = (cm ? kFormatCm[n] : kFormatMm[n]) + entry.substr(2);
  }
  entry = pad(entry, std::max<size_t>(entry.size(), 20));

  std::vector<std::string> parts = split_x(lower(entry));
  if (parts.size() < 2) {
    console::alert("Achtung Eingabe pr\x81" "fen!");
    return;
  }
  const double width = xbase::text_to_num(trim(parts[0]));
  const double height = xbase::text_to_num(trim(parts[1]));
  const double ref_w = xbase::text_to_num(trim(la.get("LA13").as_text()));
  const double ref_h = xbase::text_to_num(trim(la.get("LA14").as_text()));
  // A size of zero or less has no area: it prices like no size, never below zero.
  double price = width > 0 && height > 0 ? width * height * la.get("LA34").as_number() / (ref_w * ref_h) : 0;
  const double minimum = xbase::text_to_num(trim(la.get("LA12").as_text()));
  if (minimum > price) price = minimum;

  const std::string u = trim(unit);
  std::string memo = trim(parts[0]) + u + " x " + trim(parts[1]) + u;
  if (parts.size() >= 3) {
    memo += "\r\n" + trim(parts[2]) + " Orginale";
    const double sheets = xbase::text_to_num(trim(parts[2]));
    const double copies = sheets != 0 ? line.quantity / sheets : 0;
    if (copies > 1) {
      memo += " mit " + xbase::num_to_trimmed(copies, 0) + " Kopien";
    } else if (copies == 1) {
      memo += " mit 1 Kopie";
    }
  }
  line.memo = memo;
  line.unit_price = price;
  line.line_total = price * line.quantity / per_unit(line);
  reprice(true);
  show_on_display(*current_line());
}

// The common form of the serial-number and seller lists: one entry is taken without a question, several
// are offered in a red framed list; 0 when none was chosen.
int pick_one(const std::vector<std::string>& entries, std::string_view title) {
  if (entries.size() == 1) return 1;
  if (entries.empty()) return 0;
  console::SavedArea saved = scr().save_all();
  uint8_t old = scr().color();
  scr().fill(10, 30, 16, 52, ' ', console::parse_color("W/N"));
  scr().set_color("W/R+");
  scr().frame(9, 29, 15, 51, console::kFrameSingle, scr().color());
  scr().write(9, 34, title);
  scr().clear(10, 30, 14, 50);
  int chosen = console::list_pick(10, 30, 14, 50, entries);
  scr().set_color(old);
  scr().set_color("W/B+");
  scr().restore(saved);
  return chosen;
}

}  // namespace

void POSMENGE() {
  PosZeile* line = current_line();
  if (!line) return;
  const double old = line->quantity;
  const double entry = ask_number("MENGE", "999999.99", old);
  if (old < 0 && old <= entry) {
    line->quantity = entry;
  } else if (ctx().reg.CIDNR == "0124" && entry < 0) {
    line->quantity = entry;
  } else {
    line->quantity = entry > 1 ? entry : 1;
  }
  line->line_total = line->unit_price;
  line->unit_price = 0;
  reprice(false);
  show_on_display(*current_line());
}

void POSPREIS() {
  PosZeile* line = current_line();
  if (!line) return;
  line->unit_price = ask_number("PREIS", "9999999.99", line->unit_price);
  line->line_total = line->unit_price * line->quantity / per_unit(*line);
  reprice(true);
  show_on_display(*current_line());
}

void POSRABATT() {
  PosZeile* line = current_line();
  if (!line) return;
  const double entry = ask_number("RABATT", "999.99", line->discount_pct);
  line->discount_pct = entry > 0 ? entry : 0;
  SUMRABATT();
  POSBETRAG(true);
  show_on_display(*line);
}

void AUFRABATT() {
  auto& r = ctx().receipt;
  PosZeile* line = current_line();
  if (!line) return;
  double entry = ask_number("RABATT", "999.99", line->discount_pct);
  if (entry < 0) entry = 0;
  const int64_t keep = r.NPOS;
  for (size_t i = 0; i < r.APOS.size(); ++i) {
    r.NPOS = static_cast<int64_t>(i + 1);
    r.APOS[i].discount_pct = entry;
    SUMRABATT();
  }
  r.NPOS = keep;
  POSAKT();
  if (PosZeile* last = current_line()) show_on_display(*last);
}

void POSARTIKEL() {
  PosZeile* line = current_line();
  if (!line) return;
  console::SavedArea row = scr().save(kRow, 0, kRow, console::kCols - 1);
  scr().write(kRow, 1, "ARTIKEL");
  line->text = console::get_text(kRow, 9, pad(line->text, 30), 30).text;
  scr().restore(row);
}

void POSNAME() {
  auto& r = ctx().receipt;
  console::SavedArea row = scr().save(kRow, 0, kRow, console::kCols - 1);
  scr().write(kRow, 1, "PERSON ");
  console::TextEntry e = console::get_text(kRow, 9, pad(r.CPOSPER, 30), 30);
  if (e.key != console::kEsc) r.CPOSPER = e.text;
  scr().restore(row);
}

void POSMEMO() {
  PosZeile* line = current_line();
  if (!line) return;
  console::SavedArea saved = scr().save_all();
  uint8_t old = scr().set_color("B/W");
  shared::FENSTER(11, 20, 14, 60);
  line->memo = console::memo_edit(line->memo, 11, 20, 14, 60);
  scr().set_color(old);
  scr().restore(saved);
}

namespace {

// The serial items of an article in LS1000, in the order of its article index: number and whether sold
// (a sale date). False when the table cannot be opened.
bool serial_items(int64_t article, std::vector<std::pair<std::string, bool>>& items) {
  KeepSelected keep;
  OpenTable ls;
  if (!ls.open("LS1000", {"LS1001", "LS1002", "LS1003"}) || !ls.t->set_order(3).ok()) return false;
  if (ls.t->seek(Value(article), dbf::SeekMode::kExact).ok() && ls.t->found()) {
    while (!ls.t->eof() && ls.t->get("LS04").as_integer() == article) {
      items.emplace_back(ls.t->get("LS06").as_text(), !ls.t->get("LS14").as_date().empty());
      if (!ls.t->skip(1).ok()) break;
    }
  }
  return true;
}

// True when the number names items of the article that are all sold already: selling it again would
// write the new sale over the first sale's date, customer and price. Unknown numbers are left to the
// cashier (not every item needs a row).
bool sold_already(int64_t article, const std::string& number) {
  const std::string wanted = trim(number);
  if (wanted.empty()) return false;
  std::vector<std::pair<std::string, bool>> items;
  if (!serial_items(article, items)) return false;
  bool any = false;
  for (const auto& [n, sold] : items) {
    if (trim(n) != wanted) continue;
    if (!sold) return false;
    any = true;
  }
  return any;
}

}  // namespace

std::string GETSERIAL(int64_t article, bool for_return) {
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, bool>> items;
  if (!serial_items(article, items)) return std::string(20, ' ');
  // A sale offers only items not sold yet, a return only sold ones.
  for (const auto& [number, sold] : items) {
    if (sold == for_return) entries.push_back(pad(number, 20));
  }
  int chosen = pick_one(entries, " Seriennummer ");
  return chosen > 0 ? entries[static_cast<size_t>(chosen - 1)] : std::string(20, ' ');
}

std::string GETUSER(const std::string& fallback) {
  KeepSelected keep;
  std::vector<std::string> entries;
  {
    OpenTable us;
    if (!us.open("US1000", {"US1001"})) return fallback;
    const double store = xbase::text_to_num(ctx().receipt.CPOSLAG.substr(0, std::min<size_t>(3, ctx().receipt.CPOSLAG.size())));
    for (us.t->go_top(); !us.t->eof(); us.t->skip(1)) {
      const std::string s14 = us.t->get("US14").as_text();
      if (xbase::text_to_num(s14.substr(0, std::min<size_t>(3, s14.size()))) != store) continue;
      const int64_t n = us.t->get("US04").as_integer();
      entries.push_back(xbase::num_to_text(static_cast<double>(n), 3, 0) + "-" + pad(us.t->get("US06").as_text(), 16));
      for (char& c : entries.back()) {
        if (c == ' ' && &c < entries.back().data() + 3) c = '0';
      }
    }
  }
  int chosen = pick_one(entries, "  Verk\x84ufer   ");
  return chosen > 0 ? pad(entries[static_cast<size_t>(chosen - 1)], 20) : fallback;
}

void POSSERIAL() {
  PosZeile* line = current_line();
  if (!line) return;
  KeepSelected keep;
  OpenTable la;
  if (!la.open("LA1000", {"LA1001", "LA1004"}) || !la.t->set_order(2).ok()) return;
  if (!la.t->seek(Value(line->article), dbf::SeekMode::kExact).ok() || !la.t->found()) return;
  const bool serial = !trim(la.t->get("LA27").as_text()).empty();
  if (!serial) {
    if (xbase::text_to_num(trim(la.t->get("LA13").as_text())) > 0 &&
        xbase::text_to_num(trim(la.t->get("LA14").as_text())) > 0 && !trim(la.t->get("LA15").as_text()).empty()) {
      size_entry(*line, *la.t);
    }
    return;
  }
  const std::string before = line->serial;
  std::string number = before;
  if (trim(number).empty()) {
    std::string picked = GETSERIAL(line->article, line->quantity < 0);
    line = current_line();
    if (!trim(picked).empty()) {
      line->serial = picked;
      return;
    }
    number = picked;
  }
  scr().write(kRow, kCol, "#    ");
  console::TextEntry e = console::get_text(kRow, kCol + 6, number, 20, true);
  clear_entry_row();
  const std::string typed = e.key == console::kEsc && trim(number).empty() ? std::string() : e.text;
  // A number typed for a sale that names an item sold already is refused: the line keeps the number it
  // had (none at the article entry, which then drops the line as having no serial number).
  if (line->quantity >= 0 && trim(typed) != trim(before) && sold_already(line->article, typed)) {
    console::alert("Achtung Eingabe pr\x81" "fen!");
    return;
  }
  line->serial = typed;
}

bool POSMARKER() {
  auto& r = ctx().receipt;
  std::vector<PosZeile> marked;
  for (const auto& line : r.APOS) {
    if (line.keep == 1) marked.push_back(line);
  }
  if (marked.empty()) return false;
  if (console::alert("Storno bereinigen?", {"Nein", "Ja"}) != 2) return false;
  for (auto& line : marked) line.keep = 0;
  r.NPOS = 1;
  r.APOS = std::move(marked);
  return true;
}

}  // namespace reg
