#include "register/lookup/article.h"

#include <initializer_list>
#include <string_view>

#include "platform/console/dialogs.h"
#include "platform/dbf/workspace.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/number.h"
#include "register/state/context.h"
#include "register/state/text.h"
#include "shared/dbfopen.h"
#include "shared/errorsys.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace reg {
namespace {

using xbase::Value;

std::string rtrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return xbase::cp850_lower(a) == xbase::cp850_lower(b);
}

// One table opened through DBFOPEN with its own index list. A table whose index files cannot all be
// attached counts as not opened: a lookup on a partial index list could miss rows it must see.
struct OpenTable {
  shared::DBFSTATUS state;
  dbf::Table* t = nullptr;

  bool open(std::string_view name, std::initializer_list<std::string_view> indexes) {
    state = shared::DBFOPEN(name);
    if (state.empty()) return false;
    dbf::Status s = shared::DBFINDEX(indexes);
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

// Seeks an article id (order 2 of LA1001, LA1004); an id of 0 or below is no article.
bool seek_article(dbf::Table* la, int64_t id) {
  if (id <= 0) return false;
  if (!la->set_order(2).ok()) return false;
  return la->seek(Value(id), dbf::SeekMode::kExact).ok() && la->found();
}

// Seeks a text in order `order`; true when a key begins with it.
bool seek_text(dbf::Table* t, int order, const std::string& text) {
  if (!t->set_order(order).ok()) return false;
  return t->seek(Value(text)).ok() && t->found();
}

double purchase_price(const dbf::Table* la) {
  switch (la->get("LA25").as_integer()) {
    case 1: return la->get("LA22").as_number();
    case 2: return la->get("LA23").as_number();
    default: return la->get("LA24").as_number();
  }
}

// The hit of the current article record (value 2 its name, value 10 = 0).
ArtTreffer hit_of(const dbf::Table* la, double quantity, std::string serial) {
  ArtTreffer h;
  h.article = la->get("LA04").as_integer();
  h.text = rtrim(la->get("LA06").as_text());
  h.quantity = quantity;
  h.price_unit = la->get("LA20").as_number();
  h.purchase = h.purchase2 = purchase_price(la);
  h.vat_group = la->get("LA26").as_integer();
  h.serial_flag = rtrim(la->get("LA27").as_text());
  h.serial = std::move(serial);
  h.fixed_price = 0;
  return h;
}

std::optional<ArtTreffer> serial_code(dbf::Table* bn, dbf::Table* la, const std::string& code) {
  if (code.size() != 11) return std::nullopt;
  if (seek_text(bn, 1, code) && same_ignoring_case(trim(bn->get("BN00").as_text()), code)) {
    std::string serial = rtrim(bn->get("BN02").as_text());
    if (seek_article(la, bn->get("BN01").as_integer())) return hit_of(la, 1, serial);
    return std::nullopt;  // the serial code names a missing article: the internal-number rule is not tried
  }
  if (code[0] == '8') {
    auto id = static_cast<int64_t>(xbase::text_to_num(code.substr(4, 7)));
    if (seek_article(la, id)) return hit_of(la, 1, "");
  }
  return std::nullopt;
}

std::optional<ArtTreffer> barcode(dbf::Table* bc, dbf::Table* la, std::string code) {
  bool positioned = seek_text(bc, 2, code);
  if (!positioned) {
    std::string t = trim(code);
    if (t.size() >= 8 && t.size() <= 12) {
      std::string padded = std::string(13 - t.size(), '0') + t;
      positioned = seek_text(bc, 2, padded);
      if (positioned) code = padded;
    }
  }
  // The first seek already stands on the first row of the code; after a deletion it is sought again.
  for (bool first = true;; first = false) {
    if (!first) positioned = seek_text(bc, 2, code);
    if (!positioned || trim(bc->get("BC05").as_text()) != code) return std::nullopt;
    if (seek_article(la, bc->get("BC04").as_integer())) {
      double pack = bc->get("BC06").as_number();
      return hit_of(la, pack > 0 ? pack : 1, "");
    }
    // An orphan row: its article is gone. Remove it and look at the next row of the same code; a refused
    // lock or a failed delete ends the step, so a row that cannot be removed is never seen twice.
    dbf::workspace().select(bc->alias());
    if (!shared::RECLOCK()) return std::nullopt;
    if (!bc->delete_record().ok() || !bc->commit().ok()) {
      shared::ERRBUCH("DELETE BC1000 " + code);
      return std::nullopt;
    }
  }
}

std::optional<ArtTreffer> press_code(dbf::Table* la, const std::string& code) {
  if (code.size() != 13) return std::nullopt;
  const char* article = code.starts_with("419") ? "son7" : code.starts_with("414") ? "son19" : nullptr;
  if (!article || !seek_text(la, 1, article)) return std::nullopt;
  double price = xbase::text_to_num(code.substr(8, 2)) + xbase::text_to_num(code.substr(10, 2)) / 100.0;
  ArtTreffer h = hit_of(la, 1, "");
  h.text = "B\x81" "cher/Zeitschriften";
  h.purchase = h.purchase2 = h.fixed_price = price;
  return h;
}

std::optional<ArtTreffer> online(dbf::Table* la, const std::string& code) {
  if (ctx().settings.NWWWEAN != 1) return std::nullopt;
  if (!seek_text(la, 1, "div") || xbase::cp850_lower(trim(la->get("LA05").as_text())) != "div") return std::nullopt;
  ArtTreffer h = hit_of(la, 1, "");
  GtinResult page = GTINSUCHE(code);
  if (trim(page.name1).empty()) return std::nullopt;
  h.text = page.name1;
  h.fixed_price = page.price;
  shared::ui().alert("Achtung EAN nur \x81" "ber Internet!", {"OK"});
  return h;
}

// The signal for a code that resolved to nothing.
void no_hit_signal() {
  switch (ctx().settings.NBELL) {
    case 1: console::tone(0, 0); break;  // the device's own error sound
    case 2: console::tone(300, 5 * console::kTick); break;
    default: break;
  }
}

}  // namespace

std::optional<ArtTreffer> LASCAN() {
  KASSE_OP("LASCAN");
  dbf::Workspace& ws = dbf::workspace();
  const int selected = ws.selected();
  OpenTable bc, bn, la, ll;
  bool ok = bc.open("BC1000", {"BC1001", "BC1002"});
  ok = bn.open("BN1000", {"BN1001", "BN1002"}) && ok;
  ok = la.open("LA1000", {"LA1001", "LA1004"}) && ok;
  ok = ll.open("LL1000", {"LL1002"}) && ok;
  const std::string code = trim(ctx().receipt.CPOS);
  std::optional<ArtTreffer> hit;
  if (ok && !code.empty()) {
    const std::string short_code = code[0] == '#' ? code.substr(1) : code;
    hit = serial_code(bn.t, la.t, short_code);
    if (!hit) hit = barcode(bc.t, la.t, short_code);
    if (!hit && seek_text(la.t, 1, xbase::cp850_lower(code)) &&
        same_ignoring_case(trim(la.t->get("LA05").as_text()), code)) {
      hit = hit_of(la.t, 1, "");
    }
    if (!hit && seek_text(ll.t, 1, xbase::cp850_lower(code)) &&
        same_ignoring_case(trim(ll.t->get("LL06").as_text()), code) &&
        seek_article(la.t, ll.t->get("LL04").as_integer())) {
      hit = hit_of(la.t, 1, "");
    }
    if (!hit) hit = press_code(la.t, code);
    if (!hit) hit = online(la.t, code);
  }
  ll.close();
  la.close();
  bc.close();
  bn.close();
  if (!hit) no_hit_signal();
  ws.select(selected);
  return hit;
}

std::vector<uint32_t> LLNRSCAN(const std::string& search) {
  KASSE_OP("LLNRSCAN");
  dbf::Workspace& ws = dbf::workspace();
  const int selected = ws.selected();
  std::vector<uint32_t> out;
  OpenTable la, ll;
  bool ok = la.open("LA1000", {"LA1001", "LA1004"});
  ok = ll.open("LL1000", {"LL1002"}) && ok;
  if (ok && la.t->set_order(2).ok()) {
    const std::string wanted = xbase::cp850_lower(search);
    const size_t n = trim(search).size();
    const std::string head = wanted.substr(0, n);
    if (ll.t->seek(Value(wanted)).ok() && ll.t->found()) {
      for (; !ll.t->eof(); ll.t->skip(1)) {
        std::string number = xbase::cp850_lower(ll.t->get("LL06").as_text());
        if (number.substr(0, n) != head) break;
        if (seek_article(la.t, ll.t->get("LL04").as_integer())) out.push_back(la.t->recno());
      }
    }
  }
  ll.close();
  la.close();
  ws.select(selected);
  return out;
}

}  // namespace reg
