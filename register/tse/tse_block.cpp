/*
 * Prints a document's TSE block from its KT8000 journal row, and sends journal rows not yet
 * delivered to the web service. tse_block_lines turns one row's fields into printed lines, and
 * TSEOUT finds this register's row for a document number and writes those lines to a port. TSESEND
 * collects undeleted rows whose KT09 is 0, sends them in batches through DATSEND, and sets KT09 to
 * 1 on each accepted batch.
 */
#include "register/tse/tse_block.h"

#include <cstdio>

#include "platform/tse/driver.h"
#include "platform/xbase/base64.h"
#include "register/request/exchange.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/open_table.h"
#include "shared/screen.h"
#include "shared/serialize.h"

namespace reg {

using xbase::Value;

namespace {

// Right-aligned in width characters; a wider number is not cut. right(42, 9) gives seven blanks
// and "42".
std::string right(int64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*lld", width, static_cast<long long>(n));
  return buf;
}

// A 1-based substring as xBase's SubStr takes it. A start past the end gives "", and so does a
// start of 0 through the unsigned wrap; a length past the end is shortened.
std::string part(const std::string& s, size_t from1, size_t len) {
  if (from1 - 1 >= s.size()) return {};
  return s.substr(from1 - 1, len);
}

}  // namespace

// The first fourteen characters of the 17-character text are cut 4-2-2-2-2-2 and joined with
// dashes, a T and colons; the last three characters are dropped.
std::string TAGTSE(xbase::Timestamp t) {
  const std::string d = tse::timestamp_text17(t);
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) + ":" +
         d.substr(10, 2) + ":" + d.substr(12, 2);
}

std::vector<std::string> tse_block_lines(const std::string& kt03, const std::string& kt04, int64_t kt02,
                                         int64_t kt06, const std::string& kt07, int64_t register_number) {
  std::vector<std::string> out;
  out.push_back("START/ENDE  " + part(kt03, 1, 10) + " " + part(kt03, 12, 8) + "/" + part(kt04, 12, 8));
  out.push_back("TRANSAKTION" + right(kt02, 9) + " SIGNATUR " + right(kt06, 10));
  out.push_back("SERIAL    " + KASSENNR(register_number) + " PR\x9A" "FWERT " + part(kt07, 1, 10));
  // The signature's length counts without blanks around it; the pieces keep the field's own characters.
  size_t a = kt07.find_first_not_of(' ');
  size_t length = a == std::string::npos ? 0 : kt07.find_last_not_of(' ') - a + 1;
  // For a 95-character signature the first line carries characters 1 to 10, then pieces start at
  // 11, 51 and 91, and the last piece holds 5 characters.
  for (size_t start = 11; start <= length; start += 40) out.push_back(part(kt07, start, 40));
  // The empty line closes the block.
  out.push_back("");
  return out;
}

bool TSEOUT(int64_t number, int port, int indent) {
  KeepSelected keep;
  OpenTable kt;
  // A journal that cannot be opened returns true, like a printed block; false means no undeleted
  // row of this number carries this register's number.
  if (!kt.open("KT8000", {"KT8001", "KT8002"})) return true;
  dbf::Table& t = *kt.t;
  // Journal rows of several registers share document numbers when they share the tables: the row of this
  // register is the one for its document.
  if (!t.seek(Value(number), dbf::SeekMode::kExact).ok() || !t.found()) return false;
  while (!t.eof() && t.get("KT00").as_integer() == number) {
    if (!t.deleted() && t.get("KT08").as_integer() == ctx().settings.NKASSE) {
      const auto lines = tse_block_lines(t.get("KT03").as_text(), t.get("KT04").as_text(), t.get("KT02").as_integer(),
                                         t.get("KT06").as_integer(), t.get("KT07").as_text(),
                                         t.get("KT08").as_integer());
      // Every line but the last, the empty one, is indented, and each ends with CR LF.
      const std::string pad(static_cast<size_t>(indent), ' ');
      for (size_t i = 0; i < lines.size(); ++i) {
        shared::OUT2CHR(port, (i + 1 < lines.size() ? pad : std::string()) + lines[i] + "\r\n");
      }
      return true;
    }
    if (!t.skip(1).ok()) break;
  }
  return false;
}

bool TSESEND() {
  KeepSelected keep;
  OpenTable kt;
  if (!kt.open("KT8000", {"KT8001", "KT8002"})) return false;
  dbf::Table& t = *kt.t;
  // Order 2 is KT8002 on KT09, so the seek to 0 lands on the first row still to be sent, and the
  // walk ends at the first other value.
  if (!t.set_order(2).ok()) return false;
  xbase::List rows;
  std::vector<uint32_t> records;
  t.seek(Value(int64_t{0}), dbf::SeekMode::kExact);
  const bool any = t.found();
  while (any && !t.eof() && t.get("KT09").as_integer() == 0) {
    if (!t.deleted()) {
      xbase::List row;
      for (const char* f : {"KT00", "KT01", "KT02", "KT03", "KT04", "KT05", "KT06", "KT07", "KT08"}) {
        row.push_back(t.get(f));
      }
      rows.push_back(Value::list(std::move(row)));
      // records runs parallel to rows so each batch can mark its own records afterwards.
      records.push_back(t.recno());
    }
    if (!t.skip(1).ok()) break;
  }
  // A long backlog goes in several requests; each accepted one marks exactly its own rows, so the queue
  // drains even when it is too long for one request.
  size_t first = 0;
  for (size_t count : payload_batches(rows)) {
    xbase::List batch(rows.begin() + static_cast<std::ptrdiff_t>(first),
                      rows.begin() + static_cast<std::ptrdiff_t>(first + count));
    const std::string address = "http://" + ctx().settings.CWSHOST + "/dat/data.html?type=993&wert=" +
                                xbase::base64_encode(shared::serialize_value(Value::list(std::move(batch))));
    // A refused batch stops the send: earlier batches stay marked and the remaining rows keep 0
    // for the next call.
    if (!DATSEND(address)) return false;
    for (size_t i = first; i < first + count; ++i) {
      // Rows that cannot be reached or are already marked are left as they are; a lock that cannot
      // be had stops with the rest unmarked.
      if (!t.go_to(records[i]).ok() || t.get("KT09").as_integer() != 0) continue;
      if (!shared::RECLOCK()) return false;
      if (!t.put("KT09", Value(int64_t{1})).ok() || !t.commit().ok() || !t.unlock_all().ok()) return false;
    }
    first += count;
  }
  return true;
}

}  // namespace reg
