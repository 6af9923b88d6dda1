#include "register/closing/closing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "platform/dbf/table.h"
#include "platform/serial/serial.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/number.h"
#include "register/documents/seams.h"
#include "register/pricing/totals.h"
#include "register/receipt/receipt.h"
#include "register/request/exchange.h"
#include "register/state/closing_layout.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "register/voucher/voucher.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/screen.h"
#include "shared/serialize.h"
#include "shared/ui.h"

namespace reg {
namespace {

using xbase::Value;

std::string num(double v, int width, int decimals = 2) { return xbase::num_to_text(v, width, decimals); }
std::string whole(double v) { return xbase::num_to_trimmed(v, 0); }

ClosingUpload& upload_hook() {
  static ClosingUpload hook;
  return hook;
}

// The exchange request of one batch of closing records.
bool send_closings(const std::vector<Value>& rows) {
  return DATSEND("http://" + ctx().settings.CWSHOST + "/dat/data.html?type=994&wert=" +
                 xbase::base64_encode(shared::serialize_value(Value::list(xbase::List(rows)))));
}

// The totals of one run: payment rows, group rows, first and last receipt number.
struct Totals {
  PaymentRows rows;
  std::vector<GroupRow> groups;
  int64_t first = 0;
  int64_t last = 0;
};

// The four tables the totals read, with the orders the scans use.
struct Tables {
  OpenTable la, kt2, kt3, kt5;
  bool open() {
    return la.open("LA1000", {"LA1001", "LA1004"}) && kt2.open("KT2000", {"KT2001", "KT2002"}) &&
           kt3.open("KT3000", {"KT3001"}) && kt5.open("KT5000", {"KT5001", "KT5002"});
  }
  void close() {
    kt5.close();
    kt3.close();
    kt2.close();
    la.close();
  }
};

// The group code of an article: the first three characters of its group, "998" when it is not found.
std::string group_code(dbf::Table* la, int64_t article) {
  la->set_order(2);
  if (la->seek(Value(article), dbf::SeekMode::kExact).ok() && la->found()) {
    return pad(la->get("LA09").as_text(), 3);
  }
  return "998";
}

// One line of a document as the line rule needs it.
struct ClosingLine {
  std::string code;  // group code
  int64_t vat = 0;
  double total = 0;  // signed line total
};

// The VAT group a line counts in: 1 full rate, 2 reduced rate, 0 none.
int vat_slot(int64_t vat) { return vat == 1 || vat == 2 ? static_cast<int>(vat) : 0; }

// The receipt's own VAT per group as its cash-book row holds it (KT09 full, KT10 reduced): the closing's
// VAT is the sum of what the receipts booked, never a second computation from the lines. A receipt without
// its cash-book row takes the VAT the booking computes from the same gross sums.
void receipt_vat(dbf::Table* kt5, int64_t number, const double gross[3], double vat[3]) {
  vat[0] = 0;
  vat[1] = xbase::round_cents(gross[1] - POSNETTO(gross[1], 1));
  vat[2] = xbase::round_cents(gross[2] - POSNETTO(gross[2], 2));
  if (!kt5) return;
  kt5->set_order(1);
  if (!kt5->seek(Value(number), dbf::SeekMode::kExact).ok() || !kt5->found()) return;
  for (; !kt5->eof() && kt5->get("KT04").as_integer() == number; kt5->skip(1)) {
    if (kt5->deleted() || !own_document(kt5, kCashRegister)) continue;
    const int64_t kind = kt5->get("KT06").as_integer();
    if (kind != 1 && kind != 2) continue;
    vat[1] = xbase::round_cents(kt5->get("KT09").as_number());
    vat[2] = xbase::round_cents(kt5->get("KT10").as_number());
    return;
  }
}

// The line rule over one document: each line into the payment row's column of its VAT group and into
// its group row, with its share of the receipt's VAT of its group (share_vat), so the group rows add up to
// the receipts' VAT and every row's net + VAT is its gross.
void add_lines(Totals& t, PaymentRow& row, dbf::Table* kt5, int64_t number, const std::vector<ClosingLine>& lines) {
  double gross[3] = {0, 0, 0}, vat[3] = {0, 0, 0};
  std::vector<double> totals[3];
  for (const ClosingLine& l : lines) {
    gross[vat_slot(l.vat)] += l.total;
    totals[vat_slot(l.vat)].push_back(l.total);
  }
  for (double& g : gross) g = xbase::round_cents(g);
  receipt_vat(kt5, number, gross, vat);
  std::vector<double> shares[3];
  for (int g : {0, 1, 2}) shares[g] = share_vat(totals[g], g, vat[g]);
  size_t next[3] = {0, 0, 0};
  for (const ClosingLine& l : lines) {
    const int g = vat_slot(l.vat);
    const double line_vat = shares[g][next[g]++];
    (g == 1 ? row.full : g == 2 ? row.reduced : row.none) += l.total;
    auto it = std::find_if(t.groups.begin(), t.groups.end(),
                           [&](const GroupRow& r) { return r.code == l.code && r.vat_group == l.vat; });
    if (it == t.groups.end()) {
      t.groups.push_back({l.code, 0, 0, 0, 0, l.vat});
      it = t.groups.end() - 1;
    }
    it->gross = xbase::round_cents(it->gross + l.total);
    it->net = xbase::round_cents(it->net + l.total - line_vat);
    if (g == 1) it->vat1 = xbase::round_cents(it->vat1 + line_vat);
    if (g == 2) it->vat2 = xbase::round_cents(it->vat2 + line_vat);
  }
}

// Every line of a receipt of this register through the line rule; the number of lines.
int add_receipt_lines(Totals& t, PaymentRow& row, Tables& tb, int64_t number) {
  dbf::Table* kt3 = tb.kt3.t;
  const int64_t kasse = ctx().settings.NKASSE;
  const bool has_register = kt3->field_index("KT14") >= 0;
  std::vector<ClosingLine> lines;
  if (!kt3->seek(Value(number), dbf::SeekMode::kExact).ok() || !kt3->found()) return 0;
  while (!kt3->eof() && kt3->get("KT04").as_integer() == number) {
    if (!kt3->deleted() && (!has_register || kt3->get("KT14").as_integer() == kasse)) {
      lines.push_back({group_code(tb.la.t, kt3->get("KT05").as_integer()), kt3->get("KT10").as_integer(),
                       signed_line_total(kt3->get("KT06").as_number(), kt3->get("KT09").as_number())});
    }
    kt3->skip(1);
  }
  add_lines(t, row, tb.kt5.t, number, lines);
  return static_cast<int>(lines.size());
}

// The records of this register's receipts in `state`, in index order.
std::vector<uint32_t> receipts_in_state(dbf::Table* kt2, int64_t state) {
  std::vector<uint32_t> out;
  kt2->set_order(2);
  if (!kt2->seek(Value(state), dbf::SeekMode::kExact).ok() || !kt2->found()) return out;
  while (!kt2->eof() && kt2->get("KT10").as_integer() == state) {
    if (!kt2->deleted() && kt2->get("KT16").as_integer() == ctx().settings.NKASSE) out.push_back(kt2->recno());
    kt2->skip(1);
  }
  return out;
}

// Delivery notes in `state` dated from `from` to `to` into the "LIEFERUNG " row.
void add_delivery_notes(Totals& t, Tables& tb, int64_t state, xbase::Date from, xbase::Date to) {
  if (ctx().reg.CIDNR == "0130") return;
  for (uint32_t r : receipts_in_state(tb.kt2.t, state)) {
    tb.kt2.t->go_to(r);
    const xbase::Date d = tb.kt2.t->get("KT05").as_date();
    if (d < from || d > to) continue;
    if (add_receipt_lines(t, t.rows[kRowDelivery], tb, tb.kt2.t->get("KT04").as_integer()) > 0) {
      ++t.rows[kRowDelivery].count;
    }
  }
}

// One receipt into the totals: voucher, payment row, lines, first and last number.
void add_receipt(Totals& t, Tables& tb) {
  const ReceiptState& s = ctx().receipt;
  const int64_t number = tb.kt2.t->get("KT04").as_integer();
  const int64_t type = tb.kt2.t->get("KT08").as_integer();
  if (t.first == 0 || number < t.first) t.first = number;
  if (number > t.last) t.last = number;
  const double voucher = documents::seams().GUT2BON ? documents::seams().GUT2BON(number) : 0;
  if (voucher > 0) {
    t.rows[kRowVoucher].full += voucher;
    ++t.rows[kRowVoucher].count;
  }
  int row = kRowCard;
  if (type == s.NARTBAR) {
    row = kRowCash;
  } else if (type == s.NARTPAL) {
    row = kRowPaypal;
  } else if (type == s.NARTMAX) {
    row = kRowCredit;
  }
  ++t.rows[row].count;
  t.rows[row].full -= voucher;
  add_receipt_lines(t, t.rows[row], tb, number);
}

// Group rows sorted, the three passes with their log lines and sum rows.
void passes(Totals& t) {
  std::stable_sort(t.groups.begin(), t.groups.end(),
                   [](const GroupRow& a, const GroupRow& b) { return a.code < b.code; });
  const std::vector<GroupRow> rows = t.groups;
  for (int pass = 1; pass <= 3; ++pass) {
    const char* mark = pass == 1 ? " 1" : pass == 2 ? " 2" : " 0";
    double net = 0, vat = 0, gross = 0;
    for (const GroupRow& g : rows) {
      const bool in = pass == 1 ? g.vat_group == 1 : pass == 2 ? g.vat_group == 2 : (g.vat_group == 0 || g.vat_group == 3);
      if (!in) continue;
      shared::LOGBUCH(g.code + num(g.net, 10) + num(g.vat1 + g.vat2, 10) + num(g.gross, 10) + num(g.vat_group, 2, 0));
      net = xbase::round_cents(net + g.net);
      vat = xbase::round_cents(vat + g.vat1 + g.vat2);
      gross = xbase::round_cents(gross + g.gross);
    }
    if (gross == 0) continue;
    shared::LOGBUCH("SUM" + num(net, 10) + num(vat, 10) + num(gross, 10) + mark);
    t.groups.push_back({"SUM", gross, vat, 0, net, pass == 3 ? 0 : pass});
    for (int r : {kRowCash, kRowCard, kRowDelivery}) {
      const PaymentRow& p = t.rows[r];
      const double v = pass == 1 ? p.full : pass == 2 ? p.reduced : p.none;
      shared::LOGBUCH(p.name + std::string(13, ' ') + num(v, 10) + mark);
    }
  }
}

bool worth_a_record(const Totals& t) { return t.first > 0 || t.rows[kRowDelivery].amount() > 0; }

// Prints the report; a printer that is not ready is told to the cashier, who can reprint it.
void print_report(const Totals& t) {
  if (!EXTUMSATZ(t.groups, t.rows, t.first, t.last)) {
    shared::ERRBUCH("DRUCK ABSCHLUSS " + whole(t.first) + " bis " + whole(t.last) + ": Drucker nicht bereit");
    shared::ui().alert("Drucker nicht bereit!|Abschluss mit NACHDRUCK wiederholen.", {"OK"});
  }
}

void line(int port, const std::string& text) { shared::OUT2CHR(port, printable(text) + "\r\n"); }

void company_lines(int port, const std::vector<std::string>& firm) {
  bool empty = true;
  for (const std::string& f : firm) empty = empty && trim(f).empty();
  if (empty || firm.size() < 8) return;
  line(port, trim(firm[0]));
  line(port, trim(firm[2]));
  line(port, trim(firm[3]));
  line(port, "TEL.:" + trim(firm[4]));
  if (!trim(firm[6]).empty()) line(port, "ST-NR.:" + trim(firm[6]));
  if (!trim(firm[7]).empty()) line(port, "UST-ID-NR.:" + trim(firm[7]));
}

std::string kt7000_file() { return shared::DBFFIND("KT7000", ".DBF"); }

// The closing's journal beside the program: the receipts a closing counted and how many rows the closing
// table held before its record, written before the record. While it exists the closing is unfinished.
std::string closing_journal_file() {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".z%02lld", static_cast<long long>(ctx().settings.NKASSE % 100));
  return shared::log_file(buf);
}

// Gives receipt record `r` the state `state` with the number of the closing that closed it (0 when it is
// opened again), under its lock, which the closing may hold already, and, in data mode 1, marks its
// cash-book row to be sent again. False when the state cannot be written.
bool mark_receipt(Tables& tb, uint32_t r, int64_t state, int64_t closing) {
  dbf::Table* kt2 = tb.kt2.t;
  dbf::Table* kt5 = tb.kt5.t;
  dbf::workspace().select(tb.kt2.state.area);
  const bool locked = kt2->go_to(r).ok() && (kt2->is_record_locked(r) || shared::RECLOCK());
  const int64_t number = kt2->get("KT04").as_integer();
  const int closing_field = kt2->field_index(kReceiptClosing);
  const bool keeps_closing = closing_field >= 0 && kt2->field(closing_field).type == 'N';
  if (!locked || !kt2->put("KT10", Value(state)).ok() ||
      (keeps_closing && !kt2->put(closing_field, Value(closing)).ok()) || !kt2->commit().ok()) {
    shared::ERRBUCH("ABSCHLUSS BON " + whole(number) + " nicht geschlossen");
    return false;
  }
  if (ctx().paths.NPATH != 1) return true;
  kt5->set_order(1);
  bool marked = false;
  if (seek_document(kt5, number, "KT04", kCashRegister) && kt5->lock_record()) {
    marked = true;
    if (trim(kt5->get("KT00").as_text()) != "OFFLINE") marked = kt5->put("KT00", Value("UPDATE")).ok();
    marked = kt5->commit().ok() && marked;
    kt5->unlock_all();
  }
  if (!marked) shared::ERRBUCH("ONLINE BON " + whole(number));
  return true;
}

// The number of the closing record this register appended after the first `records_before` rows of
// KT7000, as the table holds it now; 0 when there is none (a closing whose record write failed, or that
// was killed before it, left nothing that counts).
int64_t stored_closing(uint32_t records_before) {
  if (kt7000_file().empty()) return 0;
  KeepSelected keep;
  OpenTable kt7;
  if (!kt7.open("KT7000", {})) return 0;
  const std::string id = trim(KASSENID());
  for (uint32_t r = records_before + 1; r <= kt7.t->reccount(); ++r) {
    if (kt7.t->go_to(r).ok() && !kt7.t->deleted() && trim(kt7.t->get("KT00").as_text()) == id) {
      return kt7.t->get("KT02").as_integer();
    }
  }
  return 0;
}

// Writes the closing's journal and flushes it to the disk (with its folder entry).
bool write_closing_journal(uint32_t records_before, const std::vector<std::pair<uint32_t, int64_t>>& receipts) {
  std::string text = "Z " + std::to_string(records_before) + "\n";
  for (const auto& [r, number] : receipts) text += "R " + std::to_string(r) + " " + std::to_string(number) + "\n";
  return sys::write_file_atomic(closing_journal_file(), text);
}

}  // namespace

PaymentRows payment_rows(bool reprint) {
  PaymentRows rows;
  const char* names[6] = {"BARZAHLUNG", "EC-KARTE  ", "LIEFERUNG ", "GUTSCHEIN ", "PAYPAL    ",
                          reprint ? "MASTERCARD" : "KREDITCARD"};
  for (int i = 0; i < 6; ++i) rows[i].name = names[i];
  return rows;
}

void set_closing_upload(ClosingUpload upload) { upload_hook() = std::move(upload); }

// Reads the closing's journal as write_closing_journal writes it: "Z records" and one "R record number"
// line per receipt; false for anything else.
bool parse_closing_journal(const std::string& text, uint32_t& records_before,
                           std::vector<std::pair<uint32_t, int64_t>>& receipts) {
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, extra;
    if (first) {
      if (!(fields >> kind >> records_before) || kind != "Z" || (fields >> extra)) return false;
      first = false;
      continue;
    }
    uint32_t r = 0;
    int64_t number = 0;
    if (!(fields >> kind >> r >> number) || kind != "R" || (fields >> extra)) return false;
    receipts.emplace_back(r, number);
  }
  return !first && (text.empty() || text.back() == '\n');
}

bool finish_interrupted_closing() {
  std::string text;
  const std::string file = closing_journal_file();
  if (!sys::exists(file)) return true;
  // One line of at most 34 bytes per receipt closed: this bound holds a closing of a million receipts. A
  // note that is longer or does not read is none of ours; it is named and left where it is.
  constexpr size_t kJournalBytes = size_t{34} << 20;
  uint32_t records_before = 0;
  std::vector<std::pair<uint32_t, int64_t>> receipts;
  if (!sys::read_file(file, text, kJournalBytes) || !parse_closing_journal(text, records_before, receipts)) {
    shared::ERRBUCH(file + " ERROR");
    return true;
  }
  KeepSelected keep;
  const int64_t closing = stored_closing(records_before);
  const bool stored = closing > 0;
  Tables tb;
  if (!tb.open()) return false;
  bool ok = true;
  for (const auto& [r, number] : receipts) {
    dbf::Table* kt2 = tb.kt2.t;
    if (!kt2->go_to(r).ok() || kt2->eof() || kt2->get("KT04").as_integer() != number ||
        kt2->get("KT16").as_integer() != ctx().settings.NKASSE) {
      continue;
    }
    const int64_t from = stored ? 0 : 1, to = stored ? 1 : 0;
    if (kt2->get("KT10").as_integer() != from) continue;
    if (!mark_receipt(tb, r, to, stored ? closing : 0)) ok = false;
  }
  if (tb.kt2.t && !tb.kt2.t->sync().ok()) ok = false;
  tb.close();
  if (!ok) return false;
  shared::LOGBUCH(stored ? "ABSCHLUSS NACHGETRAGEN" : "ABSCHLUSS ZURUECKGENOMMEN");
  return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

bool POSUMSATZ(xbase::Date from, xbase::Date to) {
  KeepSelected keep;
  // A closing interrupted by a crash is finished first, so that its receipts are not counted again.
  if (!finish_interrupted_closing()) {
    shared::ui().alert("Kassenabschluss nicht m\x94glich!|Der letzte Abschluss ist unvollst\x84ndig.", {"OK"});
    return false;
  }
  // A day's closing takes a while: the box shows the receipt counted and then each step.
  shared::StatusBox box("Kassenabschluss...");
  Totals t;
  t.rows = payment_rows(false);
  std::vector<uint32_t> closing;  // the receipts counted, to be closed
  Tables tb;
  if (tb.open()) {
    add_delivery_notes(t, tb, 3, from, to);
    dbf::Table* kt2 = tb.kt2.t;
    for (uint32_t r : receipts_in_state(kt2, 0)) {
      // Counted only under its lock, which is held until the receipt is closed: a receipt another program
      // holds now goes whole into the next closing, and one counted cannot be taken away before it closes.
      if (!kt2->go_to(r).ok() || !kt2->add_record_lock()) {
        shared::ERRBUCH("ABSCHLUSS BON " + whole(kt2->get("KT04").as_number()) + " gesperrt");
        continue;
      }
      if (kt2->get("KT10").as_integer() == 0) {
        shared::StatusBox::step("Abschluss: Bon " + whole(kt2->get("KT04").as_number()));
        add_receipt(t, tb);
        closing.push_back(r);
      }
    }
  } else {
    tb.close();
  }
  if (!worth_a_record(t)) {
    tb.close();
    shared::LOGBUCH("Kasse ohne Umsatz!");
    return false;
  }
  // The journal, then the record: a closing that cannot be stored closes nothing, and one killed on the
  // way is finished (or given up whole) from its journal.
  std::vector<std::pair<uint32_t, int64_t>> counted;
  for (uint32_t r : closing) {
    tb.kt2.t->go_to(r);
    counted.emplace_back(r, tb.kt2.t->get("KT04").as_integer());
  }
  uint32_t records_before = 0;
  if (!kt7000_file().empty()) {
    OpenTable kt7;
    if (kt7.open("KT7000", {})) records_before = kt7.t->reccount();
  }
  std::string why;
  shared::StatusBox::step("Abschluss speichern");
  if (!counted.empty() && !write_closing_journal(records_before, counted)) why = closing_journal_file();
  int64_t number = why.empty() ? ZBONSAVE(t.first, t.last, t.rows, &why) : 0;
  if (number <= 0 && why != closing_journal_file()) {
    // A write that failed on the way (its flush, say) may have left the record in the table all the same:
    // what the table holds decides, as after a crash. A record there is the closing, and its receipts close.
    number = stored_closing(records_before);
    if (number > 0) shared::ERRBUCH("ABSCHLUSS " + whole(number) + " KT7000: " + why);
  }
  if (number <= 0) {
    if (tb.kt2.t) tb.kt2.t->unlock_all();
    if (!counted.empty()) ::unlink(closing_journal_file().c_str());
    tb.close();
    shared::ERRBUCH("ABSCHLUSS " + whole(t.first) + " bis " + whole(t.last) + " ohne KT7000: " + why);
    shared::ui().alert("Kassenabschluss nicht gespeichert!|" + why + "|Alle Bons bleiben offen.", {"OK"});
    return false;
  }
  dbf::Table* kt2 = tb.kt2.t;
  bool closed = true;
  shared::StatusBox::step("Abschluss: Bons schlie\xe1" "en");
  for (uint32_t r : closing) closed &= mark_receipt(tb, r, 1, number);
  if (kt2) {
    closed &= kt2->sync().ok();
    kt2->unlock_all();
  }
  // A receipt that could not be closed stays in the journal: the next start (or closing) closes it.
  if (closed && !counted.empty()) ::unlink(closing_journal_file().c_str());
  tb.close();
  shared::LOGBUCH("Kasse Nummer " + whole(t.first) + " bis " + whole(t.last));
  passes(t);
  shared::StatusBox::step("Abschluss: Bericht drucken");
  print_report(t);
  if (ctx().paths.NPATH == 1) {
    shared::StatusBox::step("Abschluss \x81" "bertragen");
    ZBONSEND();
  }
  return false;
}

bool POSWG(xbase::Date from, xbase::Date to) {
  KeepSelected keep;
  Totals t;
  t.rows = payment_rows(true);
  Tables tb;
  if (tb.open()) {
    add_delivery_notes(t, tb, 4, from, to);
    dbf::Table* kt2 = tb.kt2.t;
    for (uint32_t r : receipts_in_state(kt2, 2)) {
      kt2->go_to(r);
      const xbase::Date d = kt2->get("KT05").as_date();
      if (d < from || d > to) continue;
      add_receipt(t, tb);
    }
  }
  tb.close();
  if (!worth_a_record(t) && !(t.rows[kRowVoucher].amount() > 0)) {
    shared::ui().alert("Kasse ohne Umsatz!", {"OK"});
    return false;
  }
  shared::LOGBUCH("Kasse Nummer " + whole(t.first) + " bis " + whole(t.last));
  passes(t);
  print_report(t);
  return false;
}

bool EXTUMSATZ(const std::vector<GroupRow>& groups, const PaymentRows& rows, int64_t first, int64_t last) {
  const RegisterContext& c = ctx();
  std::vector<std::string> firm = DATFIRMA();
  int port = printer_open();
  if (port <= 0) return false;
  serial::discard_output(port);
  shared::ui().pause(0.1);  // the printer settles; keys typed meanwhile stay for what comes next
  bool printed = false;
  if (serial::is_open(port)) {
    printed = true;
    shared::OUT2CHR(port, std::string(esc::kSelectPrinter) + std::string(esc::kReceiptStation) +
                              std::string(esc::kMode1) + std::string(esc::kAlignCentre));
    company_lines(port, firm);
    shared::OUT2CHR(port, esc::kAlignLeft);
    line(port, "");
    line(port, "Datum " + xbase::date_to_dmy(xbase::Date::today()) + " " + xbase::time_now_text());
    line(port, "");
    line(port, "Kasse Nummer " + whole(first) + " bis " + whole(last));
    line(port, "");
    std::vector<std::pair<char, double>> digit_sums;
    bool sum_seen = false;
    for (const GroupRow& g : groups) {
      if (g.code == "SUM" && !sum_seen) {
        sum_seen = true;
        line(port, "");
      }
      line(port, g.code + num(g.net, 10) + num(g.vat1 + g.vat2, 10) + num(g.gross, 10) + num(g.vat_group, 2, 0));
      if (c.reg.CIDNR == "0130" && !g.code.empty() && g.code[0] >= '1' && g.code[0] <= '9') {
        auto it = std::find_if(digit_sums.begin(), digit_sums.end(), [&](auto& p) { return p.first == g.code[0]; });
        if (it == digit_sums.end()) {
          digit_sums.push_back({g.code[0], 0});
          it = digit_sums.end() - 1;
        }
        it->second += g.gross;
      }
    }
    line(port, "");
    for (int r : {kRowCash, kRowCard, kRowPaypal, kRowCredit, kRowDelivery}) {
      const PaymentRow& p = rows[r];
      if (p.full != 0) line(port, p.name + num(p.count, 13, 0) + num(p.full, 10) + " 1");
      if (p.reduced != 0) line(port, p.name + std::string(13, ' ') + num(p.reduced, 10) + " 2");
      if (p.none != 0) line(port, p.name + std::string(13, ' ') + num(p.none, 10) + " 0");
    }
    if (rows[kRowVoucher].full != 0) {
      line(port, rows[kRowVoucher].name + std::string(13, ' ') + num(rows[kRowVoucher].full, 10) + " 1");
    }
    line(port, "");
    if (!digit_sums.empty()) {
      for (auto& [d, sum] : digit_sums) line(port, std::string("SUMME WG ") + d + std::string(13, ' ') + num(sum, 10) + " X");
      line(port, "");
    }
    double counted = 0;
    bool any = false;
    for (const EurZeile& e : c.reg.AEUR) {
      counted += e.value * static_cast<double>(e.counted);
      if (e.counted == 0) continue;
      any = true;
      line(port, std::string(e.kind == 1 ? "Schein" : "Muenze") + num(e.value, 7) + " EUR " +
                     num(static_cast<double>(e.counted), 6, 0) + num(e.value * static_cast<double>(e.counted), 9));
    }
    if (any) line(port, "");
    if (counted > 0) {
      const double book = c.reg.NBESTAND;
      line(port, "KASSE SOLL     " + std::string(8, ' ') + num(book, 10));
      line(port, "KASSE IST      " + std::string(8, ' ') + num(counted, 10));
      line(port, "");
      line(port, "KASSE DIFFERENZ" + std::string(8, ' ') + num(counted - book, 10));
      line(port, "");
      shared::LOGBUCH("DIF" + num(book, 10) + num(counted, 10) + num(counted - book, 10));
    }
    const double open_vouchers = GUTREAD(xbase::Date{}, xbase::Date::today());
    if (open_vouchers != 0) {
      line(port, "KASSE GUTSCHEIN" + std::string(8, ' ') + num(open_vouchers, 10) + " 0");
      line(port, "");
    }
    shared::OUT2CHR(port, std::string(esc::kFeed10) + std::string(esc::kCut));
  }
  printer_close(port, 1.0);
  return printed;
}

int64_t ZBONSAVE(int64_t first, int64_t last, const PaymentRows& rows, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return int64_t{0};
  };
  KeepSelected keep;
  const std::string id = KASSENID();
  const xbase::Date today = xbase::Date::today();
  const std::string dtos = xbase::date_to_dtos(today);
  const std::string date = dtos.substr(0, 4) + "-" + dtos.substr(4, 2) + "-" + dtos.substr(6, 2);
  std::vector<std::string> firm = DATFIRMA();
  bool firm_empty = true;
  for (const std::string& f : firm) firm_empty = firm_empty && trim(f).empty();
  firm.resize(9);
  double total = 0;
  for (int r : {kRowCash, kRowCard, kRowPaypal, kRowCredit}) total += rows[r].amount();
  if (kt7000_file().empty()) return fail("KT7000 nicht gefunden");
  OpenTable kt7;
  if (!kt7.open("KT7000", {})) return fail("KT7000 nicht geoeffnet");
  dbf::Table* t = kt7.t;
  t->set_order(0);
  int64_t number = 1;
  if (t->go_bottom().ok()) {
    while (!t->bof() && !t->eof() && t->recno() > 0) {
      if (!t->deleted() && trim(t->get("KT00").as_text()) == trim(id) && t->get("KT02").as_integer() != 0) {
        number = t->get("KT02").as_integer() + 1;
        break;
      }
      if (t->recno() == 1) break;
      t->skip(-1);
    }
  }
  dbf::Status s = t->append();
  auto put = [&](const char* f, const Value& v) {
    if (s.ok()) s = t->put(f, v);
  };
  put("KT00", Value(id));
  put("KT01", Value(date + "T" + xbase::time_now_text()));
  put("KT02", Value(number));
  put("KT03", Value(date));
  put("KT04", Value("2.0"));
  put("KT05", Value(first));
  put("KT06", Value(last));
  if (!firm_empty) {
    const std::string city = firm[3].size() > 6 ? firm[3].substr(6) : "";
    put("KT07", Value(trim(firm[0])));
    put("KT08", Value(trim(firm[2])));
    put("KT09", Value(trim(firm[3].substr(0, std::min<size_t>(5, firm[3].size())))));
    put("KT10", Value(trim(city)));
    put("KT11", Value("DEU"));
    put("KT12", Value(trim(firm[6])));
    put("KT13", Value(trim(firm[7])));
  } else {
    put("KT11", Value("DEU"));
  }
  put("KT14", Value(std::round(total * 100) / 100));
  put("KT15", Value(std::round(rows[kRowCash].amount() * 100) / 100));
  if (ctx().paths.NPATH == 2) put("KT16", Value(int64_t{1}));
  if (s.ok()) s = t->commit();
  if (s.ok()) s = t->sync();
  if (!s.ok()) {
    t->unlock_all();
    return fail("KT7000: " + s.message());
  }
  t->unlock_all();
  return number;
}

bool ZBONSEND() {
  if (kt7000_file().empty()) return false;
  KeepSelected keep;
  OpenTable kt7;
  if (!kt7.open("KT7000", {})) return false;
  dbf::Table* t = kt7.t;
  const std::string id = trim(KASSENID());
  std::vector<uint32_t> recnos;
  std::vector<Value> rows;
  for (t->go_top(); !t->eof(); t->skip(1)) {
    if (t->deleted() || trim(t->get("KT00").as_text()) != id || t->get("KT16").as_integer() != 0) continue;
    xbase::List values;
    for (int i = 0; i <= 15; ++i) {
      char name[5] = {'K', 'T', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0};
      values.push_back(t->get(name));
    }
    rows.push_back(Value::list(std::move(values)));
    recnos.push_back(t->recno());
  }
  if (rows.empty()) return true;
  // A long backlog goes in several requests; each accepted one marks exactly its own rows, so the queue
  // drains even when it is too long for one request.
  size_t first = 0;
  for (size_t count : payload_batches(rows)) {
    const std::vector<Value> batch(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                   rows.begin() + static_cast<std::ptrdiff_t>(first + count));
    if (!(upload_hook() ? upload_hook()(batch) : send_closings(batch))) return false;
    for (size_t i = first; i < first + count; ++i) {
      if (t->go_to(recnos[i]).ok() && t->lock_record()) {
        t->put("KT16", Value(int64_t{1}));
        t->commit();
        t->unlock_all();
      }
    }
    first += count;
  }
  return true;
}

}  // namespace reg
