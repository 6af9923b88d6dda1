/*
 * Runs the cash-drawer menu and books its cash movements. BESTAND shows the book balance and the
 * function keys, waits for one key and hands off to a movement form, the closing, its reprint, the
 * lists, the fiscal and TSE exports or the exchange runs. A movement runs through movement_form
 * and then cash_movement. cash_movement checks the input, takes a number, issues a voucher for a
 * voucher sale and appends the KT5000 row. Only after that row is written does it raise NBESTAND,
 * sign, print through EXTBELEG and upload.
 */
#include "register/closing/cash_menu.h"

#include <cmath>
#include <filesystem>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/console/entry.h"
#include "platform/console/keys.h"
#include "platform/console/screen.h"
#include "platform/serial/serial.h"
#include "platform/tse/driver.h"
#include "platform/xbase/number.h"
#include "register/closing/closing.h"
#include "register/documents/lists.h"
#include "register/dsfexport/dsf_export.h"
#include "register/receipt/receipt.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "register/tse/tse_block.h"
#include "register/tse/tse_client.h"
#include "register/voucher/voucher.h"
#include "shared/logs.h"
#include "shared/screen.h"
#include "shared/settings.h"
#include "shared/ui.h"

namespace reg {
namespace {

using xbase::Value;

std::string money(double v, int width) { return xbase::num_to_text(v, width, 2); }
// The chosen button counts from 1 in the order given, so {"JA", "NEIN"} answers 1 for yes.
int ask(const std::string& text, const std::vector<std::string>& buttons = {"OK"}) {
  return shared::ui().alert(text, buttons);
}
uint8_t bw() { return console::parse_color("B/W"); }
void line(int port, const std::string& text) { shared::OUT2CHR(port, printable(text) + "\r\n"); }

struct Form {
  std::string title;
  std::string label1, label2;
};

// Draws the form window with its title and two labels.
void form_window(const Form& f) {
  shared::FENSTER(12, 8, 13, 60);
  auto& s = console::con().screen();
  // The title stands on row 11, and only when it is set; the labels go at column 9 of rows 12 and
  // 13.
  if (!f.title.empty()) s.write(11, 9, f.title, bw());
  s.write(12, 9, f.label1, bw());
  s.write(13, 9, f.label2, bw());
}

// Two date fields as one form; Esc keeps both as they stand. The form is left only with the dates it shows.
void edit_dates(const Form& f, xbase::Date& from, xbase::Date& to, const std::function<void()>& beside = {}) {
  form_window(f);
  if (beside) beside();
  // Both fields start one column after the first label, so the second label must be just as long:
  // "DATUM VON :" puts them at column 21.
  const int col = 9 + static_cast<int>(f.label1.size()) + 1;
  console::Form form(bw());
  const size_t first = form.add_date(12, col, from);
  const size_t second = form.add_date(13, col, to);
  form.edit();
  from = form.date(first);
  to = form.date(second);
}

xbase::Date first_of_month() {
  xbase::Date t = xbase::Date::today();
  return xbase::Date::from_ymd(t.year(), t.month(), 1);
}
// First day of the next month less one day. December rolls over the year, so 15 December gives 31
// December, and February of a leap year ends on the 29th.
xbase::Date last_of_month() {
  xbase::Date t = xbase::Date::today();
  return (t.month() == 12 ? xbase::Date::from_ymd(t.year() + 1, 1, 1)
                          : xbase::Date::from_ymd(t.year(), t.month() + 1, 1)) - 1;
}

void movement_form(int kind) {
  Form f{kind == kDeposit ? "[EINZAHLUNG]" : kind == kPayout ? "[AUSZAHLUNG]" : "[GUTSCHEIN]", "WERT :", "INFO :"};
  form_window(f);
  // Esc ends the form with what stands: it cancels nothing.
  console::Form form(bw());
  const size_t amount = form.add_number(12, 16, 0, "99999.99");
  // A voucher sale's info starts as "GUTSCHEIN " padded to 30, which passes cash_movement's
  // empty-info check unless it is cleared.
  const size_t info = form.add_text(13, 16, kind == kVoucherSale ? pad("GUTSCHEIN ", 30) : std::string(30, ' '), 30);
  form.edit();
  console::con().screen().restore(console::con().screen().save_all());
  // The checks and their messages all live in cash_movement; the form itself refuses nothing.
  cash_movement(kind, form.number(amount), form.text(info));
}

void daily_closing(xbase::Date from, xbase::Date to) {
  if (ask("Kasse Abschu\xE1?", {"JA", "NEIN"}) != 1) return;
  EXTKASSE();
  RegisterContext& c = ctx();
  // The first count starts from zero; each recount keeps what was entered before.
  double counted = EURBESTAND(true);
  if (c.reg.CIDNR == "0160") {
    // For "0160" the closing goes on only once the count matches the book balance to the cent.
    // Each difference is shown and counted again until they match.
    while (std::round(counted * 100) != std::round(c.reg.NBESTAND * 100)) {
      ask("Kassendifferenz: " + xbase::num_to_trimmed(counted - c.reg.NBESTAND, 2) + " Eur !");
      counted = EURBESTAND(false);
    }
  }
  POSUMSATZ(from, to);
}

void show_balance() {
  // The balance is shown top right only when CVKANZ is "J".
  if (ctx().settings.CVKANZ != "J") return;
  console::con().screen().write(3, 62, "BESTAND" + money(ctx().reg.NBESTAND, 10), console::parse_color(shared::FARBE1));
}

// The device id and certificate end beside the dates, as the driver last fetched them.
void tse_information() {
  tse::Driver* d = tse_driver();
  if (d == nullptr) return;
  const tse::TseInformation& info = d->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION;
  const xbase::Timestamp end = info.CERTIFICATEEXPIRATIONDATE;
  auto& s = console::con().screen();
  s.write(12, 35, "IDNR : " + info.CDCID, bw());
  s.write(13, 35, "ENDE : " + (xbase::date_to_dmy(end.date()) + " " + xbase::time_to_text(end.ms)).substr(0, 17), bw());
}

// The local device's export of the period into the folder TSE of the program folder. The period runs to
// the end of its last day, so the last day's transactions are in it.
bool tse_export(xbase::Date from, xbase::Date to) {
  tse::Driver* d = tse_driver();
  if (d == nullptr) return false;
  std::string base = ctx().paths.CDIR;
  // The separator is added only when CDIR lacks one: "/kasse" gives "/kasse/TSE".
  if (!base.empty() && base.back() != '/') base += '/';
  const std::string folder = base + "TSE";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  d->CEXPORTDIR = folder;
  d->NOPENDIRAFTEREXPORT = 1;
  d->TSE_STARTDATE = xbase::Timestamp{from.jd, 0};
  // 24 x 3600 x 1000 - 1 = 86,399,999 ms, the last millisecond of the day.
  d->TSE_ENDDATE = xbase::Timestamp{to.jd, 24 * 3600 * 1000 - 1};
  try {
    d->STACK_EXPORTFILTEREDBYPERIODOFTIME();
  } catch (const tse::DriverFault& f) {
    shared::ERRBUCH("TSE EXPORT " + f.method + " " + f.what());
    return false;
  }
  // A driver fault is logged and gives false; otherwise success means the driver's error list is
  // empty.
  return d->CERRORLIST.empty();
}

}  // namespace

bool finish_voucher_sale() {
  int64_t receipt = 0;
  double value = 0;
  const int64_t number = newest_voucher(receipt, value);
  // No voucher, no receipt or a zero value leaves nothing to check.
  if (number <= 0 || receipt <= 0 || value == 0) return true;
  {
    // kt5 and keep live only in this block, so both end before withdraw_voucher runs.
    KeepSelected keep;
    OpenTable kt5;
    if (!kt5.open("KT5000", {"KT5001", "KT5002"})) return false;
    kt5.t->set_order(1);
    // The sale counts as booked when any live row of that receipt number is a voucher sale of this
    // register; the first such row answers.
    if (seek_document(kt5.t, receipt, "KT04", kCashRegister)) {
      for (; !kt5.t->eof() && kt5.t->get("KT04").as_integer() == receipt; kt5.t->skip(1)) {
        if (!kt5.t->deleted() && kt5.t->get("KT06").as_integer() == kVoucherSale &&
            own_document(kt5.t, kCashRegister)) {
          return true;
        }
      }
    }
  }
  // Issued, but killed before its cash-book row: nobody paid for it.
  return withdraw_voucher(number);
}

CashMenuSeams& cash_menu_seams() {
  // Built once, on the first call, with only SAVEDSF connected. The other entries stay empty until
  // they are set, and every caller tests an entry before calling it.
  static CashMenuSeams seams = [] {
    CashMenuSeams s;
    s.SAVEDSF = [](xbase::Date from, xbase::Date to) { return SAVEDSF(from, to); };
    return s;
  }();
  return seams;
}

bool cash_movement(int kind, double amount, const std::string& info_text) {
  RegisterContext& c = ctx();
  auto refuse = [](const char* text) {
    ask(text);
    return false;
  };
  // The exchange station books nothing of its own: its cash book takes the local register's rows, whose
  // numbers its own movements would take as well.
  if (cash_menu_seams().ISNETEXP && cash_menu_seams().ISNETEXP()) return refuse("Kasse nur f\x81r Datenaustausch!");
  // These checks run before a number is taken, so a refused movement uses none. A payout above
  // NBESTAND is refused, for example 50 with 40 in the drawer.
  if (kind == kPayout && amount > c.reg.NBESTAND) return refuse("Auszahlung nicht m\x94glich!");
  if (amount == 0) return refuse("Zahlung ohne Betrag nicht m\x94glich!");
  if (trim(info_text).empty()) return refuse("Zahlung ohne Info nicht m\x94glich!");
  // A negative amount ends here without a message.
  if (amount < 0) return false;
  const int64_t number = BONIDNR(true);
  if (number <= 0) return false;
  // From here on, every exit sets NPOSNUM from BONIDNR(false) again, on failure as on success.
  c.receipt.NPOSNUM = number;
  std::string text = trim(info_text);
  // Payouts are stored negative: a payout of 20 writes -20 to KT08 and KT11 and lowers the balance
  // by 20.
  double signed_amount = kind == kPayout ? -amount : amount;
  std::string voucher;
  if (kind == kVoucherSale) {
    // GUTSAVE answers with the voucher number as text, or empty when none was issued; the number
    // is appended to the row's text.
    voucher = GUTSAVE(number, amount);
    // The customer pays for a voucher only when one was issued.
    if (voucher.empty()) {
      shared::ERRBUCH("GUTSCHEIN " + std::to_string(number) + " nicht ausgegeben");
      ask("Gutschein nicht m\x94glich!");
      c.receipt.NPOSNUM = BONIDNR(false);
      return false;
    }
    text += " " + voucher;
  }
  text = pad(text, 30);
  // A voucher is sold for cash: the drawer holds its value from now on.
  const double balance = c.reg.NBESTAND + signed_amount;
  {
    KeepSelected keep;
    OpenTable kt5;
    // A failure to open or append becomes the status, so every put below is skipped and the
    // failure branch runs.
    dbf::Status s = kt5.open("KT5000", {"KT5001", "KT5002"}) ? kt5.t->append() : dbf::Status::not_found("KT5000");
    // The first refused put keeps its status, and the rest are skipped.
    auto put = [&](const char* f, const Value& v) {
      if (s.ok()) s = kt5.t->put(f, v);
    };
    put("KT00", Value(c.paths.NPATH == 1 ? "OFFLINE" : ""));
    put("KT01", Value(xbase::Date::today()));
    put("KT04", Value(number));
    put("KT05", Value(xbase::time_now_text()));
    put("KT06", Value(int64_t{kind}));
    put("KT07", Value(text));
    put("KT08", Value(signed_amount));
    // KT09 and KT10 hold a receipt's VAT at the full and reduced rate, and a movement has none.
    put("KT09", Value(0.0));
    put("KT10", Value(0.0));
    put("KT11", Value(signed_amount));
    put("KT12", Value(balance));
    put("KT13", Value(c.settings.NKASSE));
    if (s.ok()) s = kt5.t->commit();
    if (s.ok()) s = kt5.t->sync();
    // kt5.t is checked because the table may not have opened.
    if (kt5.t) kt5.t->unlock_all();
    if (!s.ok()) {
      // Nothing signed, printed or uploaded for a movement the cash book does not hold.
      shared::ERRBUCH("KASSENBUCH " + std::to_string(number) + " " + s.message());
      // The voucher of a sale that is not booked is not paid: it is withdrawn.
      if (!voucher.empty()) withdraw_voucher(std::stoll(voucher));
      ask("Kassenbuch nicht gespeichert!");
      c.receipt.NPOSNUM = BONIDNR(false);
      return false;
    }
  }
  // NBESTAND moves only now, once the row is committed and synced.
  c.reg.NBESTAND = balance;
  if (kind == kPayout) {
    // The signature gets the unsigned amount; deposits and voucher sales go through EINTSE.
    AUSTSE(number, amount);
  } else {
    EINTSE(number, amount);
  }
  EXTBELEG(number, text, signed_amount);
  EXTKASSE();
  // The immediate upload happens only in data mode 1 with NONLINE 1, no CEXPORT and the seam
  // connected.
  if (c.paths.NPATH == 1 && c.settings.NONLINE == 1 && c.settings.CEXPORT.empty() && cash_menu_seams().SETDATA) {
    cash_menu_seams().SETDATA(number);
  }
  c.receipt.NPOSNUM = BONIDNR(false);
  return true;
}

bool EXTBELEG(int64_t number, const std::string& text, double amount) {
  std::vector<std::string> firm = DATFIRMA();
  int port = printer_open();
  if (port <= 0) return false;
  serial::discard_output(port);
  shared::ui().pause(0.1);  // the printer settles; keys typed meanwhile stay for what comes next
  bool printed = false;
  // `printed` reports only that the port was open; the writes of the single lines are not checked.
  if (serial::is_open(port)) {
    printed = true;
    shared::OUT2CHR(port, std::string(esc::kSelectPrinter) + std::string(esc::kReceiptStation) +
                              std::string(esc::kMode1) + std::string(esc::kAlignCentre));
    bool empty = true;
    for (const auto& f : firm) empty = empty && trim(f).empty();
    if (!empty && firm.size() >= 8) {
      line(port, trim(firm[0]));
      line(port, trim(firm[2]));
      line(port, trim(firm[3]));
      line(port, "TEL.:" + trim(firm[4]));
      if (!trim(firm[6]).empty()) line(port, "ST-NR.:" + trim(firm[6]));
      if (!trim(firm[7]).empty()) line(port, "UST-ID-NR.:" + trim(firm[7]));
    }
    shared::OUT2CHR(port, esc::kAlignLeft);
    line(port, "");
    std::string digits = std::to_string(number);
    // Numbers are padded to seven digits: 42 prints as 0000042, and longer numbers print as they
    // are.
    if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
    line(port, digits + std::string(16, ' ') + xbase::date_to_dmy(xbase::Date::today()) + " " + xbase::time_now_text());
    line(port, "");
    line(port, pad(text, 30) + money(amount, 10));
    line(port, "");
    shared::OUT2CHR(port, esc::kDoubleHeight);
    line(port, "SUMME EUR " + std::string(10, ' ') + money(amount, 10));
    shared::OUT2CHR(port, esc::kMode1);
    line(port, "");
    TSEOUT(number, port);
    shared::OUT2CHR(port, std::string(esc::kFeed10) + std::string(esc::kCut));
    shared::LOGBUCH("DRUCK BELEG " + std::to_string(number) + " " + trim(text) + money(amount, 10));
  }
  // The port is closed on every path once it was opened.
  printer_close(port, 1.0);
  return printed;
}

double EURBESTAND(bool clear) {
  RegisterContext& c = ctx();
  auto& screen = console::con().screen();
  const auto saved = screen.save_all();
  shared::FENSTER(4, 20, 19, 60);
  // Each count's field stands one column after its label, inside the window's frame.
  constexpr int kLabelColumn = 21;
  int field_column = kLabelColumn;
  // At most 15 denominations are shown, on rows 4 to 18; with `clear`, their counts start at 0.
  for (size_t k = 0; k < c.reg.AEUR.size() && k < 15; ++k) {
    EurZeile& e = c.reg.AEUR[k];
    if (clear) e.counted = 0;
    const std::string label = std::string(e.kind == 1 ? "Schein" : "Muenze") + std::string(10, ' ') +
                              money(e.value, 6) + " EUR";
    screen.write(4 + static_cast<int>(k), kLabelColumn, label, bw());
    // Each label is 6 + 10 + 6 + 4 = 26 characters, so the fields stand at column 48.
    field_column = kLabelColumn + static_cast<int>(label.size()) + 1;
  }
  // The counts are one form: each shows from the start, Up goes back to a row; Esc keeps what stands.
  console::Form form(bw());
  const size_t rows = std::min<size_t>(c.reg.AEUR.size(), 15);
  for (size_t k = 0; k < rows; ++k) {
    form.add_number(4 + static_cast<int>(k), field_column, static_cast<double>(c.reg.AEUR[k].counted), "9999999999");
  }
  form.edit();
  // Counts are rounded to whole pieces. The total is value times count summed over every entry of
  // AEUR.
  for (size_t k = 0; k < rows; ++k) c.reg.AEUR[k].counted = static_cast<int64_t>(std::llround(form.number(k)));
  double total = 0;
  for (const EurZeile& e : c.reg.AEUR) total += e.value * static_cast<double>(e.counted);
  screen.restore(saved);
  return total;
}

bool BESTAND() {
  RegisterContext& c = ctx();
  KeepSelected keep;
  OpenTable kt5;
  // Without KT5000 the menu is not shown.
  if (!kt5.open("KT5000", {"KT5001", "KT5002"})) return false;
  auto& screen = console::con().screen();
  const auto saved = screen.save_all();
  shared::FENSTER(13, 6, 13, 73);
  // F5 prints the list for "0082" and closes the day everywhere else; the branches below test for
  // "0082" first.
  screen.write(13, 7, "BESTAND :" + money(c.reg.NBESTAND, 8) + "  F2-EIN F4-AUS " +
                          (c.reg.CIDNR == "0082" ? "F5-DRU" : "F5-ABS") + " F6-LOG F7-DSF F8-TSE F9-GUT", bw());
  const int key = console::con().wait_key();
  screen.restore(saved);
  const xbase::Date today = xbase::Date::today();
  const xbase::Date year_first = xbase::Date::from_ymd(today.year(), 1, 1);
  const xbase::Date year_last = xbase::Date::from_ymd(today.year(), 12, 31);
  // The dates default to today; F5 for "0082" proposes the current month, and F7 and F8 propose
  // the current year.
  xbase::Date from = today, to = today;
  const Form dates{"", "DATUM VON :", "DATUM BIS :"};
  auto titled = [&](const char* title) {
    Form f = dates;
    f.title = title;
    return f;
  };
  if (key == console::F(2)) {
    movement_form(kDeposit);
  } else if (key == console::F(4)) {
    movement_form(kPayout);
  } else if (key == console::F(9)) {
    movement_form(kVoucherSale);
  } else if (key == console::F(5) && c.reg.CIDNR == "0082") {
    from = first_of_month();
    to = last_of_month();
    edit_dates(titled("[AUSDRUCK]"), from, to);
    documents::KT2DBF(from, to);
  } else if (key == console::F(5)) {
    edit_dates(titled("[ABSCHLUSS]"), from, to);
    daily_closing(from, to);
  } else if (key == console::ShiftF(5)) {
    edit_dates(titled("[NACHDRUCK]"), from, to);
    POSWG(from, to);
  } else if (key == console::F(6)) {
    edit_dates(titled("[AUSDRUCK]"), from, to);
    documents::KT2DBF(from, to);
  } else if (key == console::ShiftF(6)) {
    edit_dates(titled("[AUSDRUCK]"), from, to);
    documents::KT2BUCH(from, to);
  } else if (key == console::CtrlF(6)) {
    documents::GU2DBF(2);
  } else if (key == console::AltF(6)) {
    documents::GU2DBF(1);
  } else if (key == console::F(7)) {
    from = year_first;
    to = year_last;
    edit_dates(titled("[DSFinV-K]"), from, to);
    // Here the first button is NEIN, so 2 means yes.
    if (ask("Kasse DSF Datenexport?", {"NEIN", "JA"}) == 2 && cash_menu_seams().SAVEDSF) {
      cash_menu_seams().SAVEDSF(from, to);
    }
  } else if (key == console::F(8)) {
    if (!c.tse.LTSE || c.tse.NTSETYP != 1) {
      ask("ERROR TSE NOT FOUND!");
    } else {
      from = year_first;
      to = year_last;
      edit_dates(titled("[TSE-EXPORT]"), from, to, tse_information);
      if (ask("Kasse TSE Datenexport?", {"NEIN", "JA"}) == 2) tse_export(from, to);
    }
  } else if (key == console::ShiftF(7) && c.paths.NPATH == 1) {
    if (c.settings.CEXPORT.empty()) {
      if (ask("Kasse Datenabgleich?", {"JA", "NEIN"}) == 1) {
        // Before each run, its DATE entry in the settings file is set to yesterday.
        const Value yesterday(today - 1);
        shared::SETINI("ONLINE", "DATE", yesterday);
        if (cash_menu_seams().WEBTEST) cash_menu_seams().WEBTEST();
        shared::SETINI("UPDATE", "DATE", yesterday);
        if (cash_menu_seams().UPDATE) cash_menu_seams().UPDATE();
      }
    } else if (ask("Kasse Datenaustausch?", {"JA", "NEIN"}) == 1 && cash_menu_seams().ABGLEICH) {
      cash_menu_seams().ABGLEICH();
    }
  }
  // Any other key falls through to here; the screen and the balance are shown again.
  kt5.close();
  screen.restore(saved);
  show_balance();
  return false;
}

}  // namespace reg
