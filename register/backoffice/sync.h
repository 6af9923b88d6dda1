// The exchange with the back-office server in data mode 1: the synchronisation run (uploads of every
// group that waits, then the table download when it is due), the receipt upload, the table download with
// its archive and the hand-over of document job files; every request goes through the common sender
// DATSEND of the exchange request below (register/request/exchange.h). Nothing is marked sent before the
// server accepted it; a download replaces a table only with a complete, intact file. The uploads owned by
// other parts are reached through sync_seams(). One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "register/request/exchange.h"

namespace reg {

// The daily program update check (update.h); true when a new program was downloaded in this call. It does
// not return when it installs a program.
bool UPDATE();
// The full synchronisation run; the result of the download, or true when none was due.
bool WEBTEST();
// The table download; flag 0 = all tables, 1 = master tables only; true when the archive was unpacked.
bool GETDATA(int flag);
// Uploads one receipt; true when the server accepted it and its cash-book mark was cleared.
bool SETDATA(int64_t number);
// The upload address of one receipt with its payload.
std::string BON2URL(const std::string& host, int64_t number);
// Hands every waiting document job file on; the result of the last request (false when none was sent).
bool GDIDATA();


// The uploads the run calls that belong to other subsystems, each true when nothing waited or all was
// accepted and marked (GUTSEND: true when the voucher's rows were accepted). Defaults: the vouchers',
// closing's and signature journal's own uploads. The stored orders belong to the sales screen above this
// part: the program run connects ARC2URL (register/startup/wiring.h); unconnected, the run counts it failed.
struct SyncSeams {
  std::function<bool(int64_t number)> GUTSEND;  // one voucher with its pending rows
  std::function<bool()> ARC2URL;                // the stored orders (connected by the program run)
  std::function<bool()> ZBONSEND;               // the closing records
  std::function<bool()> TSESEND;                // the signature journal
  std::function<bool()> ISLOCEXP;               // this copy is the local register of the exchange folder
};
SyncSeams& sync_seams();

}  // namespace reg
