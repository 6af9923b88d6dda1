#include "register/startup/wiring.h"

#include <cstdint>
#include <string>

#include "platform/dbf/table_writer.h"
#include "register/backoffice/exchange_folder.h"
#include "register/backoffice/sync.h"
#include "register/booking/booking.h"
#include "register/closing/cash_menu.h"
#include "register/documents/seams.h"
#include "register/sales/orders.h"
#include "register/sales/position_dialogs.h"
#include "shared/logs.h"

namespace reg {

void wire_register() {
  // The table store: repairs of indexes found wrong while writing go to the error log.
  dbf::set_repair_log([](const std::string& text) { shared::ERRBUCH(text); });
  // The booking: the seller entry of the sales screen.
  booking_seams().GETUSER = [](const std::string& fallback) { return GETUSER(fallback); };
  // The documents: the back-office link takes the job files.
  documents::seams().GDIDATA = [] { return GDIDATA(); };
  documents::keep_seams();
  // The cash menu: the back-office link's upload, synchronisation, update and exchange folder.
  CashMenuSeams& cash = cash_menu_seams();
  cash.SETDATA = [](int64_t number) { SETDATA(number); };
  cash.ABGLEICH = [] { return ABGLEICH(); };
  cash.ISNETEXP = [] { return ISNETEXP(); };
  cash.WEBTEST = [] { return WEBTEST(); };
  cash.UPDATE = [] { return UPDATE(); };
  // The back-office link: the sales screen's stored orders.
  sync_seams().ARC2URL = [] { return ARC2URL(); };
}

}  // namespace reg
