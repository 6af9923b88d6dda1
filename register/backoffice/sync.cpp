/*
 * Uploads pending register data to the back-office server and downloads its table archive. WEBTEST
 * drives a run. It sends each cash-book receipt marked OFFLINE or UPDATE through SETDATA, which
 * builds its address with BON2URL. It then sends the vouchers with GU08 = 1 and the archive,
 * closing and signature-journal groups through the seams, and calls GETDATA when a download is
 * due. Any failed group makes that download fetch master tables only (flag 1). GDIDATA separately
 * moves or posts the extension-less job files of the TMP folder.
 */
#include "register/backoffice/sync.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/date.h"
#include "register/backoffice/download.h"
#include "register/backoffice/exchange_folder.h"
#include "register/closing/closing.h"
#include "register/request/exchange.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "register/tse/tse_block.h"
#include "register/voucher/voucher.h"
#include "shared/console_ui.h"
#include "shared/field_texts.h"
#include "shared/logs.h"
#include "shared/serialize.h"
#include "shared/settings.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;
namespace fs = std::filesystem;

namespace {

std::string online(const std::string& key, const std::string& def) {
  return shared::GETINISTR("ONLINE", key, def, shared::settings_file());
}

void alert(const std::string& text) { shared::ui().alert(text, {"OK"}); }

using shared::StatusBox;

// The `field texts` of the current record of `t`.
Value field_texts(dbf::Table& t) {
  xbase::List row;
  for (int i = 0; i < t.field_count(); ++i) {
    const dbf::FieldDef& f = t.field(i);
    // Each field is formatted by its type, length and decimals, so the list holds one text per
    // field in field order.
    row.push_back(Value(shared::field_text(f.type, f.length, f.decimals, t.get(i))));
  }
  return Value::list(std::move(row));
}

// Collects KT04 of the rows whose (trimmed) KT00 is `mark`, in the order of the current index.
void collect_marked(dbf::Table& t, const std::string& mark, std::vector<int64_t>& out) {
  // Relies on the current index being keyed by KT00. The prefix seek may also land on longer keys
  // that start with mark, so the trimmed comparison below ends the walk at the first row whose
  // KT00 differs.
  t.seek(Value(mark), dbf::SeekMode::kPrefix);
  if (!t.found()) return;
  while (!t.eof()) {
    std::string v = t.get("KT00").as_text();
    while (!v.empty() && v.back() == ' ') v.pop_back();
    if (v != mark) break;
    // Deleted rows are stepped over but not collected.
    if (!t.deleted()) out.push_back(t.get("KT04").as_integer());
    if (!t.skip(1).ok()) break;
  }
}

std::string digits(int64_t n) { return std::to_string(n); }

}  // namespace

SyncSeams& sync_seams() {
  // Built once on first call. ARC2URL has no default, so it stays empty until something assigns it
  // through the returned reference.
  static SyncSeams s = [] {
    SyncSeams d;
    d.GUTSEND = [](int64_t n) { return GUTSEND(n); };
    d.ZBONSEND = [] { return ZBONSEND(); };
    d.TSESEND = [] { return TSESEND(); };
    d.ISLOCEXP = [] { return ISLOCEXP(); };
    return d;
  }();
  return s;
}

std::string BON2URL(const std::string& host, int64_t number) {
  KeepSelected keep;
  std::string url = "http://" + host + "/dat/data.html?type=998";
  OpenTable kt1, kt2, kt3, kt4, kt5;
  // If any table cannot be opened, the bare address without a wert parameter is returned.
  if (!kt1.open("KT1000", {}) || !kt2.open("KT2000", {"KT2001", "KT2002"}) || !kt3.open("KT3000", {"KT3001"}) ||
      !kt4.open("KT4000", {"KT4001"}) || !kt5.open("KT5000", {"KT5001", "KT5002"})) {
    return url;
  }
  xbase::List head{Value(number), Value(ctx().settings.NKASSE)};
  // Missing parts keep these defaults, an empty list or, for the address, an empty string, so the
  // payload always has six entries.
  Value register_row = Value::list({}), receipt_row = Value::list({}), address_row = Value(std::string());
  Value book_row = Value::list({});
  xbase::List lines;
  dbf::Table& t1 = *kt1.t;
  // The register row is the KT1000 record numbered NKASSE. A value of 0 or one beyond reccount
  // leaves it empty instead of failing.
  if (ctx().settings.NKASSE > 0 && static_cast<uint32_t>(ctx().settings.NKASSE) <= t1.reccount() &&
      t1.go_to(static_cast<uint32_t>(ctx().settings.NKASSE)).ok() && !t1.eof()) {
    register_row = field_texts(t1);
  }
  dbf::Table& t2 = *kt2.t;
  t2.set_order(1);
  // The receipt row is read under a record lock that is released right after.
  if (seek_document(&t2, number, "KT04", kReceiptRegister) && t2.lock_record()) {
    receipt_row = field_texts(t2);
    t2.unlock_all();
  }
  dbf::Table& t3 = *kt3.t;
  t3.set_order(1);
  // Walks all rows with KT04 = number on order 1. It keeps the non-deleted ones that own_document
  // accepts and stops at the first other number.
  if (t3.seek(Value(number), dbf::SeekMode::kExact).ok() && t3.found()) {
    while (!t3.eof() && t3.get("KT04").as_integer() == number) {
      if (!t3.deleted() && own_document(&t3, kLineRegister)) lines.push_back(field_texts(t3));
      if (!t3.skip(1).ok()) break;
    }
  }
  dbf::Table& t4 = *kt4.t;
  t4.set_order(1);
  if (seek_document(&t4, number, "KT04", kAddressRegister)) address_row = field_texts(t4);
  dbf::Table& t5 = *kt5.t;
  t5.set_order(1);
  if (seek_document(&t5, number, "KT04", kCashRegister)) book_row = field_texts(t5);
  xbase::List payload{Value::list(std::move(head)), register_row, receipt_row, Value::list(std::move(lines)),
                      address_row, book_row};
  // The six-part list is serialized, base64-encoded and appended as the wert parameter.
  return url + "&wert=" + xbase::base64_encode(shared::serialize_value(Value::list(std::move(payload))));
}

bool SETDATA(int64_t number) {
  KeepSelected keep;
  OpenTable kt5;
  // The result is only checked inside the box, so the address is built even when KT5000 did not
  // open.
  const bool open = kt5.open("KT5000", {"KT5001", "KT5002"});
  const std::string host = online("HOST", "");
  const std::string user = online("USER", "001001");
  const std::string address = BON2URL(host, number);
  bool result = false;
  std::string status;
  {
    StatusBox box("Bon " + digits(number) + " synchronisieren...");
    if (open && !host.empty()) {
      ExchangeReply r = exchange_request(address, user, ctx().settings.NWSTIME);
      if (!r.connected) {
        // The logged status is "ERROR SYNC" when there is no connection, otherwise the reply's
        // wert, otherwise empty.
        status = "ERROR SYNC";
      } else if (r.wert) {
        status = *r.wert;
      }
      // Only an accepted reply clears KT00, the mark collect_marked looks for. If the seek or lock
      // fails afterwards, result stays false and the receipt is offered again on the next run.
      if (r.accepted()) {
        dbf::Table& t = *kt5.t;
        t.set_order(1);
        if (seek_document(&t, number, "KT04", kCashRegister) && t.lock_record()) {
          result = t.put("KT00", Value(std::string())).ok() && t.commit().ok();
          t.unlock_all();
        }
      }
    }
  }
  // Logged after the box closes, on every call, including when no host is configured.
  shared::LOGBUCH("BON " + digits(number) + " |" + status + "|");
  return result;
}

bool GETDATA(int flag) {
  // The whole screen is saved here and restored after the archive is removed, whatever the
  // outcome.
  console::SavedArea saved = console::con().screen().save_all();
  // The box stands until the end; its steps show how far the download is.
  StatusBox box("Daten werden gepr\x81" "ft...");
  const std::string host = online("HOST", "");
  const std::string user = online("USER", "001001");
  const std::string address = DAT2URL(host, flag);
  const xbase::Timestamp now = xbase::Timestamp::now();
  // The program's paths are kept as the system names them, ignoring case: the file calls here need the
  // names as they are on disk.
  const std::string archive = sys::resolve(ctx().paths.CDIR) + "/" + archive_stamp(now) + ".zip";
  bool result = false;
  StatusBox::step(flag == 0 ? "Daten synchronisieren..." : "Daten aktualisieren...");
  // The archive is decoded into its file while the reply arrives.
  DownloadTarget target{archive, reply_bounds().download};
  ExchangeReply r = exchange_request(address, user, 30000, &target);
  if (r.connected) {
    if (r.status < 200 || r.status > 299) {
      // Only a complete 2xx answer is a download, whatever its body holds.
      shared::LOGBUCH("ERROR DATA HTTP " + std::to_string(r.status));
    } else if (!r.json_object) {
      shared::LOGBUCH("ERROR DATA JSON");
    } else if (!r.wert) {
      shared::LOGBUCH("ERROR DATA WERT");
    } else if (!r.wert_decoded) {
      // The server answered: what was wrong with its answer is logged, as every other refusal.
      shared::LOGBUCH("ERROR DATA " + r.wert_fault);
    } else {
      std::string why;
      result = unpack_download(archive, sys::resolve(ctx().paths.CPATH_DA), &why);
      if (!result) shared::LOGBUCH("ERROR DATA ZIP " + why);
      if (result) {
        shared::LOGBUCH("DATEN " + std::to_string(r.wert_bytes));
        // Only a full download records DATE and TIME. WEBTEST compares DATE with today, so after a
        // flag 1 download the next run still finds a download due.
        if (flag == 0) {
          shared::SETINI("ONLINE", "DATE", Value(xbase::Date::today()));
          std::time_t t = std::time(nullptr);
          std::tm tm{};
          localtime_r(&t, &tm);
          char buf[16];
          std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
          shared::SETINI("ONLINE", "TIME", Value(std::string(buf)));
        }
      }
    }
  }
  std::error_code ec;
  // The archive is removed on every path; the error code absorbs a file that was never created.
  fs::remove(archive, ec);
  console::con().screen().restore(saved);
  return result;
}

bool WEBTEST() {
  KeepSelected keep;
  console::SavedArea saved = console::con().screen().save_all();
  const xbase::Date today = xbase::Date::today();
  Value date = shared::GETINI("ONLINE", "DATE", Value(today));
  // A missing, non-date or empty DATE falls back to today, so then only NONLINE = 1 makes a
  // download due.
  const xbase::Date last = date.is_date() && !date.as_date().empty() ? date.as_date() : today;
  SyncSeams& seams = sync_seams();
  // The local register of the exchange folder skips the whole run and reports success.
  if (seams.ISLOCEXP && seams.ISLOCEXP()) return true;

  bool failed = false;
  std::vector<int64_t> receipts;
  {
    StatusBox box("Daten pr\x81" "fen Bon...");
    OpenTable kt5;
    // Order 2 must be the KT00 index that collect_marked walks.
    if (kt5.open("KT5000", {"KT5001", "KT5002"}) && kt5.t->set_order(2).ok()) {
      // OFFLINE receipts are collected first, then UPDATE receipts, each group in index order.
      collect_marked(*kt5.t, "OFFLINE", receipts);
      collect_marked(*kt5.t, "UPDATE", receipts);
    }
  }
  int failures = 0;
  for (int64_t n : receipts) {
    if (SETDATA(n)) continue;
    alert("Achtung Bon " + digits(n) + " pr\x81" "fen!");
    failed = true;
    // The third failed receipt ends the loop. For example, failures on receipts 5, 9 and 12 alert
    // after 12, and the remaining receipts wait for the next run.
    if (++failures == 3) {
      alert("Abgleich Bon mit Fehlern abgebrochen!");
      break;
    }
  }

  std::vector<int64_t> vouchers;
  {
    StatusBox box("Daten pr\x81" "fen Gutschein...");
    OpenTable gu;
    if (gu.open("GU1000", {"GU1001", "GU1002"}) && gu.t->set_order(1).ok() && gu.t->go_top().ok()) {
      while (!gu.t->eof()) {
        if (!gu.t->deleted() && gu.t->get("GU08").as_integer() == 1) vouchers.push_back(gu.t->get("GU04").as_integer());
        if (!gu.t->skip(1).ok()) break;
      }
    }
  }
  failures = 0;
  for (int64_t n : vouchers) {
    if (seams.GUTSEND && seams.GUTSEND(n)) continue;
    // A voucher number of 0 or below counts as a failure without an alert of its own.
    if (n > 0) alert("Achtung Gutschein " + digits(n) + " pr\x81" "fen!");
    failed = true;
    if (++failures == 3) {
      alert("Abgleich Gutschein mit Fehlern abgebrochen!");
      break;
    }
  }
  {
    StatusBox box("Daten pr\x81" "fen Archiv...");
    // An empty seam counts as a failed group, the same as a refused upload.
    if (!(seams.ARC2URL && seams.ARC2URL())) failed = true;
  }
  {
    StatusBox box("Daten pr\x81" "fen ZBon...");
    if (!(seams.ZBONSEND && seams.ZBONSEND())) failed = true;
  }
  {
    StatusBox box("Daten pr\x81" "fen TSE...");
    if (!(seams.TSESEND && seams.TSESEND())) failed = true;
  }
  bool result = true;
  // The download runs when the last recorded date is not today or NONLINE is 1. Any failed upload
  // group turns it into the master-tables-only download.
  if (last != today || ctx().settings.NONLINE == 1) {
    result = GETDATA(failed ? 1 : 0);
    if (!result) alert("Achtung Server nicht verf\x81" "gbar!");
  }
  console::con().screen().restore(saved);
  return result;
}

bool GDIDATA() {
  const std::string folder = sys::resolve(ctx().paths.CDIR + "TMP");
  const std::string target = shared::GETINISTR("SYSTEM", "TMPGDI", "", shared::settings_file());
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Only regular files without an extension are taken; directory errors end the listing quietly.
    if (it->is_regular_file(ec) && !it->path().has_extension()) files.push_back(it->path());
  }
  bool result = false;
  for (const fs::path& f : files) {
    // With TMPGDI set, each file is moved into that folder's TMP subfolder instead of being sent.
    if (!target.empty()) {
      result = move_file(f.string(), sys::resolve((fs::path(target) / "TMP").string()) + "/" + f.filename().string());
      continue;
    }
    std::string bytes;
    if (!sys::read_file(f.string(), bytes)) {
      // result reflects only the last file handled. A failure on the last file gives false even if
      // earlier files were sent.
      result = false;
      continue;
    }
    // compressBound is the worst-case size. compress2 overwrites size with the actual length,
    // which the resize below trims to.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string z(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
      result = false;
      continue;
    }
    z.resize(size);
    result = DATSEND("http://" + ctx().settings.CWSHOST + "/dat/data.html?type=997&wert=" + xbase::base64_encode(z));
    // A file is deleted only after its send succeeds, so failed files stay for the next call.
    if (result) fs::remove(f, ec);
  }
  return result;
}

}  // namespace reg
