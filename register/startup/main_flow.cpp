#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "register/backoffice/sync.h"
#include "register/booking/booking.h"
#include "register/closing/cash_menu.h"
#include "register/closing/closing.h"
#include "register/pricing/vat.h"
#include "register/sales/checkout.h"
#include "register/sales/orders.h"
#include "register/sales/sales_screen.h"
#include "register/sales/scanner.h"
#include "register/startup/startup.h"
#include "register/startup/wiring.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/tse/tse_client.h"
#include "shared/dbfopen.h"
#include "shared/errorsys.h"
#include "shared/logs.h"
#include "shared/screen.h"
#include "shared/serialize.h"
#include "shared/settings.h"

namespace reg {
namespace {

using console::alert;
using console::con;

// The back-office tables kept open for the whole run in data mode 2 with NOPEN 1.
const char* const kKeptOpen[] = {"bc1000", "bn1000", "la1000", "ll1000", "kw1000",
                                 "kp1000", "sp1000", "gr1000", "ks1000"};

void set_search_path() {
  shared::table_paths().CPATH_DA = ctx().paths.CPATH_DA;
  shared::table_paths().CPATH_IN = ctx().paths.CPATH_IN;
}

bool dat_has_register_data() { return sys::exists(ctx().paths.CDIR + "DAT/KT1000.DBF"); }

// Creates the globals that no setting fills and reads the settings, in catalogue order.
void create_globals() {
  RegisterContext& c = ctx();
  PathState paths = c.paths;
  c = RegisterContext{};
  c.paths = paths;
  c.reg.CSOFTVER = kSoftwareVersion;
  read_settings(c.settings, c.tse);
  shared::set_debug_level(c.settings.NDEBUG_);
  c.tse.LORLIMO = ORLIMO();
}

}  // namespace

int MYNOTIFIER(int event) {
  if (event != kCloseEvent) return 0;
  shared::LOGBUCH("EXIT");
  release_run_lock(ctx().paths);
  console::con().backend().shutdown();
  std::_Exit(0);
}

int MAIN() {
  KASSE_OP("MAIN");
  wire_register();
  RegisterContext& c = ctx();
  // 1. The screen and the table store's defaults.
  con().screen().set_color(console::parse_color("W/N"));
  con().screen().clear_all();
  con().screen().set_cursor_shape(console::CursorShape::None);
  sys::set_upper_case_names(false);

  // 2. Paths; 3. the update check.
  std::string program = sys::program_path();
  set_program_paths(c.paths, program);
  // A damaged settings file would start the register on defaults, as another register number: it stops
  // the start like a damaged table, before anything reads or writes it.
  int line = 0;
  const std::string problem = shared::settings_problem(shared::settings_file(), &line);
  if (!problem.empty()) {
    shared::ERRBUCH(problem);
    alert("Fehler bei lesen Datei " + std::filesystem::path(shared::settings_file()).filename().string() + " Zeile " + std::to_string(line) + " !",
          {"Ok"});
    return 1;
  }
  UPDATE();

  // 4. The run lock file.
  if (!take_run_lock(c.paths)) {
    shared::LOGBUCH("RUN ERROR");
    alert("Fehler Kasse bereits aktiv!", {"Ok"});
    return 1;
  }
  con().set_close_handler([] { MYNOTIFIER(kCloseEvent); });

  // 5. The data mode.
  c.settings.NKASSE = 1;
  if (decide_data_mode(c.paths, program) == 0) {
    alert("Fehler Programmdaten!", {"Ok"});
    return 1;
  }
  set_search_path();
  if (c.paths.NPATH == 1) {
    // The register's own folder is prepared at once, before the settings are read.
    DBFTEST(false);
  }

  // 6. Globals and settings; 7. customer cards; 8. the printer port.
  create_globals();
  if (!shared_register_number_ok()) return 1;
  read_customer_cards(c.reg);
  c.receipt.NPOS = 0;
  c.receipt.APOS.clear();
  if (c.settings.CPRINT.empty()) c.settings.CPRINT = c.settings.CPORT;

  // 9. From here on new names are upper case; 10. the window: only the title on a terminal.
  sys::set_upper_case_names(true);
  con().set_title("Merovant Kasse " + c.reg.CSOFTVER + (c.paths.NPATH == 1 ? " Offline" : ""));

  // 11. The screen colour and the search path again; 12. VAT rates of today.
  con().screen().set_color(console::parse_color(shared::FARBE1));
  set_search_path();
  ST_DAT(xbase::Date::today());

  // 13. Data mode 1: the start-up exchange.
  if (c.paths.NPATH == 1) {
    if (shared::ISHOST(c.settings.CWSHOST)) {
      if (dat_has_register_data()) {
        c.reg.CIDNR = DATSERIAL();
        WEBTEST();
      } else {
        GETDATA(0);
      }
    } else {
      alert("Achtung Server nicht verf\x81gbar!", {"Ok"});
    }
    if (!dat_has_register_data()) {
      alert("Fehler Onlinedaten!", {"Ok"});
      return 1;
    }
    c.reg.CIDNR = DATSERIAL();
  }
  // 14. The client code from the company record.
  if (!shared::DBFFIND("MD1000", ".DBF").empty()) c.reg.CIDNR = DATSERIAL();
  // 15. Denominations; 16. the signing device; 17. the start line.
  c.reg.AEUR = start_denominations();
  c.tse.LTSE = ISTSE();
  checkout_seams().BONTSE = [] { BONTSE(); };
  checkout_seams().AUFTSE = [] { AUFTSE(); };
  shared::LOGBUCH(start_line(c, "TERM"));

  // 18. The gate of the sales phase.
  shared::DBFSTATUS an1000;
  if (c.paths.NPATH == 2) {
    an1000 = shared::DBFOPEN("AN1000");
    if (!an1000.empty()) {
      c.reg.AAN1 = {an1000.area};
      if (c.settings.NOPEN == 1) {
        for (const char* name : kKeptOpen) shared::DBFOPEN(name);
      }
    }
  } else {
    c.reg.AAN1 = {1};
  }

  // 19. The sales phase.
  if (!c.reg.AAN1.empty()) {
    dbf::workspace().select(dbf::workspace().first_free());
    DBFTEST(true);
    check_shared_counters();
    // A booking interrupted by a crash is undone before the first sale; the drawer balance is then read
    // again from the cash book.
    if (sys::exists(booking_journal_file())) {
      BUCHUNGTEST();
      DBFTEST(true);
    }
    // So is a daily closing interrupted between its record and its receipts' states.
    finish_interrupted_closing();
    // And a voucher issued by a sale killed before its cash-book row is withdrawn.
    finish_voucher_sale();
    // A receipt booked but not printed is offered for printing.
    offer_unprinted_receipt();
    if (!c.settings.CBSCAN.empty()) con().add_idle_task([] { SCANEAN(); });
    // Bookings reach the disk from their journal at once; the tables themselves are flushed while the
    // register waits for the cashier.
    con().add_idle_task([] { booking_checkpoint(); });
    // What a register or back office killed while changing a shared table left in its indexes is put
    // right by whoever has the table open, also while the cashier does nothing.
    con().add_idle_task([] { dbf::workspace().repair_notes(); });
    POSNEW();
    SCRNEW();
    POSBROW();
  }

  // 20. Shutdown.
  booking_checkpoint();
  if (c.paths.NPATH == 2) {
    shared::DBFCLOSE(an1000);
  } else if (shared::ISHOST(c.settings.CWSHOST)) {
    WEBTEST();
  } else {
    alert("Achtung Server nicht verf\x81gbar!", {"Ok"});
  }
  shared::LOGBUCH("ENDE");
  release_run_lock(c.paths);
  con().screen().set_color(console::parse_color("W/N"));
  con().screen().clear_all();
  con().present();
  return 0;
}

}  // namespace reg
