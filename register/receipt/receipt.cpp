/*
 * Prints to a serial receipt printer: the full customer receipt (EXTBON), one journal line
 * (EXTJOURNAL), a drawer pulse (EXTKASSE) and an order slip (EXTARC), together with the text
 * helpers they share. Each printing call opens the port through printer_open and closes it through
 * printer_close. printer_open claims the shared port, opens and configures it, and counts nested
 * opens so that one message-line hint covers them. printer_close pauses, closes the port and
 * releases the claim. EXTBON reads the firm header (DATFIRMA) and the customer address (BONKUNDE)
 * before it opens the port. It then writes the header, positions, VAT, vouchers, total, payment,
 * signature note and footer from APOS, ASUM and AGUT in the receipt state, taking ASUM as
 * POSBETRAG last left it.
 */
#include "register/receipt/receipt.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/serial/serial.h"
#include "platform/xbase/value.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "register/tse/tse_block.h"
#include "shared/console_ui.h"
#include "shared/display_writer.h"
#include "shared/logs.h"
#include "shared/screen.h"
#include "shared/settings.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;

namespace {

// line() appends this to every printed line.
const std::string kCrLf = "\r\n";

// Prints day, month and the year modulo 100, each zero-padded to two digits, so a year ending in
// 07 prints as 07.
std::string date_text(const xbase::Date& d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", d.day(), d.month(), d.year() % 100);
  return buf;
}

// Gives the current local date in the same form; tm_year counts from 1900 and tm_mon from 0, so
// %100 still gives the last two year digits and +1 gives the month.
std::string now_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  return buf;
}

// Gives the current local time as hours, minutes and seconds, each zero-padded to two digits.
std::string now_time() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Zero-pads the receipt number to seven digits, so 42 prints as 0000042.
std::string number7(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%07lld", static_cast<long long>(n));
  return buf;
}

// Sends one printed line (text + CR LF).
void line(int port, std::string_view text) { shared::OUT2CHR(port, std::string(text) + kCrLf); }

// Returns ASUM[5], the amount to pay after the voucher as POSBETRAG computes it, or 0 while ASUM
// holds fewer than six values.
double total_due() {
  const auto& s = ctx().receipt.ASUM;
  return s.size() > 5 ? s[5] : 0.0;
}

}  // namespace

// Turns every control byte (below 32, and 127) into a blank, so stored texts cannot put control
// codes into the printer stream; bytes from 128 up pass unchanged.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

// Breaks text at LF into paragraphs, dropping a CR before each LF, then into lines of at most
// width characters at blanks. A run of blanks acts as one blank, because the empty word between
// two blanks adds nothing. An empty paragraph gives an empty line, trailing empty lines are
// dropped, and a width of 0 gives no lines.
std::vector<std::string> wrap_text(std::string_view text, size_t width) {
  std::vector<std::string> out;
  if (width == 0) return out;
  size_t start = 0;
  // The test uses <=, so an empty text, or a text ending in LF, still makes one pass with an empty
  // paragraph; the empty line that pass adds is dropped at the end.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view para = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!para.empty() && para.back() == '\r') para.remove_suffix(1);
    std::string cur;
    size_t i = 0;
    while (i < para.size()) {
      while (i < para.size() && para[i] == ' ' && cur.empty()) ++i;  // no blank at a line start
      size_t j = para.find(' ', i);
      std::string_view word = para.substr(i, j == std::string_view::npos ? para.npos : j - i);
      i = j == std::string_view::npos ? para.size() : j + 1;
      // Example with width 5 and "ab cd ef": "ab" and "cd" fit as "ab cd" (5 characters), but "ef"
      // would need 8, so "ab cd" is emitted and "ef" starts the next line.
      while (!word.empty()) {
        size_t need = cur.empty() ? word.size() : cur.size() + 1 + word.size();
        if (need <= width) {
          if (!cur.empty()) cur += ' ';
          cur += word;
          word = {};
        } else if (cur.empty()) {  // a word longer than the line is split
          // Example with width 3 and "abcdefgh": "abc" and "def" are emitted, and "gh" stays in
          // cur for the words that follow.
          out.push_back(std::string(word.substr(0, width)));
          word.remove_prefix(width);
        } else {
          out.push_back(cur);
          cur.clear();
        }
      }
    }
    // Emits the paragraph's last line; for an empty paragraph it is empty, which keeps blank lines
    // inside a text.
    out.push_back(cur);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Rounds to cents, then right-aligns the result in width characters; a width of 0 pads nothing.
// Example: 12.5 with width 8 prints as "   12.50".
std::string amount_text(double value, int width) {
  double r = std::round(value * 100.0) / 100.0;  // halves away from zero
  if (r == 0) r = 0;                                // no "-0.00"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.2f", width, r);
  return buf;
}

// Prints whole quantities without decimals (3, -2) and others rounded to two places: 1.5 prints as
// 1.50, and 0.125 as 0.13.
std::string quantity_text(double value) {
  char buf[64];
  if (value == std::floor(value)) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f", std::round(value * 100.0) / 100.0);
  }
  return buf;
}

namespace {

// The hint on the message line from the opening of the port to its closing, so the cashier knows why the
// screen waits (a receipt with its closing pause takes seconds); ports opened inside one that shows it
// add none.
std::unique_ptr<shared::MessageLine>& printing_hint() {
  static std::unique_ptr<shared::MessageLine> hint;
  return hint;
}
// Counts ports opened through printer_open and not yet closed; the hint lives only while this
// count is above 0.
int open_ports = 0;

}  // namespace

// Claims CPORT, opens the port and returns its handle. If the port cannot be opened, it releases
// the claim and returns 0. The hint appears only when the outermost open has document set to true.
// An outermost drawer open (document false) shows no hint, and nested opens only add to the count.
int printer_open(bool document) {
  const SettingState& s = ctx().settings;
  // A customer display on the same port waits until the document is printed (printer_close).
  shared::claim_port(s.CPORT);
  int port = serial::open(s.CPORT);
  if (port <= 0) {
    shared::release_port(s.CPORT);
    return 0;
  }
  // The post-increment tests the count as it was before this open, so only the first of several
  // nested opens can create the hint.
  if (open_ports++ == 0 && document) {
    printing_hint() = std::make_unique<shared::MessageLine>(24, std::string(kPrintingHint), "W+/R");
  }
  // Reads the line settings from the register settings on every open, so a changed NBAUD, NDATA,
  // NPARI or NSTOP takes effect on the next print.
  serial::LineSettings ls;
  ls.baud = static_cast<int>(s.NBAUD);
  ls.data_bits = static_cast<int>(s.NDATA);
  ls.parity = static_cast<int>(s.NPARI);
  ls.stop_bits = static_cast<int>(s.NSTOP);
  serial::init(port, ls);  // a setting the device refuses leaves the port as it was
  serial::discard_output(port);
  return port;
}

// Always waits the given seconds first, even when port is 0, because EXTBON and EXTARC call it
// after a failed open too. It then closes the port and releases the claim, and the hint ends with
// the last open port. Each successful printer_open needs exactly one call here to keep open_ports
// and the port claim balanced.
void printer_close(int port, double seconds) {
  shared::ui().pause(seconds);
  if (port > 0) {
    serial::close(port);
    shared::release_port(ctx().settings.CPORT);
    if (--open_ports == 0) printing_hint().reset();
  }
}

// Makes the closing pause grow with the position count: up to 30 positions 0.5 s, 31 to 60 1.0 s,
// 61 to 90 1.5 s, more than 90 2.0 s. For example, 45 positions give 1.0 s.
double close_wait(size_t positions) {
  if (positions > 90) return 2.0;
  if (positions > 60) return 1.5;
  if (positions > 30) return 1.0;
  return 0.5;
}

// Builds nine header texts. The first record of MD1000 fills the first eight, and the ninth (MAIL)
// starts empty. Each SYSTEM setting at the same position then replaces the value whenever GETINI
// returns text, with the table value as the default. The inner block ends the table's scope before
// the settings are read.
std::vector<std::string> DATFIRMA() {
  KeepSelected keep;
  std::vector<std::string> out(9);
  {
    OpenTable md;
    if (md.open("MD1000", {})) {
      md.t->go_top();
      const char* fields[8] = {"MD04", "MD05", "MD06", "MD07", "MD08", "MD09", "MD13", "MD11"};
      // An empty table leaves all nine texts empty, for the settings alone to fill.
      if (!md.t->eof()) {
        for (int i = 0; i < 8; ++i) out[i] = md.t->get(fields[i]).as_text();
      }
    }
  }
  const char* keys[9] = {"NAME1", "NAME2", "STR", "ORT", "TEL", "FAX", "STNR", "STID", "MAIL"};
  for (int i = 0; i < 9; ++i) {
    Value v = shared::GETINI("SYSTEM", keys[i], Value(out[i]));
    if (v.is_text()) out[i] = v.as_text();
  }
  return out;
}

// Returns the five-text customer address, or nothing. The receipt's own KT4000 address row is used
// when its last three fields are not blank. Otherwise, when NPOSKUN differs from NBARKUN, that
// customer is looked up in KS1000 by exact key. When neither yields a row the result is empty, and
// EXTBON then prints no customer block.
std::vector<std::string> BONKUNDE() {
  KeepSelected keep;
  const ReceiptState& r = ctx().receipt;
  std::vector<std::string> out;
  OpenTable kt4, ks;
  bool kt4_open = kt4.open("KT4000", {"KT4001"});
  bool ks_open = ks.open("KS1000", {"KS1005", "KS1002", "KS1004", "KS1007"});
  if (kt4_open && seek_document(kt4.t, r.NPOSNUM, "KT04", kAddressRegister)) {
    std::vector<std::string> row;
    for (const char* f : {"KT05", "KT06", "KT07", "KT08", "KT09"}) row.push_back(kt4.t->get(f).as_text());
    if (!trim(row[2]).empty() && !trim(row[3]).empty() && !trim(row[4]).empty()) out = row;
  }
  kt4.close();
  if (out.empty() && r.NPOSKUN != r.NBARKUN && ks_open &&
      ks.t->seek(Value(r.NPOSKUN), dbf::SeekMode::kExact).ok() && ks.t->found()) {
    for (const char* f : {"KS07", "KS08", "KS09", "KS11", "KS12"}) out.push_back(ks.t->get(f).as_text());
  }
  return out;
}

// Prints the full receipt of NPOSNUM and returns true only when its text was sent. LA1000, GP1000
// and KT5000 must all open, and the chain stops at the first failure; otherwise no port is opened.
// The firm and address texts are read and made printable before the port is claimed.
bool EXTBON() {
  KeepSelected keep;
  const ReceiptState& r = ctx().receipt;
  const SettingState& s = ctx().settings;
  OpenTable la, gp, kt5;
  bool tables = la.open("LA1000", {"LA1001", "LA1004"}) && gp.open("GP1000", {"GP1001", "GP1002"}) &&
                kt5.open("KT5000", {"KT5001", "KT5002"});
  std::vector<std::string> firm = DATFIRMA();
  std::vector<std::string> address = BONKUNDE();
  for (auto& a : address) a = printable(a);
  for (auto& f : firm) f = printable(f);
  int port = tables ? printer_open() : 0;
  bool printed = false;
  if (port > 0) {
    la.t->set_order(2);
    gp.t->set_order(2);
    kt5.t->set_order(1);
    serial::discard_output(port);
    shared::ui().pause(0.1);  // the printer settles; keys typed meanwhile stay for what comes next
    // Checks the port again after the pause; a port that is no longer open prints nothing and is
    // logged only when NDEBUG_ is above 1.
    if (!serial::is_open(port)) {
      if (s.NDEBUG_ > 1) shared::DEBBUCH("ERROR READ " + s.CPORT);
    } else {
      printed = true;
      std::string log = "DRUCK BON " + std::to_string(r.NPOSNUM);
      if (!address.empty()) log += " " + trim(address[0]);
      shared::LOGBUCH(log);
      // Selects the receipt station, mode 1 and centring for the firm header; the second name,
      // fax, mail and both tax numbers print only when not blank.
      std::string head = std::string(esc::kSelectPrinter) + std::string(esc::kReceiptStation) +
                         std::string(esc::kMode1) + std::string(esc::kAlignCentre);
      shared::OUT2CHR(port, head);
      line(port, trim(firm[0]));
      if (!trim(firm[1]).empty()) line(port, trim(firm[1]));
      line(port, trim(firm[2]));
      line(port, trim(firm[3]));
      line(port, "TEL.:" + trim(firm[4]));
      if (!trim(firm[5]).empty()) line(port, "FAX :" + trim(firm[5]));
      if (!trim(firm[8]).empty()) line(port, "MAIL:" + trim(firm[8]));
      if (!trim(firm[6]).empty()) line(port, "ST-NR.:" + trim(firm[6]));
      if (!trim(firm[7]).empty()) line(port, "UST-ID-NR.:" + trim(firm[7]));
      shared::OUT2CHR(port, esc::kAlignLeft);
      line(port, "");
      if (!address.empty()) {
        line(port, "Kunde: ");
        for (int i = 0; i < 3; ++i) {
          if (!trim(address[i]).empty()) line(port, trim(address[i]));
        }
        if (!trim(address[3]).empty() || !trim(address[4]).empty()) {
          line(port, trim(address[3]) + " " + trim(address[4]));
        }
        line(port, "");
      }
      // The date and time of the receipt's own cash-book row (in a shared installation, the row of this
      // register: numbers of different registers overlap).
      std::string when = now_date() + " " + now_time();
      // When no row is found, the current date and time stay; KT05 prints as stored.
      if (seek_document(kt5.t, r.NPOSNUM, "KT04", kCashRegister)) {
        when = date_text(kt5.t->get("KT01").as_date()) + " " + printable(kt5.t->get("KT05").as_text());
      }
      line(port, number7(r.NPOSNUM) + std::string(16, ' ') + when);
      line(port, "");
      // A receipt of 11 or more positions prints no article line (LA05 or DIVERSE) for any
      // position.
      const bool code_lines = r.APOS.size() < 11;
      for (const PosZeile& p : r.APOS) {
        // Stored totals carry no quantity sign, and this factor restores it; a quantity of 0
        // counts as plus.
        const double sign = p.quantity < 0 ? -1.0 : 1.0;
        // Gives the price of one unit of quantity: unit_price 250 with price_unit 100 shows 2.50,
        // and a price_unit of 0 shows 0.
        const double unit = p.price_unit != 0 ? p.unit_price / p.price_unit * sign : 0.0;
        const bool whole = p.quantity == std::floor(p.quantity);
        std::string qty = quantity_text(p.quantity) + " x " + trim(amount_text(unit, 0));
        // A quantity line prints for a discount (percent rounded to a whole number), for more than
        // one unit, or for a fractional quantity. A quantity of 1 or -1 without discount prints
        // none, and a quantity of 2 prints "2 x" with the unit price.
        if (p.discount_pct > 0) {
          line(port, qty + " -" + std::to_string(static_cast<long long>(std::round(p.discount_pct))) + "%");
        } else if (p.quantity * sign > 1 || !whole) {
          line(port, qty);
        }
        bool found = false;
        std::string name;
        if (code_lines) {
          if (la.t->seek(Value(p.article), dbf::SeekMode::kExact).ok() && la.t->found()) {
            found = true;
            name = la.t->get("LA06").as_text();
            line(port, pad(printable(la.t->get("LA05").as_text()), 30));
          } else {
            line(port, pad("DIVERSE", 30));
          }
        }
        std::string own = trim(p.text);
        // When the article was found and the line's own text starts with the trimmed LA06 text,
        // LA06 prints as stored; otherwise the line's own text prints.
        std::string text =
            found && own.compare(0, trim(name).size(), trim(name)) == 0 ? name : p.text;
        // Gives the VAT group two columns: a single digit is right-aligned after a leading blank.
        std::string vat = std::to_string(p.vat_group);
        line(port, pad(printable(text), 28) + pad(vat.size() >= 2 ? vat : " " + vat, 2) +
                       amount_text(p.line_total * sign));
        if (!trim(p.serial).empty()) line(port, "# " + printable(trim(p.serial)));
        if (!p.memo.empty()) {
          // Wraps the memo at 35 characters and pads each piece to 35.
          for (const std::string& m : wrap_text(p.memo, 35)) line(port, pad(printable(m), 35));
        }
      }
      line(port, "");
      const auto& sum = r.ASUM;
      // Prints the rate with %3.0f, three columns and no decimals, so 19 prints as "MWST 19% (1)".
      // Only a group whose ASUM[3] or ASUM[4] is not 0 gets a line.
      auto vat_line = [&](double rate, const char* tag, double amount) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%3.0f", rate);
        line(port, std::string("MWST") + buf + tag + std::string(18, ' ') + amount_text(amount));
      };
      if (sum.size() > 3 && sum[3] != 0) vat_line(ctx().reg.NMWST1, "% (1)", sum[3]);
      if (sum.size() > 4 && sum[4] != 0) vat_line(ctx().reg.NMWST2, "% (2)", sum[4]);
      // A voucher amount in AGUT[1] lists the GP1000 rows that follow the exact seek while GP05
      // equals the receipt number, keeping only those own_document accepts for
      // kRedemptionRegister, each with its amount negated. The loop stops at end of file, at
      // another receipt number or when a skip fails. AGUT[3] is then printed as the remaining
      // value.
      if (r.AGUT.size() > 1 && r.AGUT[1] > 0) {
        line(port, "");
        if (gp.t->seek(Value(r.NPOSNUM), dbf::SeekMode::kExact).ok()) {
          while (!gp.t->eof() && gp.t->get("GP05").as_integer() == r.NPOSNUM) {
            if (own_document(gp.t, kRedemptionRegister)) {
              line(port, pad("GUTSCHEIN " + std::to_string(gp.t->get("GP04").as_integer()), 30) +
                             amount_text(-gp.t->get("GP07").as_number()));
            }
            if (!gp.t->skip(1).ok()) break;
          }
        }
        line(port, "(RESTWERT " + trim(amount_text(r.AGUT.size() > 3 ? r.AGUT[3] : 0.0, 0)) + " EUR)");
      }
      line(port, "");
      shared::OUT2CHR(port, esc::kDoubleHeight);
      line(port, "SUMME EUR " + std::string(10, ' ') + amount_text(total_due()));
      shared::OUT2CHR(port, esc::kMode1);
      line(port, "");
      if (r.NPOSBAR > 0) {
        line(port, "BAR" + std::string(27, ' ') + amount_text(r.NPOSBAR));
        // Compares in whole cents, so binary noise between two equal amounts prints no change
        // line; the change is the cash given minus the amount due.
        if (std::round(r.NPOSBAR * 100) != std::round(total_due() * 100)) {
          line(port, "zur\x81" "ck" + std::string(24, ' ') + amount_text(r.NPOSBAR - total_due()));
        }
      } else {
        // Without cash, the payment name is CPOSTYP from its fifth character on, or empty when
        // CPOSTYP is shorter.
        std::string name = r.CPOSTYP.size() > 4 ? r.CPOSTYP.substr(4) : std::string();
        line(port, pad(printable(name), 30) + amount_text(total_due()));
      }
      line(port, "");
      // A register that signs says so on a receipt whose signing failed.
      if (!TSEOUT(r.NPOSNUM, port) && ctx().tse.LTSE) {
        line(port, "TSE-SIGNATUR FEHLT");
        line(port, "");
      }
      // Prints the footer text centred and wrapped at 38, then switches back to left alignment
      // before the feed and cut.
      if (!r.CPOSINF.empty()) {
        shared::OUT2CHR(port, esc::kAlignCentre);
        for (const std::string& f : wrap_text(r.CPOSINF, 38)) line(port, trim(printable(f)));
        shared::OUT2CHR(port, esc::kAlignLeft);
      }
      shared::OUT2CHR(port, std::string(esc::kFeed10) + std::string(esc::kCut));
    }
  } else if (s.NDEBUG_ > 1) {
    shared::DEBBUCH("ERROR OPEN " + s.CPORT);
  }
  // Runs whether or not a port opened, so a failed print still pauses; the tables close after the
  // port.
  printer_close(port, close_wait(r.APOS.size()));
  kt5.close();
  gp.close();
  la.close();
  return printed;
}

// Prints one line on the journal station: receipt number, current date and time, the first three
// characters of CPOSTYP and the amount due. A failed open returns false without printer_close,
// because printer_open has already released the claim.
bool EXTJOURNAL() {
  const ReceiptState& r = ctx().receipt;
  int port = printer_open();
  if (port <= 0) return false;
  bool sent = false;
  if (serial::is_open(port)) {
    shared::LOGBUCH("DRUCK JOURNAL " + std::to_string(r.NPOSNUM));
    shared::OUT2CHR(port, std::string(esc::kSelectPrinter) + std::string(esc::kJournalStation) +
                              std::string(esc::kMode1) + std::string(esc::kAlignLeft));
    line(port, " " + number7(r.NPOSNUM) + " " + now_date() + " " + now_time() + " " +
                   printable(r.CPOSTYP.substr(0, 3)) + amount_text(total_due()));
    sent = true;
  }
  printer_close(port, 0.1);
  return sent;
}

// Opens with document false, so no printing hint appears; returns true when the pulse was sent.
bool EXTKASSE() {
  int port = printer_open(false);
  if (port <= 0) return false;
  bool sent = false;
  if (serial::is_open(port)) {
    shared::OUT2CHR(port, std::string(esc::kSelectPrinter) + std::string(esc::kDrawerPulse));
    sent = true;
  }
  printer_close(port, 0.1);
  return sent;
}

// Prints an order slip. order_number is right-aligned to seven places with blanks, not number7's
// zeros. Each position then prints its text padded to 26, its quantity right-aligned in four and
// its stored line total.
bool EXTARC(int64_t order_number) {
  const ReceiptState& r = ctx().receipt;
  int port = printer_open();
  bool sent = false;
  if (port > 0 && serial::is_open(port)) {
    shared::OUT2CHR(port, std::string(esc::kSelectPrinter) + std::string(esc::kReceiptStation) +
                              std::string(esc::kMode1));
    line(port, "");
    char num[32];
    std::snprintf(num, sizeof num, "%7lld", static_cast<long long>(order_number));
    line(port, std::string(num) + std::string(16, ' ') + now_date() + " " + now_time());
    line(port, "");
    for (const PosZeile& p : r.APOS) {
      char q[32];
      std::snprintf(q, sizeof q, "%4s", quantity_text(p.quantity).c_str());
      line(port, pad(printable(p.text), 26) + q + amount_text(p.line_total));
    }
    line(port, "");
    shared::OUT2CHR(port, esc::kDoubleHeight);
    line(port, "SUMME EUR " + std::string(10, ' ') + amount_text(total_due()));
    shared::OUT2CHR(port, esc::kMode1);
    line(port, "");
    shared::OUT2CHR(port, std::string(esc::kFeed10) + std::string(esc::kCut));
    sent = true;
  }
  // Pauses by position count as EXTBON does, also after a failed open.
  printer_close(port, close_wait(r.APOS.size()));
  return sent;
}

}  // namespace reg
