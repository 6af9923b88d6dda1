// The register's side of the signing device: the start-up checks (the service presence check ORLIMO and the
// device check ISTSE), the transaction array ATSE filled per document kind (BONTSE, AUFTSE, EINTSE, AUSTSE),
// the signing step TSESAVE that appends one KT8000 row per signed document, and the client of the signing
// protocol spoken with the service `orlimo` (ISORLIMO, SIGORLIMO, URLENCODE). The register signs either
// through its own driver object on a local device folder (no [TSE] HOST) or through the service.
//
// A failed signing never undoes or blocks a document: the document stays booked without a journal row and
// the failure is written to the signing error log (".tse") and the event log (".log"). Whatever the device
// or the service answers is checked value by value before anything is stored or printed. A signature the
// device gave that cannot be journaled is written whole to the signing error log, so none is lost.
// One thread (the register's user-interface thread); TSELOCK and TSEUNLOCK always succeed here.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xbase/value.h"

namespace tse {
class Driver;
}

namespace reg {

// The service presence check: false (silently) when the program `orlimo` is not installed beside the
// register; with the program present, true when a process of that name runs (read from /proc), else the
// alert "ERROR SERVICE ORLIMO" (also logged) and false.
bool ORLIMO();

// The start-up check of the signing device, in local mode (driver set-up, the set-up question for a new
// device, self-test, time, client registration) or network mode (ISORLIMO). Shows and logs the error text
// on failure. Sets CTSEID on success.
bool ISTSE();

// The transaction array of the receipt on screen (BONTSE: receipt or invoice; AUFTSE: delivery note) or of
// a cash movement (EINTSE: deposit or voucher sale; AUSTSE: payout, `amount` given positive), then
// TSESAVE. Nothing at all happens while LTSE is false. Always true.
bool BONTSE();
bool AUFTSE();
bool EINTSE(int64_t number, double amount);
bool AUSTSE(int64_t number, double amount);

// Signs ATSE and appends its KT8000 row; true unless the signing or its journaling failed.
bool TSESAVE();

// The signing protocol: the device id of the service (sets CTSEID), and the signing of ATSE (the signing
// result as a list, or an empty list).
bool ISORLIMO(const std::string& client_id);
xbase::Value SIGORLIMO(const std::string& client_id);

// "+" for a blank, "%XX" for bytes below 32, from 127 up, and "=", "&", "%", "+"; other bytes unchanged.
std::string URLENCODE(std::string_view text);
// The reverse: blank for "+", the byte for "%" and two hex digits of either case; other "%" stay.
std::string URLDECODE(std::string_view text);

bool TSELOCK();
bool TSEUNLOCK();

// "Kasse" + the register number as one digit.
std::string tse_client_id();

// The "Date" header value for the local time `t`: "Mon, 14 Dec 2026 18:02:03 +0100" (offset sign and
// digits right for every zone, also west of Greenwich and with half hours).
std::string date_header(std::time_t t);

// The six values of a signing result, checked.
struct SigningResult {
  std::string device_id;   // 1..18 printable characters
  int64_t transaction = 0;  // 0 .. 9999999999
  std::string start17;     // 17 digits of a valid date and time
  std::string finish17;
  int64_t counter = 0;      // 0 .. 9999999999
  std::string signature;   // 1..200 printable characters
};
// nullopt unless `v` is a list of exactly six values of the right kinds, ranges and lengths.
std::optional<SigningResult> check_signing_result(const xbase::Value& v);

// The driver object of local mode (nullptr before ISTSE created one); drop_tse_driver ends it (tests).
tse::Driver* tse_driver();
void drop_tse_driver();

}  // namespace reg
