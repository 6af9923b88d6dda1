#include "register/lookup/pickers.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/browser.h"
#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/console/entry.h"
#include "platform/console/keys.h"
#include "platform/console/table_source.h"
#include "platform/dbf/workspace.h"
#include "platform/xbase/number.h"
#include "register/state/context.h"
#include "register/state/text.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/screen.h"

namespace reg {
namespace {

using xbase::Value;
namespace k = console;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "003-Kreditkarte" padded to 20: the number as three digits, a hyphen, the name cut to 16.
std::string code_text(int64_t number, const std::string& name) {
  std::string n = xbase::num_to_text(static_cast<double>(number), 3, 0);
  for (char& c : n) {
    if (c == ' ') c = '0';
  }
  return pad(n + "-" + pad(trim(name), 16), 20);
}

console::Screen& scr() { return console::con().screen(); }

void click() { console::tone(125, 0); }

// Restores the work area selected on entry.
struct KeepSelection {
  int area = dbf::workspace().selected();
  ~KeepSelection() { dbf::workspace().select(area); }
};

// One picker: its table, orders and layout, and what Enter and the extra keys do.
struct Picker {
  std::string table;
  std::vector<std::string> indexes;
  int orders = 1;  // orders cycled by Left and Right
  int top = 4, left = 1, bottom = 18, right = 78;
  std::function<std::string(const dbf::Table&)> line;
  std::function<bool(int order)> numeric;             // the order is sought by the number of the search text
  std::function<std::string(int order)> label;        // the search line's label
  std::function<void(dbf::Table&)> enter;             // takes the record under the bar
  std::function<bool(int key)> extra;                 // true when the key was handled

  dbf::Table* t = nullptr;
  std::unique_ptr<console::Browser> browser;
  // The hits of the full-text search in key order: the browser moves through them instead of walking the
  // whole order for the few records the filter lets through.
  std::shared_ptr<console::RecordList> listed = std::make_shared<console::RecordList>();
  std::string search;
  bool filtered = false;
  bool unsettled = false;  // the filter is the list being found, not yet the table's record filter

  void find(bool first) {
    const uint32_t at = t->recno();
    if (first) scr().write(bottom + 1, left, std::string(static_cast<size_t>(right - left + 1), '\xC4'),
                           console::parse_color("B/W"));
    if (!search.empty()) {
      settle();
      Value key = numeric(t->order()) ? Value(xbase::text_to_num(search)) : Value(lower(search));
      if (!t->seek(key).ok() || !t->found()) {
        click();
        t->go_to(at);
      }
    }
    scr().write(bottom + 2, left + 1, label(t->order()) + " " + search + std::string(25, ' '),
                console::parse_color("B/W"));
    browser->refresh_all();
  }

  // These records (the supplier-number search's, not in key order) filtered, when one of them is live.
  void full_text(const std::vector<uint32_t>& hits) {
    const bool any = std::any_of(hits.begin(), hits.end(), [this](uint32_t r) {
      return t->go_to(r).ok() && !t->eof() && !t->deleted();
    });
    if (!any) {
      console::alert("Suchbegriff " + search + " nicht gefunden!");
    } else {
      t->set_record_filter(hits);
      filtered = true;
      unsettled = false;
      *listed = {};
    }
    shown_from_top();
  }

  // The records whose key in the current order contains the search text, found as the browser shows them
  // (in key order, deleted records passed over as read): the first screen reads the order only until its
  // hits are found. The record filter follows only when the whole list is needed (settle). "nicht
  // gefunden" needs the whole order read when no record holds the text.
  void contains_search() {
    auto scan = std::make_shared<dbf::Table::WildScan>();
    scan->pattern = "*" + lower(search);
    scan->deleted_too = true;
    dbf::Table* table = t;
    const std::string name = this->table;
    console::RecordList found;
    found.order = t->order();
    found.complete = false;
    found.more = [table, scan, name](console::RecordList& l, size_t n) {
      dbf::Status s = table->wild_collect_more(*scan, l.recnos, n - l.recnos.size());
      if (!s.ok()) {
        // A table that cannot be read is logged; what was found stays, nothing more.
        shared::ERRBUCH(name + " " + s.message());
        scan->done = true;
      }
      l.complete = scan->done;
    };
    bool any = false;
    for (size_t i = 0; !any; ++i) {
      found.fill(i + 1);
      if (i >= found.recnos.size()) break;
      any = t->go_to(found.recnos[i]).ok() && !t->eof() && !t->deleted();
    }
    if (!any) {
      console::alert("Suchbegriff " + search + " nicht gefunden!");
    } else {
      *listed = std::move(found);
      filtered = true;
      unsettled = true;
    }
    shown_from_top();
  }

  // A list still being found becomes whole and the table's record filter, as a seek by the typed text or
  // another order needs it.
  void settle() {
    if (!unsettled) return;
    unsettled = false;
    listed->fill(SIZE_MAX);
    t->set_record_filter(listed->recnos);
  }

  void shown_from_top() {
    search.clear();
    browser->go_top();  // puts the table on its first record too: under a filter that is one walk of the order
    find(false);
  }

  // True to stay in the picker.
  bool key(int key) {
    switch (key) {
      case k::kEsc: return false;
      case k::kEnter:
        // No record under the bar (an empty table or filter): nothing is taken.
        if (!t->eof() && !t->deleted()) enter(*t);
        return false;
      case k::kPgDn: browser->page_down(); return true;
      case k::kPgUp: browser->page_up(); return true;
      case k::kUp: browser->up(); return true;
      case k::kDown: browser->down(); return true;
      case k::kHome: browser->go_top(); return true;
      case k::kEnd: browser->go_bottom(); return true;
      case k::kRight:
      case k::kLeft:
        if (orders > 1) {
          settle();
          int o = t->order() + (key == k::kRight ? 1 : -1);
          if (o > orders) o = 1;
          if (o < 1) o = orders;
          t->set_order(o);
          search.clear();
          find(false);
        }
        return true;
      case k::kBackspace: {
        std::string s = trim(search);
        search = s.size() > 1 ? s.substr(0, s.size() - 1) : std::string();
        find(false);
        return true;
      }
      default: break;
    }
    if (extra && extra(key)) return true;
    if ((key >= 32 && key <= 154) || key == 225) {
      if (search.size() < 25) {
        search += static_cast<char>(key);
        find(false);
      } else {
        click();
      }
      return true;
    }
    click();
    return true;
  }

  void run() {
    KeepSelection keep;
    console::SavedArea saved = scr().save_all();
    shared::DBFSTATUS state = shared::DBFOPEN(table);
    if (state.empty()) {
      scr().restore(saved);
      return;
    }
    std::vector<std::string_view> names(indexes.begin(), indexes.end());
    t = dbf::workspace().table(state.area);
    dbf::Status s = attach(names);
    if (!s.ok() || !t->set_order(1).ok()) {
      shared::ERRBUCH("INDEX " + table + " " + s.message());
      shared::DBFCLOSE(state);
      scr().restore(saved);
      return;
    }
    t->go_top();
    browser = std::make_unique<console::Browser>(top, left, bottom, right, console::table_source(t, line, listed),
                                                 shared::FARBE3 + "," + shared::FARBE4);
    shared::FENSTER(top, left, bottom + 2, right);
    find(true);
    while (true) {
      browser->stabilize_until_key();
      if (browser->hit_top() || browser->hit_bottom()) click();
      browser->refresh_current();
      browser->stabilize();
      if (!this->key(console::map_mouse(shared::WARTE(0)))) break;
    }
    // A search filter lasts only while the picker is open, also on a table that stays open.
    if (filtered) t->clear_record_filter();
    *listed = {};
    shared::DBFCLOSE(state);
    scr().restore(saved);
  }

  dbf::Status attach(const std::vector<std::string_view>& names) {
    switch (names.size()) {
      case 1: return shared::DBFINDEX({names[0]});
      case 3: return shared::DBFINDEX({names[0], names[1], names[2]});
      case 4: return shared::DBFINDEX({names[0], names[1], names[2], names[3]});
      default: return shared::DBFINDEX({});
    }
  }
};

double purchase_price(const dbf::Table& la) {
  switch (la.get("LA25").as_integer()) {
    case 1: return la.get("LA22").as_number();
    case 2: return la.get("LA23").as_number();
    default: return la.get("LA24").as_number();
  }
}

std::string code_of(std::string_view table, std::string_view index, std::string_view number_field,
                    std::string_view name_field, int64_t number) {
  KeepSelection keep;
  shared::DBFSTATUS state = shared::DBFOPEN(table);
  std::string out = xbase::num_to_text(static_cast<double>(number), 3, 0);
  if (state.empty()) return out;
  dbf::Table* t = dbf::workspace().table(state.area);
  if (shared::DBFINDEX({index}).ok() && t->seek(Value(number), dbf::SeekMode::kExact).ok() && t->found()) {
    out = code_text(t->get(number_field).as_integer(), t->get(name_field).as_text());
  }
  shared::DBFCLOSE(state);
  return out;
}

}  // namespace

void LAEAN(int64_t article) {
  KeepSelection keep;
  console::SavedArea saved = scr().save_all();
  shared::DBFSTATUS state = shared::DBFOPEN("BC1000");
  if (state.empty()) return;
  dbf::Table* t = dbf::workspace().table(state.area);
  // Every index file of the table is attached, so an appended barcode is in all of them.
  if (!shared::DBFINDEX({"BC1001", "BC1002", "BC1004"}).ok() || !t->set_order(1).ok()) {
    shared::DBFCLOSE(state);
    return;
  }
  std::vector<std::string> codes;
  if (t->seek(Value(article), dbf::SeekMode::kExact).ok() && t->found()) {
    while (!t->eof() && t->get("BC04").as_integer() == article) {
      codes.push_back(trim(t->get("BC05").as_text()));
      if (!t->skip(1).ok()) break;
    }
  }
  std::string initial;
  if (!codes.empty()) {
    // A list longer than the screen is cut at its bottom and scrolls.
    const int bottom = std::min<int>(11 + static_cast<int>(codes.size()), console::kRows - 2);
    shared::FENSTER(12, 33, bottom, 46);
    int chosen = console::list_pick(12, 33, bottom, 46, codes);
    initial = codes[static_cast<size_t>(chosen > 0 ? chosen - 1 : 0)];
  }
  shared::FENSTER(13, 31, 13, 49);
  scr().write(13, 31, "EAN :");
  const std::string entry = trim(console::get_text(13, 37, initial, 13).text);
  if (!entry.empty() && t->set_order(2).ok()) {
    const bool exists = t->seek(Value(pad(entry, 20)), dbf::SeekMode::kExact).ok() && t->found();
    if (!exists && t->append().ok()) {
      t->put("BC00", Value("POS-KASSE"));
      t->put("BC01", Value(xbase::Date::today()));
      t->put("BC04", Value(article));
      t->put("BC05", Value(entry));
      t->put("BC06", Value(int64_t{1}));
      dbf::Status s = t->commit();
      if (!s.ok()) shared::ERRBUCH("BC1000 " + s.message());
    }
    // The appended row is not left locked while the register waits for the next key.
    t->unlock_all();
  }
  shared::DBFCLOSE(state);
  scr().restore(saved);
}

std::optional<ArtTreffer> LASUCH() {
  std::optional<ArtTreffer> result;
  Picker p;
  p.table = "LA1000";
  p.indexes = {"LA1001", "LA1002", "LA1003"};
  p.orders = 3;
  p.line = [](const dbf::Table& t) {
    return pad(t.get("LA05").as_text(), 12) + " " + pad(t.get("LA06").as_text(), 30) + " " +
           pad(t.get("LA07").as_text(), 30) + " " + xbase::num_to_text(t.get("LA16").as_number(), 3, 0);
  };
  p.numeric = [](int) { return false; };
  p.label = [&p](int order) {
    if (order == 1) return std::string("Nummer :");
    if (order == 2) return std::string(p.filtered ? "Artikel*:" : "Artikel :");
    return std::string("Gruppe :");
  };
  p.enter = [&result](dbf::Table& t) {
    if (t.get("LA04").as_integer() <= 0) return;
    ArtTreffer h;
    h.article = t.get("LA04").as_integer();
    h.text = t.get("LA06").as_text();
    h.quantity = 1;
    h.price_unit = t.get("LA20").as_number();
    h.purchase = h.purchase2 = purchase_price(t);
    h.vat_group = t.get("LA26").as_integer();
    h.serial_flag = trim(t.get("LA27").as_text());
    result = h;
  };
  p.extra = [&p](int key) {
    if (key == k::F(3)) {
      if (!p.t->eof() && !p.t->deleted()) LAEAN(p.t->get("LA04").as_integer());
      p.browser->refresh_all();
      return true;
    }
    if (key != k::F(10)) return false;
    if (trim(p.search).empty()) {
      console::alert("Suchbegriff nicht eingeben!");
      return true;
    }
    if (p.t->order() == 2) {
      p.settle();  // a second search looks among the hits of the first
      p.contains_search();
    } else {
      const int order = p.t->order();
      std::vector<uint32_t> hits = LLNRSCAN(p.search);
      p.t->set_order(order);
      p.full_text(hits);
    }
    return true;
  };
  p.run();
  return result;
}

int64_t KSSUCH(int64_t any, const std::function<void(int64_t)>& collector) {
  auto& r = ctx().receipt;
  Picker p;
  p.table = "KS1000";
  p.indexes = {"KS1005", "KS1002", "KS1004", "KS1007"};
  p.orders = 4;
  p.line = [](const dbf::Table& t) {
    std::string name = trim(t.get("KS07").as_text()) + " " + trim(t.get("KS08").as_text());
    return xbase::num_to_text(t.get("KS04").as_number(), 7, 0) + " " + pad(name, 50) + " " + t.get("KS09").as_text();
  };
  p.numeric = [](int order) { return order == 1; };
  p.label = [&p](int order) {
    static const char* const kNames[] = {"Nummer", "Name", "Anschrift", "Liefer"};
    return std::string(kNames[std::clamp(order, 1, 4) - 1]) + (p.filtered ? "*:" : " :");
  };
  p.enter = [&r, &collector](dbf::Table& t) {
    const int64_t customer = t.get("KS04").as_integer();
    r.NPOSKUN = customer;
    r.CPOSKUN = t.get("KS07").as_text();
    if (trim(t.get("KS30").as_text()) == "S") {
      console::alert("Achtung Kunden " + trim(t.get("KS07").as_text()) + " gesperrt!");
    }
    const std::string cost = pad(t.get("KS05").as_text(), 3);
    if (customer < 9000000 && !trim(cost).empty()) console::alert("Achtung Kostenstelle " + cost + " !");
    if (!trim(t.get("KS21").as_text()).empty()) r.CPOSTYP = pad(t.get("KS21").as_text(), 20);
    if (collector) collector(customer);
  };
  p.extra = [&p](int key) {
    if (key != k::F(10)) return false;
    if (p.t->order() == 1) {
      console::alert("Volltextsuche nicht verf\x81gbar!");
    } else if (trim(p.search).empty()) {
      console::alert("Suchbegriff nicht eingeben!");
    } else {
      p.settle();
      p.contains_search();
    }
    return true;
  };
  p.run();
  return any;
}

namespace {
void code_picker(const char* table, const char* index, const char* number_field, const char* name_field,
                 size_t blanks, std::string& target) {
  Picker p;
  p.table = table;
  p.indexes = {index};
  p.top = 5;
  p.left = 10;
  p.bottom = 18;
  p.right = 70;
  p.line = [=](const dbf::Table& t) {
    return xbase::num_to_text(t.get(number_field).as_number(), 4, 0) + " " + t.get(name_field).as_text() +
           std::string(blanks, ' ');
  };
  p.numeric = [](int) { return true; };
  p.label = [](int) { return std::string("Nummer :"); };
  p.enter = [&](dbf::Table& t) {
    target = code_text(t.get(number_field).as_integer(), t.get(name_field).as_text());
  };
  p.run();
}
}  // namespace

void ZASUCH() { code_picker("ZA1000", "ZA1001", "ZA04", "ZA05", 30, ctx().receipt.CPOSTYP); }
void LUSUCH() { code_picker("LU1000", "LU1001", "LU04", "LU05", 40, ctx().receipt.CPOSLAG); }

std::string KSNAME(int64_t customer) {
  KeepSelection keep;
  std::string out = ctx().receipt.CPOSKUN;
  shared::DBFSTATUS state = shared::DBFOPEN("KS1000");
  if (state.empty()) return out;
  dbf::Table* t = dbf::workspace().table(state.area);
  if (shared::DBFINDEX({"KS1005"}).ok() && t->seek(Value(customer), dbf::SeekMode::kExact).ok() && t->found()) {
    out = t->get("KS07").as_text();
  }
  shared::DBFCLOSE(state);
  return out;
}

std::string ZATEXT(int64_t number) { return code_of("ZA1000", "ZA1001", "ZA04", "ZA05", number); }
std::string LUTEXT(int64_t number) { return code_of("LU1000", "LU1001", "LU04", "LU05", number); }

}  // namespace reg
