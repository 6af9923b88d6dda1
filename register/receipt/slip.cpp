#include "register/receipt/slip.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/console/console.h"
#include "platform/console/entry.h"
#include "platform/console/keys.h"
#include "platform/serial/serial.h"
#include "platform/xbase/value.h"
#include "register/receipt/receipt.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "register/tse/tse_block.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/screen.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;

namespace {

const std::string kMargin(4, ' ');
const char kRuleByte = '\xc4';
// Blank lines fill each document up to this count, so the totals start at the same height on its
// last sheet.
constexpr int kLastLine = 37;

// Pads on the left only; a longer text comes back whole, not cut.
std::string right(std::string s, size_t width) {
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  return buf;
}

void line(int port, std::string_view text) { shared::OUT2CHR(port, std::string(text) + "\r\n"); }

std::string rule() { return kMargin + std::string(61, kRuleByte); }

// Sent at the start and again after every form feed, so each new sheet gets the slip station, mode
// 0 and left alignment.
void sheet_setup(int port) {
  shared::OUT2CHR(port, std::string(esc::kSelectPrinter) + std::string(esc::kSlipStation) +
                            std::string(esc::kPaperSensor) + std::string(esc::kMode0) +
                            std::string(esc::kAlignLeft));
}

// Waits `seconds`; keys typed meanwhile stay waiting for what comes next. With `esc` given, an Esc typed
// during the wait ends it and is taken (told through `esc`). Then the first byte waiting at the port, -1 when
// none; the rest of the reply is read and dropped.
int poll_reply(int port, double seconds, bool* esc) {
  if (!esc) {
    shared::ui().pause(seconds);
  } else {
    console::Console& c = console::con();
    const double end = c.backend().now() + seconds;
    // The time left is read from the backend clock each round, so keys other than Esc neither end
    // the wait early nor extend it.
    for (double left = seconds; left > 0; left = end - c.backend().now()) {
      if (!c.wait_new_key(left)) break;
      if (c.take_key(console::kEsc)) {
        *esc = true;
        break;
      }
    }
  }
  char buf[64];
  long n = serial::read(port, buf, sizeof buf, 200);
  if (n <= 0) return -1;
  unsigned char first = static_cast<unsigned char>(buf[0]);
  // Draining with a zero timeout keeps the rest of a longer reply from being read as the answer to
  // the next request.
  while (serial::read(port, buf, sizeof buf, 0) > 0) {
  }
  return first;
}

// The slip polls: up to `polls` requests; a reply passing `good` counts; ready at two good replies; Esc
// ends at once.
template <typename Good>
bool slip_poll(int port, int polls, double wait, Good good) {
  // Good replies need not follow each other: a bad or missing reply between two good ones does not
  // reset the count.
  int good_replies = 0;
  for (int i = 0; i < polls && good_replies < 2; ++i) {
    shared::OUT2CHR(port, esc::kSlipStatus);
    bool esc = false;
    int b = poll_reply(port, wait, &esc);
    if (esc) break;
    if (b >= 0 && good(static_cast<unsigned char>(b))) ++good_replies;
  }
  if (good_replies >= 2) return true;
  // Running out of polls and an Esc both end here, so an Esc also shows the alert and returns
  // false.
  shared::ui().alert("Fehler Papier A5!", {"OK"});
  return false;
}

std::string number7(int64_t n) { return right(std::to_string(n), 7); }

std::string page2(int page) { return right(std::to_string(page), 2); }

// Writes, changes or (all values empty) deletes the receipt's KT4000 row; existing rows only under the
// record lock.
void store_address(dbf::Table* t, int area, int64_t number, const std::array<std::string, 5>& v) {
  // Values are trimmed first, since the form returns them padded to their field widths; an
  // all-blank form deletes the row.
  bool all_empty = true;
  for (const auto& s : v) all_empty = all_empty && trim(s).empty();
  // RECLOCK takes no table, so the address table's area must be the selected one before the seek
  // and the lock.
  dbf::workspace().select(area);
  bool found = seek_document(t, number, "KT04", kAddressRegister);
  if (all_empty) {
    if (found && shared::RECLOCK()) {
      t->delete_record();
      t->commit();
      t->unlock_all();
    }
    return;
  }
  if (found) {
    if (!shared::RECLOCK()) return;
  } else if (!t->append().ok()) {
    shared::ERRBUCH("APPEND KT4000");
    return;
  }
  t->put("KT04", Value(number));
  if (t->field_index(kAddressRegister) >= 0) t->put(kAddressRegister, Value(ctx().settings.NKASSE));
  const char* fields[5] = {"KT05", "KT06", "KT07", "KT08", "KT09"};
  for (int i = 0; i < 5; ++i) t->put(fields[i], Value(v[i]));
  t->commit();
  t->unlock_all();
}

}  // namespace

bool ISONLINE(int port) {
  if (port > 0) shared::OUT2CHR(port, esc::kPrinterStatus);
  bool online = false;
  // Only one request is sent; up to ten half-second waits then read for its reply, so a late
  // answer still counts. Online means bit 0x04 of the first reply byte is set.
  for (int i = 0; i < 10 && !online; ++i) {
    int b = poll_reply(port, 0.5, nullptr);
    online = b >= 0 && (b & 0x04) != 0;
  }
  if (!online) shared::ui().alert("Drucker Offline!", {"OK"});
  return online;
}

bool ISSLIP(int port) {
  // Up to 15 one-second polls; a reply counts when bits 0x04 and 0x20 are both clear.
  return slip_poll(port, 15, 1.0, [](unsigned char b) { return (b & 0x04) == 0 && (b & 0x20) == 0; });
}

bool WAITSLIP(int port) {
  // Up to 30 half-second polls; only a reply of exactly 0x52 counts.
  return slip_poll(port, 30, 0.5, [](unsigned char b) { return b == 0x52; });
}

std::array<std::string, 5> SLIPKUNDE() {
  KeepSelected keep;
  const ReceiptState& r = ctx().receipt;
  // Starts as the receipt's customer name plus blank fields at the form widths; if either table
  // cannot be opened, these come back without a form.
  std::array<std::string, 5> v = {pad(r.CPOSKUN, 30), std::string(30, ' '), std::string(30, ' '),
                                  std::string(5, ' '), std::string(24, ' ')};
  OpenTable ks, kt4;
  bool ks_open = ks.open("KS1000", {"KS1005", "KS1002", "KS1004", "KS1007"});
  bool kt4_open = kt4.open("KT4000", {"KT4001"});
  if (!ks_open || !kt4_open) return v;
  dbf::workspace().select(ks.state.area);
  if (ks.t->seek(Value(r.NPOSKUN), dbf::SeekMode::kExact).ok() && ks.t->found()) {
    const char* f[5] = {"KS07", "KS08", "KS09", "KS11", "KS12"};
    for (int i = 0; i < 5; ++i) v[i] = ks.t->get(f[i]).as_text();
  }
  dbf::workspace().select(kt4.state.area);
  // The receipt's own KT4000 row, found through seek_document with the register field, replaces
  // the customer row's values.
  if (seek_document(kt4.t, r.NPOSNUM, "KT04", kAddressRegister)) {
    const char* f[5] = {"KT05", "KT06", "KT07", "KT08", "KT09"};
    for (int i = 0; i < 5; ++i) v[i] = kt4.t->get(f[i]).as_text();
  }
  const int widths[5] = {30, 30, 30, 5, 24};
  for (int i = 0; i < 5; ++i) v[i] = pad(v[i], widths[i]);

  console::Screen& s = console::con().screen();
  console::SavedArea saved = s.save(0, 0, console::kRows - 1, console::kCols - 1);
  uint8_t colour = console::parse_color("B/W");
  shared::FENSTER(11, 20, 14, 60);
  s.write(11, 21, "Name1    ", colour);
  s.write(12, 21, "Name2    ", colour);
  s.write(13, 21, "Anschrift", colour);
  s.write(14, 21, "Plz/Ort  ", colour);
  // Postcode and city share row 14: the five-digit postcode at column 31, then the city after one
  // blank at column 37.
  const int rows[5] = {11, 12, 13, 14, 14};
  const int cols[5] = {31, 31, 31, 31, 37};
  // Esc ends the form with what stands, the field being edited keeping its value from before.
  console::Form form(colour, true);
  const char* masks[5] = {"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
                          "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", "99999", "XXXXXXXXXXXXXXXXXXXXXXXX"};
  for (int i = 0; i < 5; ++i) form.add_masked(rows[i], cols[i], v[i], masks[i]);
  form.edit();
  for (size_t i = 0; i < 5; ++i) v[i] = form.text(i);
  store_address(kt4.t, kt4.state.area, r.NPOSNUM, v);
  s.restore(saved);
  console::con().present();
  return v;
}

bool EXTRECHNUNG(bool invoice) {
  const ReceiptState& r = ctx().receipt;
  // Either 29 blanks or "  ST-NR.:" (9) plus the tax number padded to 20, so the head line keeps
  // its width.
  std::string tax_text(29, ' ');
  int page = 1;
  int counter = 0;
  std::array<std::string, 5> address = SLIPKUNDE();
  std::vector<std::string> company = DATFIRMA();
  int port = printer_open();
  if (port <= 0) return false;
  // Turns true once serial::is_open confirms the port, also when the online or slip check then
  // fails and only the form feed goes out.
  bool printed = false;
  shared::ui().pause(0.1);  // the printer settles; keys typed meanwhile stay for what comes next
  if (serial::is_open(port)) {
    printed = true;
    sheet_setup(port);
    if (ISONLINE(port) && ISSLIP(port)) {
      std::string stnr = company.size() > 6 ? trim(company[6]) : std::string();
      if (!stnr.empty()) tax_text = "  ST-NR.:" + pad(stnr, 20);
      shared::LOGBUCH((invoice ? "DRUCK RECHNUNG " : "DRUCK LIEFERSCHEIN ") + std::to_string(r.NPOSNUM));
      // The eight fed lines count toward the sheet; the twelve head lines below bring the counter
      // to 20, or to 26 when TSEOUT reports its block.
      shared::OUT2CHR(port, esc::kFeed8);
      counter = 8;
      auto head_line = [&](const std::string& text) {
        line(port, text);
        ++counter;
      };
      head_line(kMargin + " " + pad(printable(address[0]), 30));
      head_line(kMargin + " " + pad(printable(address[1]), 30));
      head_line(kMargin + " " + pad(printable(address[2]), 30));
      head_line("");
      head_line(kMargin + " " + trim(printable(address[3] + " " + address[4])));
      head_line("");
      head_line("");
      head_line(kMargin + (invoice ? " Rechnung                                Kd-Nr.: "
                                   : " Lieferschein                            Kd-Nr.: ") +
                right(std::to_string(r.NPOSKUN), 7));
      head_line(kMargin + " Bon-Nr.:" + number7(r.NPOSNUM) + tax_text + today() + " Seite" + page2(page));
      head_line("");
      const std::string columns = kMargin + " Menge Artikel                         S    E-Preis   G-Preis";
      head_line(columns);
      head_line(rule());
      if (TSEOUT(r.NPOSNUM, port, 11)) counter += 6;
      for (const PosZeile& p : r.APOS) {
        // Unit price and total print times the quantity's sign: quantity -2, price 1.50 and total
        // 3.00 print as -1.50 and -3.00.
        double sign = p.quantity < 0 ? -1 : 1;
        if (counter > 36) {
          shared::OUT2CHR(port, esc::kFormFeed);
          sheet_setup(port);
          ++page;
          counter = 1;
          // When WAITSLIP fails, the positions go on without the repeated head, counting from 1.
          if (WAITSLIP(port)) {
            line(port, "");
            line(port, kMargin + " Bon-Nr.:" + number7(r.NPOSNUM) + std::string(29, ' ') + today() + " Seite" +
                           page2(page));
            line(port, "");
            line(port, columns);
            line(port, rule());
            counter += 5;
          }
        }
        char qty[32];
        std::snprintf(qty, sizeof qty, "%6s", quantity_text(p.quantity).c_str());
        std::string vat = std::to_string(p.vat_group).substr(0, 1);
        line(port, kMargin + qty + " " + printable(p.text) + "  " + vat + " " +
                       amount_text(p.unit_price * sign) + amount_text(p.line_total * sign));
        ++counter;
        if (!p.memo.empty()) {
          // Memo text is wrapped at 35 and indented seven blanks, past the six-column quantity and
          // its blank; each memo line counts toward the sheet.
          for (const std::string& m : wrap_text(p.memo, 35)) {
            line(port, kMargin + std::string(7, ' ') + printable(m));
            ++counter;
          }
        }
      }
      while (counter < kLastLine) {
        line(port, "");
        ++counter;
      }
      const auto& a = r.ASUM;
      auto sum = [&](size_t i) { return i < a.size() ? a[i] : 0.0; };
      if (invoice) {
        line(port, rule());
        char rates[96];
        // Each heading is as wide as the amount below it, e.g. "SUMME  EUR" 10 and " RABATT EUR"
        // 11. Rates print without decimals, so 7 becomes " 7".
        std::snprintf(rates, sizeof rates, "SUMME  EUR RABATT EUR MWST %2.0f%% MWST %2.0f%% NETTO  EUR BRUTTO EUR",
                      ctx().reg.NMWST1, ctx().reg.NMWST2);
        line(port, kMargin + rates);
        // The amounts come from slots 0, 1, 3, 4, 2 and 5, in the heading's order.
        line(port, kMargin + amount_text(sum(0), 10) + amount_text(sum(1), 11) + amount_text(sum(3), 9) +
                       amount_text(sum(4), 9) + amount_text(sum(2), 11) + amount_text(sum(5), 11));
        line(port, rule());
        // The payment type without its first four characters: "002-EC-Karte" gives "EC-Karte", and
        // a shorter type gives nothing.
        line(port, kMargin + "Zahlart: " + printable(r.CPOSTYP.size() > 4 ? r.CPOSTYP.substr(4) : std::string()));
      } else {
        line(port, kMargin);
        std::string person = trim(r.CPOSPER);
        line(port, kMargin + "Ware erhalten:                    Abholer:" + (person.empty() ? "" : " " + printable(person)));
        line(port, rule());
      }
    }
    shared::OUT2CHR(port, esc::kFormFeed);
  }
  // The close wait grows with the positions; for example, 31 positions give one second.
  printer_close(port, close_wait(r.APOS.size()));
  return printed;
}

}  // namespace reg
