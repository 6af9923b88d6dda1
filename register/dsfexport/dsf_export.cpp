#include "register/dsfexport/dsf_export.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <unordered_map>

#include "platform/system/paths.h"
#include "platform/xbase/date.h"
#include "platform/xbase/number.h"
#include "register/lookup/pickers.h"
#include "register/pricing/totals.h"
#include "register/state/closing_layout.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "shared/console_ui.h"
#include "shared/logs.h"
#include "shared/screen.h"
#include "shared/ui.h"

namespace reg {

namespace {

using dsf::E;
using dsf::N;
using dsf::T;
using xbase::Value;

constexpr const char* kDone = "DSFinV-K Daten exportiert!";
constexpr const char* kFailed = "ERROR DSFinV-K Schnittstelle!";
// The status box while the export runs, its steps (the table read, the documents, the closings) and how
// often a long table's rows counted so far are shown.
constexpr const char* kExporting = "DSFinV-K Export...";
const std::string kStep = "DSFinV-K Export ";
constexpr uint64_t kRowsPerStep = 1000;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\0')) --e;
  return std::string(s.substr(b, e - b));
}

using xbase::round_cents;
int64_t cents(double v) { return std::llround(v * 100); }

// The number in the first three characters of a code text ("001-Verkauf"), 0 when there is none.
int64_t code_number(const std::string& code) {
  std::string head = trim(code.substr(0, std::min<size_t>(3, code.size())));
  char* end = nullptr;
  long long n = std::strtoll(head.c_str(), &end, 10);
  return end == head.c_str() ? 0 : n;
}
// The name of a code text: from its fifth character, trimmed.
std::string code_name(const std::string& code) { return code.size() > 4 ? trim(code.substr(4)) : ""; }

// The closing number column: empty for documents that belong to no closing yet.
dsf::Value closing_number(const DsfContext& c) {
  return c.CZNR.empty() ? E() : N(static_cast<double>(std::strtoll(c.CZNR.c_str(), nullptr, 10)));
}

// A field of the current record by its position; nil when the table has no such field.
Value field(const dbf::Table* t, int i) { return i >= 0 ? t->get(i) : Value(); }

// A number field of the current record read straight from its stored digits ("  -12.50"), for the
// passes over a year's rows; anything else in it is read through the table store. 0 when absent.
double number(const dbf::Table* t, int i) {
  if (i < 0) return 0;
  if (t->field(i).type == 'N') {
    std::string_view s = t->raw(i);
    size_t p = 0;
    while (p < s.size() && s[p] == ' ') ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
    int64_t whole = 0, fraction = 0, scale = 1;
    int digits = 0;
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 15; ++p, ++digits) whole = whole * 10 + (s[p] - '0');
    if (p < s.size() && s[p] == '.') {
      for (++p; p < s.size() && s[p] >= '0' && s[p] <= '9' && digits < 15; ++p, ++digits) {
        fraction = fraction * 10 + (s[p] - '0');
        scale *= 10;
      }
    }
    while (p < s.size() && s[p] == ' ') ++p;
    if (p == s.size()) {
      const double v = static_cast<double>(whole) + static_cast<double>(fraction) / static_cast<double>(scale);
      return negative ? -v : v;
    }
  }
  return t->get(i).as_number();
}
int64_t whole(const dbf::Table* t, int i) { return static_cast<int64_t>(number(t, i)); }
// A character field of the current record, trimmed, read straight from its stored bytes; other fields
// through the table store. "" when absent.
std::string text_of(const dbf::Table* t, int i) {
  if (i < 0) return "";
  if (t->field(i).type == 'C') return trim(t->raw(i));
  return trim(t->get(i).as_text());
}

// Only this register's rows are exported: in a shared installation the receipt tables carry the
// register number of every row.
bool own_row(const dbf::Table* t, int register_field) {
  if (ctx().paths.NPATH != 2 || register_field < 0) return true;
  return whole(t, register_field) == ctx().settings.NKASSE;
}

struct ClosingRef {
  std::string id, created, number;
  int64_t first = 0, last = 0, nr = 0;  // first and last receipt counted; the closing's number
  size_t order = 0;                     // its place in the table
  bool in_period = false;               // its business day lies in the export's period
  bool holds(int64_t receipt) const { return first <= receipt && receipt <= last; }
};

// The closings of this register by number, and for each the latest creation time among it and those before
// it: the first closing made at or after a moment is then found by a binary search, whatever the order of
// the creation times (a clock set back).
struct Closings {
  std::vector<ClosingRef> list;
  std::vector<std::string> latest;
  void seal() {
    std::stable_sort(list.begin(), list.end(), [](const ClosingRef& x, const ClosingRef& y) { return x.nr < y.nr; });
    latest.clear();
    for (const ClosingRef& z : list) latest.push_back(latest.empty() ? z.created : std::max(latest.back(), z.created));
  }
  // The first closing in number order made at or after `at` ("yyyy-mm-ddThh:mm:ss"), nullptr when none was.
  const ClosingRef* made_after(const std::string& at) const {
    const auto it = std::lower_bound(latest.begin(), latest.end(), at);
    return it == latest.end() ? nullptr : &list[static_cast<size_t>(it - latest.begin())];
  }
};

// The business day of a closing record ("yyyy-mm-dd") as a date; empty when it holds none.
xbase::Date business_day(std::string day) {
  day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
  return xbase::date_from_dtos(day);
}
bool in_period(xbase::Date day, xbase::Date from, xbase::Date to) { return !day.empty() && !(day < from) && !(day > to); }

struct Article {
  int64_t id = 0;
  std::string code = "div", unit = "ST", group_id = "999", group_name = "SONSTIGE", ean;
  bool found = false, ean_found = false;
};

// The articles of the period's lines, found again by id during a pass over a table of a million rows:
// a plain array over the range of ids when it is not too wide, else a hash.
class ArticleIndex {
 public:
  void add(int64_t id) { ids_.push_back(id); }
  // Ends the adding: one entry per article, found by id from then on.
  void seal() {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    list_.resize(ids_.size());
    for (size_t i = 0; i < ids_.size(); ++i) list_[i].id = ids_[i];
    ids_ = {};
    if (list_.empty()) return;
    low_ = list_.front().id;
    const int64_t high = list_.back().id;
    if (high - low_ < (int64_t{1} << 24)) {
      dense_.assign(static_cast<size_t>(high - low_ + 1), -1);
      for (size_t i = 0; i < list_.size(); ++i) dense_[static_cast<size_t>(list_[i].id - low_)] = static_cast<int32_t>(i);
    }
  }
  Article* find(int64_t id) {
    if (list_.empty()) return nullptr;
    if (!dense_.empty()) {
      if (id < low_ || id - low_ >= static_cast<int64_t>(dense_.size())) return nullptr;
      const int32_t i = dense_[static_cast<size_t>(id - low_)];
      return i < 0 ? nullptr : &list_[static_cast<size_t>(i)];
    }
    auto it = std::lower_bound(list_.begin(), list_.end(), id, [](const Article& a, int64_t v) { return a.id < v; });
    return it == list_.end() || it->id != id ? nullptr : &*it;
  }
  std::vector<Article>& list() { return list_; }

 private:
  std::vector<int64_t> ids_;
  std::vector<Article> list_;  // by rising id
  std::vector<int32_t> dense_;
  int64_t low_ = 0;
};

struct Line {
  int64_t article = 0;
  double quantity = 0, price_unit = 0;
  int64_t vat = 0;
  double price = 0, total = 0;  // total signed with the quantity
  std::string text;
};

struct Split {
  int64_t key;
  double gross, net, vat;
};

// The business case of a document without lines of its own, by its cash-book kind: deposits, payouts and
// voucher sales are no turnover.
const char* business_case(int64_t kind) {
  return kind == 3 ? "Einzahlung" : kind == 4 ? "Auszahlung" : kind == 5 ? "MehrzweckgutscheinKauf" : "Umsatz";
}
constexpr const char* kRedemption = "MehrzweckgutscheinEinloesung";

// The standard's payment type of a receipt's payment-type number; "Keine" for a type that is neither cash
// nor a card nor a payment service (delivery notes, invoices).
const char* payment_type(int64_t type, const ReceiptState& r) {
  if (type == r.NARTBAR) return "Bar";
  if (type == r.NARTEC) return "ECKarte";
  if (r.NARTMAX > 0 && type == r.NARTMAX) return "Kreditkarte";
  if (r.NARTPAL > 0 && type == r.NARTPAL) return "ElZahlungsdienstleister";
  return "Keine";
}

// The closing of this register that counted a closed receipt, nullptr when none of `closings` (in number
// order) holds it. The receipt keeps its closing's number in a field of the shared receipt table that other
// programs may write, so the number is taken only when it is one (whole, above 0) of a closing whose
// receipt range holds the receipt; otherwise, and for receipts closed before the number was kept, the
// first closing in table order whose range holds it.
const ClosingRef* counting_closing(const std::vector<ClosingRef>& closings, int64_t receipt, double kept) {
  const ClosingRef* found = nullptr;
  auto take_first = [&](const ClosingRef& z) {
    if (z.holds(receipt) && (!found || z.order < found->order)) found = &z;
  };
  if (kept > 0 && kept <= 1e15 && kept == std::floor(kept)) {
    const int64_t nr = static_cast<int64_t>(kept);
    for (const ClosingRef& z : closings) {
      if (z.nr == nr) take_first(z);
    }
  }
  if (!found) {
    for (const ClosingRef& z : closings) take_first(z);
  }
  return found;
}

// An amount as the logs show it: "-12.50".
std::string amount_text(double v) {
  const int64_t c = cents(v);
  const uint64_t a = c < 0 ? -static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  const std::string hundredths = std::to_string(a % 100);
  return (c < 0 ? "-" : "") + std::to_string(a / 100) + "." + (a % 100 < 10 ? "0" : "") + hundredths;
}

// Rising numbers as runs: "96,101-103,105"; "keine" for none.
std::string number_runs(const std::vector<int64_t>& numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] <= numbers[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(numbers[i]);
    if (numbers[j] != numbers[i]) out += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return out.empty() ? "keine" : out;
}

// A date as "yyyy-mm-dd".
std::string iso_date(xbase::Date d) {
  const std::string s = xbase::date_to_dtos(d);
  return s.size() == 8 ? s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) : "";
}

}  // namespace

void DsfVatSums::add_case(const std::string& type, int64_t key, double gross, double net, double vat) {
  auto it = std::find_if(cases.begin(), cases.end(), [&](const DsfCaseSum& c) { return c.type == type && c.key == key; });
  if (it == cases.end()) it = cases.insert(cases.end(), DsfCaseSum{type, key, 0, 0, 0});
  it->gross = round_cents(it->gross + gross);
  it->net = round_cents(it->net + net);
  it->vat = round_cents(it->vat + vat);
}

void DsfVatSums::take_document(int64_t number) {
  if (first == 0 || number < first) first = number;
  if (number > last) last = number;
}

DsfVatSums& DsfContext::sums(const std::string& closing) {
  // Documents come by number, so one closing's documents follow each other: its entry is the last one
  // used, most of the time.
  if (last_sums_ < AMST.size() && AMST[last_sums_].closing == closing) return AMST[last_sums_];
  for (size_t i = 0; i < AMST.size(); ++i) {
    if (AMST[i].closing == closing) {
      last_sums_ = i;
      return AMST[i];
    }
  }
  AMST.push_back({closing, {}, 0, 0, 0, {}, 0, 0, false});
  last_sums_ = AMST.size() - 1;
  return AMST.back();
}

int64_t UST2DSF(int64_t vat_code) { return vat_code == 1 || vat_code == 2 ? vat_code : 6; }

std::string dsf_folder() { return sys::program_dir() + "/dsf"; }

void DSF2CSV(DsfContext& c, std::string_view file, std::initializer_list<dsf::Value> values) {
  if (c.files) c.files->row(file, values);
}

std::string GETMAC(const std::string& net_folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> interfaces;
  std::error_code ec;
  for (fs::directory_iterator it(net_folder, ec), end; !ec && it != end; it.increment(ec)) {
    interfaces.push_back(it->path());
  }
  std::sort(interfaces.begin(), interfaces.end());
  auto read_line = [](const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return trim(line);
  };
  std::string result;
  for (const fs::path& p : interfaces) {
    if (p.filename() == "lo" || read_line(p / "type") == "772") continue;  // 772: the loopback device type
    std::string hex;
    for (char ch : read_line(p / "address")) {
      if (ch == ':') continue;
      hex += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (hex.size() != 12 || hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) continue;
    if (hex == "000000000000") continue;
    result = hex;
  }
  return result;
}

bool LAUFDATEN(xbase::Date from, xbase::Date to, DsfContext& c) {
  const RegisterContext& rc = ctx();
  const ReceiptState& r = rc.receipt;
  OpenTable kt2, kt3, kt5, kt7, la, gp, bc;
  if (!(kt2.open("KT2000", {"KT2001"}) && kt3.open("KT3000", {"KT3001"}) && kt5.open("KT5000", {"KT5001"}) &&
        kt7.open("KT7000", {}) && la.open("LA1000", {"LA1004"}) && gp.open("GP1000", {"GP1002"}) &&
        bc.open("BC1000", {"BC1001"}))) {
    return false;
  }
  const std::string seller = r.CPOSUSE;
  const int64_t seller_id = code_number(seller);
  const std::string seller_name = code_name(seller);
  const std::string customer = trim(r.CPOSKUN);
  const int64_t customer_id = r.NPOSKUN;
  const std::string location = code_name(r.CPOSLAG);
  // A year holds hundreds of thousands of rows: each table is read in one pass in natural order and its
  // rows are matched to the documents in memory. Rows of one number keep their natural order, which is
  // their order in the number index.
  bool read_ok = true;
  auto pass = [&](dbf::Table* t, const std::function<void()>& visit) {
    const std::string step = kStep + t->alias();
    shared::StatusBox::step(step);
    uint64_t rows = 0;
    dbf::Status s = t->scan_records([&] {
      if (++rows % kRowsPerStep == 0) shared::StatusBox::step(step + " " + std::to_string(rows));
      visit();
      return dbf::Status::ok_status();
    });
    if (!s.ok()) {
      shared::ERRBUCH("DSF " + t->alias() + " " + s.message());
      read_ok = false;
    }
  };

  // The closings of this register, for finding the closing of each document; in the order they were made:
  // by their number (creation times of one second do not tell them apart).
  Closings closings;
  // The lowest receipt a closing of the period counted: receipts before the period from it on may be its.
  int64_t lowest_counted = 0;
  {
    dbf::Table* t = kt7.t;
    const int f0 = t->field_index("KT00"), f1 = t->field_index("KT01"), f2 = t->field_index("KT02"),
              f3 = t->field_index("KT03"), f5 = t->field_index("KT05"), f6 = t->field_index("KT06");
    const std::string own = trim(c.CKID);
    pass(t, [&] {
      std::string id = trim(field(t, f0).as_text());
      if (id != own) return;
      ClosingRef z{id, trim(field(t, f1).as_text()), std::to_string(whole(t, f2)), whole(t, f5), whole(t, f6),
                   whole(t, f2), closings.list.size()};
      z.in_period = in_period(business_day(text_of(t, f3)), from, to);
      if (z.in_period && z.first > 0 && (lowest_counted == 0 || z.first < lowest_counted)) lowest_counted = z.first;
      closings.list.push_back(std::move(z));
    });
    closings.seal();
  }

  // The cash-book rows of this register in the period, by rising document number.
  struct Doc {
    int64_t number = 0, kind = 0;
    double gross = 0, net = 0, vat_full = 0, vat_reduced = 0;
    std::string date, time, text;
    bool header = false;
    int64_t pay_type = 0, state = 0;
    double closing_kept = 0;  // the closing number the receipt keeps, as the shared field holds it
    double vouchers = 0;
    size_t first_line = 0, line_count = 0;  // its range in the lines read
  };
  std::vector<Doc> docs;
  // Receipts dated before the period that a closing of the period may have counted.
  std::vector<int64_t> earlier_receipts;
  {
    dbf::Table* k = kt5.t;
    const int k_date = k->field_index("KT01"), k_number = k->field_index("KT04"), k_time = k->field_index("KT05"),
              k_kind = k->field_index("KT06"), k_text = k->field_index("KT07"), k_net = k->field_index("KT08"),
              k_vat = k->field_index("KT09"), k_vat2 = k->field_index("KT10"), k_gross = k->field_index("KT11"),
              k_register = k->field_index("KT13");
    pass(k, [&] {
      if (whole(k, k_register) != rc.settings.NKASSE) return;
      const xbase::Date date = field(k, k_date).as_date();
      if (date.empty() || date > to) return;
      if (date < from) {
        // A closing of the period made after midnight holds documents of the day before: its cash movements
        // count among its payments.
        const int64_t kind = whole(k, k_kind), doc = whole(k, k_number);
        if (kind == 1 || kind == 2) {
          if (lowest_counted > 0 && doc >= lowest_counted) earlier_receipts.push_back(doc);
          return;
        }
        const ClosingRef* z = closings.made_after(iso_date(date) + "T" + text_of(k, k_time));
        if (z && z->in_period) {
          DsfVatSums& sums = c.sums(z->number);
          sums.movement_cents += cents(number(k, k_gross));
          sums.take_document(doc);
        }
        return;
      }
      Doc d;
      d.number = whole(k, k_number);
      d.kind = whole(k, k_kind);
      d.gross = round_cents(number(k, k_gross));
      d.net = round_cents(number(k, k_net));
      d.vat_full = round_cents(number(k, k_vat));
      d.vat_reduced = round_cents(number(k, k_vat2));
      d.date = iso_date(date);
      d.time = text_of(k, k_time);
      d.text = text_of(k, k_text);
      docs.push_back(std::move(d));
    });
    std::stable_sort(docs.begin(), docs.end(), [](const Doc& x, const Doc& y) { return x.number < y.number; });
    std::sort(earlier_receipts.begin(), earlier_receipts.end());
    for (const ClosingRef& z : closings.list) {
      if (!z.in_period || z.first <= 0) continue;
      const auto it = std::lower_bound(earlier_receipts.begin(), earlier_receipts.end(), z.first);
      if (it != earlier_receipts.end() && *it <= z.last) c.sums(z.number).receipts_before_period = true;
    }
  }
  // Each number's first document (a number booked twice shares its header, vouchers and lines, as a seek
  // by number would find them).
  std::unordered_map<int64_t, Doc*> by_number;
  by_number.reserve(docs.size());
  for (Doc& d : docs) by_number.emplace(d.number, &d);
  auto doc_of = [&](int64_t number) -> Doc* {
    auto it = by_number.find(number);
    return it == by_number.end() ? nullptr : it->second;
  };
  {
    dbf::Table* h = kt2.t;
    const int h_number = h->field_index("KT04"), h_pay = h->field_index("KT08"), h_state = h->field_index("KT10"),
              h_register = h->field_index("KT16"), h_closing = h->field_index(kReceiptClosing);
    pass(h, [&] {
      Doc* d = doc_of(whole(h, h_number));
      if (!d || d->header || !own_row(h, h_register)) return;
      d->header = true;
      d->pay_type = whole(h, h_pay);
      d->state = whole(h, h_state);
      d->closing_kept = number(h, h_closing);
    });
  }
  {
    dbf::Table* g = gp.t;
    const int g_number = g->field_index("GP05"), g_amount = g->field_index("GP07"), g_register = g->field_index("GP06");
    pass(g, [&] {
      Doc* d = doc_of(whole(g, g_number));
      if (d && own_row(g, g_register)) d->vouchers += number(g, g_amount);
    });
  }
  ArticleIndex articles;
  std::vector<std::pair<size_t, Line>> read_lines;  // document index, line
  read_lines.reserve(std::min<size_t>(kt3.t->reccount(), docs.size() * 8 + 16));
  {
    dbf::Table* l = kt3.t;
    const int l_number = l->field_index("KT04"), l_article = l->field_index("KT05"), l_qty = l->field_index("KT06"),
              l_unit = l->field_index("KT07"), l_price = l->field_index("KT08"), l_total = l->field_index("KT09"),
              l_vat = l->field_index("KT10"), l_text = l->field_index("KT12"), l_register = l->field_index("KT14");
    pass(l, [&] {
      Doc* d = doc_of(whole(l, l_number));
      if (!d || !own_row(l, l_register)) return;
      Line ln;
      ln.article = whole(l, l_article);
      articles.add(ln.article);
      ln.quantity = number(l, l_qty);
      ln.price_unit = number(l, l_unit);
      ln.price = round_cents(number(l, l_price));
      ln.total = round_cents(signed_line_total(ln.quantity, number(l, l_total)));
      ln.vat = whole(l, l_vat);
      ln.text = text_of(l, l_text);
      read_lines.emplace_back(static_cast<size_t>(d - docs.data()), std::move(ln));
    });
  }
  // The articles of the lines and their first EAN code: a few are sought, many are read in one pass.
  {
    dbf::Table* a = la.t;
    const int a_id = a->field_index("LA04"), a_code = a->field_index("LA05"), a_group = a->field_index("LA09"),
              a_unit = a->field_index("LA21");
    articles.seal();
    auto take = [&](Article& art) {
      const std::string group = field(a, a_group).as_text();
      art.found = true;
      art.code = trim(field(a, a_code).as_text());
      art.unit = trim(field(a, a_unit).as_text());
      art.group_id = group.substr(0, std::min<size_t>(3, group.size()));
      art.group_name = code_name(group);
    };
    if (articles.list().size() * 8 < a->reccount()) {
      for (Article& art : articles.list()) {
        if (a->seek(Value(art.id), dbf::SeekMode::kExact).ok() && a->found()) take(art);
      }
    } else {
      pass(a, [&] {
        Article* art = articles.find(whole(a, a_id));
        if (art && !art->found) take(*art);
      });
    }
    dbf::Table* b = bc.t;
    const int b_id = b->field_index("BC04"), b_code = b->field_index("BC05");
    if (articles.list().size() * 8 < b->reccount()) {
      for (Article& art : articles.list()) {
        if (b->seek(Value(art.id), dbf::SeekMode::kExact).ok() && b->found()) art.ean = trim(field(b, b_code).as_text());
      }
    } else {
      pass(b, [&] {
        Article* art = articles.find(whole(b, b_id));
        if (art && !art->ean_found) {
          art->ean_found = true;
          art->ean = trim(field(b, b_code).as_text());
        }
      });
    }
  }
  if (!read_ok) return false;
  // The lines by document, each document's in their natural order.
  auto by_document = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (!std::is_sorted(read_lines.begin(), read_lines.end(), by_document)) {
    std::stable_sort(read_lines.begin(), read_lines.end(), by_document);
  }
  for (size_t i = 0; i < read_lines.size(); ++i) {
    Doc& d = docs[read_lines[i].first];
    if (d.line_count++ == 0) d.first_line = i;
  }

  // The code text of a payment type, trimmed, looked up once per type.
  std::unordered_map<int64_t, std::string> pay_names;
  auto payment_name = [&](int64_t type) -> const std::string& {
    auto it = pay_names.find(type);
    if (it == pay_names.end()) it = pay_names.emplace(type, trim(ZATEXT(type))).first;
    return it->second;
  };

  std::vector<Split> split;
  const Doc* previous = nullptr;
  shared::StatusBox::step(kStep + "Belege");
  for (const Doc& doc : docs) {
    // A number booked twice: its second cash-book row finds the same header, vouchers and lines.
    const Doc& shared_doc = previous && previous->number == doc.number ? *previous : doc;
    if (&shared_doc == &doc) previous = &doc;
    const int64_t number = doc.number;
    const int64_t kind = doc.kind;
    const double gross = doc.gross;
    const bool header = shared_doc.header;
    const double vouchers = header ? round_cents(shared_doc.vouchers) : 0;
    const auto lines = std::span(read_lines).subspan(shared_doc.first_line, shared_doc.line_count);
    const std::string& text = doc.text;
    const std::string& time = doc.time;

    c.CZID = c.CKID;
    c.CZTS.clear();
    c.CZNR.clear();
    const bool sale = kind == 1 || kind == 2;
    // A receipt sits in the closing that counted it; a receipt still open belongs to none yet. Other
    // documents (cash movements, delivery notes) belong to the first closing made after them.
    auto take = [&](const ClosingRef& z) {
      c.CZID = z.id;
      c.CZTS = z.created;
      c.CZNR = z.number;
    };
    const bool open_receipt = sale && header && shared_doc.state == 0;
    const bool closed_receipt = sale && header && shared_doc.state == 1;
    const ClosingRef* counted =
        closed_receipt ? counting_closing(closings.list, number, shared_doc.closing_kept) : nullptr;
    if (counted) {
      take(*counted);
    } else if (!open_receipt) {
      if (const ClosingRef* z = closings.made_after(doc.date + "T" + time)) take(*z);
    }
    const dsf::Value znr = closing_number(c);
    DsfVatSums& sums = c.sums(c.CZNR);
    sums.take_document(number);

    // The VAT of each line: the receipt's own VAT of its group (what it booked) shared over the group's
    // lines. A voucher redeemed is a line of its own without VAT; a document without lines is one line
    // without VAT of its business case.
    std::vector<double> line_vat(lines.size(), 0.0);
    for (int64_t group : {1, 2}) {
      std::vector<double> totals;
      for (const auto& [doc_index, ln] : lines) {
        if (ln.vat == group) totals.push_back(ln.total);
      }
      const std::vector<double> shares = share_vat(totals, group, group == 1 ? doc.vat_full : doc.vat_reduced);
      size_t k = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].second.vat == group) line_vat[i] = shares[k++];
      }
    }
    const bool redeemed = sale && header && cents(vouchers) != 0;
    split.clear();
    auto add_split = [&](int64_t key, double g, double v) {
      auto it = std::find_if(split.begin(), split.end(), [&](const Split& x) { return x.key == key; });
      if (it == split.end()) it = split.insert(split.end(), Split{key, 0, 0, 0});
      it->gross = round_cents(it->gross + g);
      it->vat = round_cents(it->vat + v);
      it->net = round_cents(it->gross - it->vat);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& ln = lines[i].second;
      add_split(UST2DSF(ln.vat), ln.total, line_vat[i]);
      sums.add_case("Umsatz", UST2DSF(ln.vat), ln.total, round_cents(ln.total - line_vat[i]), line_vat[i]);
    }
    if (redeemed) {
      add_split(6, -vouchers, 0);
      sums.add_case(kRedemption, 6, -vouchers, -vouchers, 0);
    }
    if (lines.empty()) {
      add_split(6, gross, 0);
      sums.add_case(business_case(kind), 6, gross, gross, 0);
    }

    const std::string id = std::to_string(number);
    std::string type = "AVSonstige";
    if (sale) type = header && (shared_doc.state == 3 || shared_doc.state == 4) ? "AVTransfer" : "Beleg";
    const std::string moment = doc.date + "T" + time;
    DSF2CSV(c, "transactions.csv",
            {T(c.CZID), T(c.CZTS), znr, T(id), N(static_cast<double>(number)), T(type), T(sale ? "" : text), E(), E(),
             T(moment), T(moment), N(static_cast<double>(seller_id)), T(seller_name), N(gross), T(customer),
             N(static_cast<double>(customer_id))});
    for (const Split& s : split) {
      DSF2CSV(c, "transactions_vat.csv",
              {T(c.CZID), T(c.CZTS), znr, T(id), N(static_cast<double>(s.key)), N(s.gross), N(s.net), N(s.vat)});
    }
    if (header) DSF2CSV(c, "allocation_groups.csv", {T(c.CZID), T(c.CZTS), znr, T(id), T(location)});

    // One payment type and one name for each payment: cash movements are cash; a receipt is paid by its
    // payment type. The closing's payments are its record's and its cash movements.
    const int64_t pay_number = sale ? (header ? shared_doc.pay_type : -1) : r.NARTBAR;
    const std::string pay = sale && !header ? "Keine" : payment_type(pay_number, r);
    const std::string& pay_name = pay_number < 0 ? pay : payment_name(pay_number);
    DSF2CSV(c, "datapayment.csv",
            {T(c.CZID), T(c.CZTS), znr, T(id), T(pay), T(pay_name), T("EUR"), N(gross), N(gross)});
    if (!sale) sums.movement_cents += cents(gross);
    if (closed_receipt) {
      sums.receipts.push_back(number);
      sums.receipts_paid = round_cents(sums.receipts_paid + gross);
      if (pay == "Bar") sums.receipts_cash = round_cents(sums.receipts_cash + gross);
    }

    if (lines.empty()) {
      DSF2CSV(c, "lines.csv",
              {T(c.CZID), T(c.CZTS), znr, T(id), T("1"), E(), T(text), E(), T(business_case(kind)), E(), E(), E(), E(),
               E(), E(), T("999"), T("SONSTIGE"), N(1), N(1), T("ST"), N(gross)});
      DSF2CSV(c, "lines_vat.csv", {T(c.CZID), T(c.CZTS), znr, T(id), T("1"), N(6), N(gross), N(gross), N(0)});
      continue;
    }
    int n = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& ln = lines[i].second;
      ++n;
      static const Article kNone;
      const Article* found = articles.find(ln.article);
      const Article& art = found ? *found : kNone;
      DSF2CSV(c, "lines.csv",
              {T(c.CZID), T(c.CZTS), znr, T(id), N(n), E(), T(ln.text), E(), T("Umsatz"), E(), E(), E(), E(),
               T(art.code), T(art.ean), T(art.group_id), T(art.group_name), N(ln.quantity), N(ln.price_unit),
               T(art.unit), N(ln.price)});
      DSF2CSV(c, "lines_vat.csv",
              {T(c.CZID), T(c.CZTS), znr, T(id), N(n), N(static_cast<double>(UST2DSF(ln.vat))), N(ln.total),
               N(round_cents(ln.total - line_vat[i])), N(line_vat[i])});
    }
    if (redeemed) {
      ++n;
      DSF2CSV(c, "lines.csv",
              {T(c.CZID), T(c.CZTS), znr, T(id), N(n), E(), T("GUTSCHEIN"), E(), T(kRedemption), E(), E(), E(), E(),
               E(), E(), T("999"), T("SONSTIGE"), N(1), N(1), T("ST"), N(-vouchers)});
      DSF2CSV(c, "lines_vat.csv", {T(c.CZID), T(c.CZTS), znr, T(id), N(n), N(6), N(-vouchers), N(-vouchers), N(0)});
    }
  }
  return true;
}

bool STAMDATEN(xbase::Date from, xbase::Date to, DsfContext& c) {
  OpenTable kt7;
  if (!kt7.open("KT7000", {})) return false;
  std::string system;
  if (utsname u{}; uname(&u) == 0) system = std::string(u.sysname) + " " + u.release;
  const std::string serial = GETMAC();
  const std::string own = trim(c.CKID);
  const ReceiptState& r = ctx().receipt;
  const std::string cash_name = trim(ZATEXT(r.NARTBAR)), card_name = trim(ZATEXT(r.NARTEC));
  dbf::Table* t = kt7.t;
  auto text = [&](const char* name) { return trim(t->get(name).as_text()); };
  static const DsfVatSums kNoDocuments;
  shared::StatusBox::step(kStep + "Abschl\x81" "sse");
  for (t->go_top(); !t->eof(); t->skip(1)) {
    if (text("KT00") != own || !in_period(business_day(text("KT03")), from, to)) continue;
    c.CZID = text("KT00");
    c.CZTS = text("KT01");
    c.CZNR = std::to_string(t->get("KT02").as_integer());
    const dsf::Value znr = closing_number(c);
    const DsfVatSums* found = nullptr;
    for (const DsfVatSums& s : c.AMST) {
      if (s.closing == c.CZNR) found = &s;
    }
    const DsfVatSums& sums = found ? *found : kNoDocuments;
    // The closing's payments are its record's, which counted its receipts (vouchers taken off, delivery
    // notes left out: a sale on account is no payment), and the cash movements filed under it, which are
    // cash; the payments other than cash are the card row, as the record does not tell them apart.
    const int64_t first = t->get("KT05").as_integer();
    const int64_t last = t->get("KT06").as_integer();
    const double record_paid = t->get("KT14").as_number(), record_cash = t->get("KT15").as_number();
    const int64_t all_cents = cents(record_paid) + sums.movement_cents;
    const int64_t cash_cents = cents(record_cash) + sums.movement_cents;
    const double all = static_cast<double>(all_cents) / 100, cash = static_cast<double>(cash_cents) / 100;
    const double card = static_cast<double>(all_cents - cash_cents) / 100;
    // The closed receipts filed under the closing must be those it counted, with the payments it counted:
    // where they are not, the error log names the closing and its receipts. A closing some of whose
    // receipts lie before the period is not held against the part of them that the period shows.
    const int64_t filed_first = sums.receipts.empty() ? 0 : sums.receipts.front();
    const int64_t filed_last = sums.receipts.empty() ? 0 : sums.receipts.back();
    if (!sums.receipts_before_period &&
        (filed_first != first || filed_last != last || cents(sums.receipts_paid) != cents(record_paid) ||
         cents(sums.receipts_cash) != cents(record_cash))) {
      shared::ERRBUCH("DSF ABSCHLUSS " + c.CZNR + " KT7000 " + std::to_string(first) + " bis " + std::to_string(last) +
                      " " + amount_text(record_paid) + " BAR " + amount_text(record_cash) + ", BELEGE " +
                      number_runs(sums.receipts) + " " + amount_text(sums.receipts_paid) + " BAR " +
                      amount_text(sums.receipts_cash));
    }
    // Its first and last document span every document filed under it, cash movements before its first
    // receipt or after its last one included, and never less than its record's receipts (a record that
    // counted no receipt holds 0 for both).
    int64_t span_first = sums.first, span_last = sums.last;
    for (const int64_t receipt : {first, last}) {
      if (receipt <= 0) continue;
      if (span_first == 0 || receipt < span_first) span_first = receipt;
      if (receipt > span_last) span_last = receipt;
    }
    DSF2CSV(c, "cashpointclosing.csv",
            {T(c.CZID), T(c.CZTS), znr, T(t->get("KT03").as_text()), T(text("KT04")),
             N(static_cast<double>(span_first)), N(static_cast<double>(span_last)), T(text("KT07")), T(text("KT08")),
             T(text("KT09")), T(text("KT10")), T(text("KT11")), T(text("KT12")), T(text("KT13")), N(all), N(cash)});
    DSF2CSV(c, "location.csv",
            {T(c.CZID), T(c.CZTS), znr, T(text("KT07")), T(text("KT08")), T(text("KT09")), T(text("KT10")),
             T(text("KT11")), T(text("KT13"))});
    DSF2CSV(c, "cashregister.csv",
            {T(c.CZID), T(c.CZTS), znr, T("Windows-PC"), T(system), T(serial), T("Merovant Kasse"),
             T(ctx().reg.CSOFTVER), T("EUR"), E()});
    // Business cases: turnover by key first, then the cases that are no turnover; a VAT row per key used.
    static const char* const kOrder[] = {"Umsatz", "Einzahlung", "Auszahlung", "MehrzweckgutscheinKauf", kRedemption};
    bool keys_used[7] = {};
    for (const char* type : kOrder) {
      for (int64_t key : {1, 2, 6}) {
        for (const DsfCaseSum& b : sums.cases) {
          if (b.type != type || b.key != key || (cents(b.gross) == 0 && cents(b.vat) == 0)) continue;
          DSF2CSV(c, "businesscases.csv",
                  {T(c.CZID), T(c.CZTS), znr, T(b.type), E(), E(), N(b.key), N(b.gross), N(b.net), N(b.vat)});
          keys_used[key] = true;
        }
      }
    }
    struct Rate {
      int64_t key;
      double rate;
      const char* name;
    };
    for (const Rate& rate : {Rate{1, 19.0, "MWST VOLL"}, Rate{2, 7.0, "MWST HALB"}, Rate{6, 0.0, "MWST NULL"}}) {
      if (keys_used[rate.key]) DSF2CSV(c, "vat.csv", {T(c.CZID), T(c.CZTS), znr, N(rate.key), N(rate.rate), T(rate.name)});
    }
    if (cash_cents != 0) DSF2CSV(c, "payment.csv", {T(c.CZID), T(c.CZTS), znr, T("Bar"), T(cash_name), N(cash)});
    if (all_cents != cash_cents) {
      DSF2CSV(c, "payment.csv", {T(c.CZID), T(c.CZTS), znr, T("ECKarte"), T(card_name), N(card)});
    }
    DSF2CSV(c, "cash_per_currency.csv", {T(c.CZID), T(c.CZTS), znr, T("EUR"), N(cash)});
  }
  return true;
}

bool SAVEDSF(xbase::Date from, xbase::Date to) {
  KeepSelected keep;
  DsfContext c;
  c.CKID = KASSENID();
  const std::string folder = sys::resolve(dsf_folder());
  if (!sys::exists(folder + "/index.xml")) {
    shared::ui().alert(kFailed, {"OK"});
    return false;
  }
  dsf::FileSet files(folder);
  c.files = &files;
  bool ok;
  {
    // A year's export takes seconds: the box shows which table it reads and how many rows so far.
    shared::StatusBox box(kExporting);
    // The receipt-level pass comes first: it collects the VAT sums the closing-level files need.
    ok = files.start() && LAUFDATEN(from, to, c) && STAMDATEN(from, to, c) && files.commit();
  }
  if (!ok) {
    files.abandon();
    shared::ui().alert(kFailed, {"OK"});
    return false;
  }
  shared::ui().alert(kDone, {"OK"});
  shared::open_with_desktop(sys::resolve(folder + "/index.xml"));
  return true;
}

}  // namespace reg
