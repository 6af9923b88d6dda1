#include "register/sales/checkout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "platform/console/console.h"
#include "platform/console/entry.h"
#include "platform/console/keys.h"
#include "platform/console/screen.h"
#include "platform/system/paths.h"
#include "platform/xbase/date.h"
#include "register/backoffice/exchange_folder.h"
#include "register/backoffice/sync.h"
#include "register/booking/booking.h"
#include "register/documents/textjob.h"
#include "register/pricing/line_pricing.h"
#include "register/pricing/totals.h"
#include "register/receipt/receipt.h"
#include "register/receipt/slip.h"
#include "register/sales/orders.h"
#include "register/sales/position_dialogs.h"
#include "register/sales/sales_screen.h"
#include "register/sales/scanner.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/voucher/voucher.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;

namespace {

const char kPruefen[] = "Achtung Betrag pr\x81" "fen!";

int64_t cents(double v) { return std::llround(v * 100.0); }

std::string pad(std::string s, size_t w) {
  s.resize(w, ' ');
  return s;
}

std::string type_name() {
  const std::string& t = ctx().receipt.CPOSTYP;
  return t.size() > 4 ? t.substr(4) : std::string();
}

int64_t type_number() { return std::atoll(ctx().receipt.CPOSTYP.substr(0, 3).c_str()); }

double due() {
  const auto& s = ctx().receipt.ASUM;
  return s.size() > 5 ? s[5] : 0.0;
}

bool begins(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

void display(const std::string& l1, const std::string& l2) {
  if (checkout_seams().EXTSCR) checkout_seams().EXTSCR(l1, l2);
}

// The state of the booked header of `number` (KT10); -1 when none is booked.
int64_t booked_state(int64_t number) {
  KeepSelected keep;
  OpenTable kt2;
  if (!kt2.open("KT2000", {"KT2001", "KT2002"})) return -1;
  if (!seek_document(kt2.t, number, "KT04", kReceiptRegister)) return -1;
  return kt2.t->get("KT10").as_integer();
}

// Whether this register's signature journal holds a row for document `number`.
bool receipt_signed(int64_t number) {
  KeepSelected keep;
  OpenTable kt8;
  return kt8.open("KT8000", {"KT8001", "KT8002"}) && seek_document(kt8.t, number, "KT00", kSignatureRegister);
}

// The change box over rows 10 to 14, columns 20 to 50; the saved area to restore.
console::SavedArea change_box(double change) {
  console::Screen& s = console::con().screen();
  console::SavedArea saved = s.save(10, 20, 14, 50);
  s.set_cursor_shape(console::CursorShape::None);
  uint8_t red = console::parse_color("W+/R");
  s.fill(10, 20, 14, 50, ' ', red);
  s.frame(10, 20, 14, 50, console::kFrameSingle, red);
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.2f", std::round(change * 100.0) / 100.0 + 0.0);
  std::string text = "Bar zur\x81" "ck: " + std::string(amount) + " EUR";
  s.write(11, 21, std::string(29, ' '), red);
  int col = 21 + std::max(0, (29 - static_cast<int>(text.size())) / 2);
  s.write(11, col, text, red);
  s.write(12, 21, std::string(29, ' '), red);
  s.write(13, 21, std::string(29, ' '), red);
  s.write(13, 33, " OK ", console::parse_color("W+/B"));
  console::con().present();
  return saved;
}

}  // namespace

void offer_unprinted_receipt() {
  std::string text;
  const std::string file = unprinted_receipt_file();
  // Whatever stands under the note's name counts, also a link that leads nowhere: only a regular file is
  // read (a FIFO would hold the start for ever), anything else is named below.
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return;
  // The note holds a receipt number and a line end: anything longer, or anything else, is none of ours.
  constexpr size_t kNoteBytes = 24;
  int64_t number = 0;
  if (sys::read_file(file, text, kNoteBytes) && !text.empty() && text.back() == '\n') text.pop_back();
  const bool digits = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) number = std::atoll(text.c_str());
  if (!digits) shared::ERRBUCH(file + " ERROR");
  if (number > 0 && receipt_booked(number)) {
    const std::string bon = "BON " + std::to_string(number);
    shared::LOGBUCH(bon + " NICHT GEDRUCKT");
    shared::ui().alert("Bon " + std::to_string(number) + " gebucht, aber nicht gedruckt!", {"OK"});
    if (load_booked_receipt(number)) {
      POSBETRAG(false);
      BARPREIS();
      // A receipt stopped before its signing is signed now; one the signing leaves unsigned is named.
      if (!receipt_signed(number)) {
        CheckoutSeams& seams = checkout_seams();
        const auto& sign = booked_state(number) > 2 ? seams.AUFTSE : seams.BONTSE;
        if (sign) sign();
        if (!receipt_signed(number)) {
          shared::LOGBUCH(bon + " NICHT SIGNIERT");
          shared::ui().alert("Bon " + std::to_string(number) + " nicht signiert!", {"OK"});
        }
      }
      reprint();
    }
  }
  ::unlink(file.c_str());
}

CheckoutSeams& checkout_seams() {
  // The subsystems already built are wired in; the others stay empty until they come.
  static CheckoutSeams s = [] {
    CheckoutSeams d;
    d.BONEKTEST = [] { BONEKTEST(); };
    d.IFKSKST = [](int64_t customer) { return IFKSKST(customer); };
    d.EXTSCR = [](const std::string& l1, const std::string& l2) { EXTSCR(l1, l2); };
    d.POSAKT = [] { POSAKT(); };
    d.POSNAME = [] { POSNAME(); };
    d.TEXTJOB = [](int kind, int64_t number) { documents::TEXTJOB(kind, number); };
    d.EXTRECHNUNG = [](bool invoice) { EXTRECHNUNG(invoice); };
    d.SETDATA = [](int64_t number) { SETDATA(number); };
    d.GUTBUCH = [](int64_t number) { GUTBUCH(number); };
    d.ISNETEXP = [] { return ISNETEXP(); };
    return d;
  }();
  return s;
}

bool EURTEST(double tendered, double due_amount, bool left_with_enter) {
  if (cents(due_amount) > cents(tendered)) {
    shared::ui().alert(kPruefen, {"OK"});
    ctx().receipt.NPOSBAR = due_amount;
    return false;
  }
  if (ctx().reg.CIDNR == "0130" && !left_with_enter) return false;
  return true;
}

void BARPREIS() {
  ReceiptState& r = ctx().receipt;
  KeepSelected keep;
  OpenTable kt2;
  if (!kt2.open("KT2000", {"KT2001", "KT2002"})) return;
  bool booked = false;
  if (seek_document(kt2.t, r.NPOSNUM, "KT04", kReceiptRegister)) {
    r.NPOSBAR = kt2.t->get("KT12").as_number();
    booked = true;
  }
  kt2.close();
  if (booked) return;
  const double d = due();
  r.NPOSBAR = d;
  console::Screen& s = console::con().screen();
  s.write(21, 35, "SUMME");
  while (true) {
    console::NumberEntry e = console::get_number(21, 41, r.NPOSBAR, "999999.99");
    if (e.key == console::kEsc && ctx().reg.CIDNR != "0130") {
      r.NPOSBAR = d;  // no change
      break;
    }
    if (EURTEST(e.value, d, e.key == console::kEnter)) {
      r.NPOSBAR = e.value;
      break;
    }
  }
  s.clear(21, 35, 21, 60);
}

void reprint() {
  ReceiptState& r = ctx().receipt;
  CheckoutSeams& seams = checkout_seams();
  const bool delivery = booked_state(r.NPOSNUM) > 2;
  if (delivery && seams.POSNAME) seams.POSNAME();
  const std::string& print = ctx().settings.CPRINT;
  auto job = [&](int kind) {
    if (seams.TEXTJOB) seams.TEXTJOB(kind, r.NPOSNUM);
  };
  auto slip = [&](bool paid) {
    if (seams.EXTRECHNUNG) seams.EXTRECHNUNG(paid);
  };
  if (begins(print, "GDI")) {
    if (!delivery && begins(print, ctx().settings.CPORT)) {
      if (shared::ui().alert("Kassenbon noch einmal drucken?", {"JA", "NEIN"}) == 1) job(2);
    } else if (!delivery) {
      int a = shared::ui().alert("Kassenbon noch einmal drucken?", {"Kassenbon", "Rechnung", "Abbruch"});
      if (a == 1) EXTBON();
      if (a == 2) job(2);
    } else if (shared::ui().alert("Lieferschein noch einmal drucken?", {"JA", "NEIN"}) == 1) {
      job(1);
    }
  } else if (!delivery) {
    int a = shared::ui().alert("Kassenbon noch einmal drucken?", {"Kassenbon", "Rechnung", "Abbruch"});
    if (a == 1) EXTBON();
    if (a == 2) slip(true);
  } else if (shared::ui().alert("Lieferschein noch einmal drucken?", {"JA", "NEIN"}) == 1) {
    slip(false);
  }
}

void checkout() {
  ReceiptState& r = ctx().receipt;
  CheckoutSeams& seams = checkout_seams();
  const SettingState& set = ctx().settings;
  const bool gdi = begins(set.CPRINT, "GDI");
  auto end_display = [&] {
    if (r.APOS.size() == 1 && r.APOS[0].article == 0) {
      display("GUTEN TAG   " + xbase::date_to_dmy(xbase::Date::today()), "");
    }
  };
  // 1. An exchange station sells nothing.
  if (seams.ISNETEXP && seams.ISNETEXP()) {
    shared::ui().alert("Kasse nur f\x81r Datenaustausch!", {"OK"});
    return;
  }
  // A voucher is never paid out in cash: one above the goods (lines taken off after the redemption) must
  // be taken back first.
  if (r.AGUT.size() > 1 && r.AGUT[1] > 0 && due() < 0) {
    shared::ui().alert("Gutschein \x81" "ber Betrag nicht m\x94glich!", {"OK"});
    return;
  }
  // 2. Margin check; 3. nothing tendered yet; 4. the customer display.
  if (due() > 0 && seams.BONEKTEST) seams.BONEKTEST();
  r.NPOSBAR = 0;
  char l1[64];
  std::snprintf(l1, sizeof l1, "BON%8lld ", static_cast<long long>(r.NPOSNUM));
  display(std::string(l1) + xbase::date_to_dmy(xbase::Date::today()), pad(type_name(), 10) + amount_text(due()));
  // 5. The document.
  const int64_t pt = type_number();
  int k = 0;
  auto person = [&] {
    if (seams.POSNAME) seams.POSNAME();
  };
  if (ctx().reg.CIDNR == "0024") {
    if (seams.IFKSKST && seams.IFKSKST(r.NPOSKUN)) {
      if (shared::ui().alert("Kostenstellenbeleg drucken?", {"Lieferschein", "Abbruch"}) == 1) {
        person();
        k = 4;
      }
    } else {
      int a = shared::ui().alert("Beleg drucken?", {"Kassenbon", "Lieferschein", "Abbruch"});
      if (a == 1) k = 5;
      if (a == 2) {
        person();
        k = 4;
      }
    }
  } else if (pt != r.NARTBAR && pt != r.NARTEC && pt != r.NARTPAL && pt != r.NARTMAX) {
    if (shared::ui().alert("Beleg drucken?", {"Lieferschein", "Abbruch"}) == 1) {
      person();
      k = gdi ? 4 : 2;
    }
  } else {
    int a = shared::ui().alert("Beleg drucken?", {"Kassenbon", "Rechnung", "Abbruch"});
    if (a == 1) k = 1;
    if (a == 2) k = gdi ? 5 : 3;
  }
  const bool paid = k == 1 || k == 3 || k == 5;
  // 6. Cash tendered.
  if (paid && pt == r.NARTBAR) {
    BARPREIS();
    display(pad(type_name(), 10) + amount_text(due()), pad("BAR zur\x81" "ck", 10) + amount_text(r.NPOSBAR - due()));
  } else if (!paid) {
    r.NPOSBAR = due();
  }
  // 7. Cancelled.
  if (k == 0) {
    std::string text = "ABBRUCH TRANSAKTION " + std::to_string(r.NPOSNUM);
    shared::LOGBUCH(text);
    shared::ui().alert(text, {"OK"});
    end_display();
    return;
  }
  // 8. The number on screen; 9. stock; 10. the receipt.
  const int64_t start_number = r.NPOSNUM;
  bool booked = false;
  {
    BookingTables keep_open;
    booked = POSBUCH() && BONSAVE(paid);
  }
  if (!booked) {
    // A refused stock booking, or a receipt of which nothing stays booked (the stock is given back): the
    // cashier is told and may press F8 again.
    std::string text = "FEHLER TRANSAKTION " + std::to_string(r.NPOSNUM);
    shared::LOGBUCH(text);
    shared::ui().alert(text, {"OK"});
    end_display();
    return;
  }
  // 11. Vouchers; 12. signing.
  if (r.AGUT.size() > 1 && r.AGUT[1] > 0 && seams.GUTBUCH) seams.GUTBUCH(r.NPOSNUM);
  if (k == 2 || k == 4) {
    if (seams.AUFTSE) seams.AUFTSE();
  } else if (seams.BONTSE) {
    seams.BONTSE();
  }
  // 13. Drawer and change box.
  const bool box = paid && pt == r.NARTBAR;
  console::SavedArea saved;
  if (box) {
    EXTKASSE();
    saved = change_box(r.NPOSBAR - due());
  }
  // 14. The document.
  switch (k) {
    case 1: EXTBON(); break;
    case 2:
    case 3:
      if (seams.EXTRECHNUNG) seams.EXTRECHNUNG(k == 3);
      break;
    case 4:
    case 5:
      if (seams.TEXTJOB) seams.TEXTJOB(k == 4 ? 1 : 2, r.NPOSNUM);
      break;
  }
  ::unlink(unprinted_receipt_file().c_str());
  // 15. The change box waits for a key. Enter or Esc only closes it; any other key (the first digit of the
  // next code, a function key) closes it and is then handled by the sales screen, so nothing typed is lost.
  if (box) {
    while (true) {
      int key = console::con().wait_key();
      if (console::is_mouse(key)) continue;
      if (key != console::kEnter && key != console::kEsc) console::con().unget_key(key);
      break;
    }
    console::con().screen().restore(saved);
    console::con().screen().set_cursor_shape(console::CursorShape::Normal);
  }
  // 16. A new receipt; the upload.
  POSNEW();
  if (seams.POSAKT) seams.POSAKT();
  SCRNEW();
  if (ctx().paths.NPATH == 1 && set.NONLINE == 1 && set.CEXPORT.empty() && seams.SETDATA) {
    seams.SETDATA(start_number);
  }
  end_display();
}

bool POSF8() {
  ReceiptState& r = ctx().receipt;
  if (booked_state(r.NPOSNUM) >= 0) {
    reprint();
    return true;
  }
  if (r.APOS.empty() || r.APOS[0].article <= 0) return false;
  checkout();
  return true;
}

}  // namespace reg
