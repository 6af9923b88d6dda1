/*
 * Signs each document's transaction array ATSE, either through a driver object created in this
 * process or through an HTTP exchange with the signing service, and appends one KT8000 row per
 * signature. ISTSE has to run first: in local mode it creates the driver kept in driver_slot,
 * configures it, runs set-up, self-test, time update and client registration, and records CTSEID;
 * in service mode it asks the service for its device id. BONTSE, AUFTSE, EINTSE and AUSTSE fill
 * ATSE through fill and asum, then call TSESAVE, which runs save_signature and alerts only when
 * the outcome flips. Both modes end in check_signing_result, and every failure is written to the
 * signing error log and the event log through fail.
 */
#include "register/tse/tse_client.h"

#include <dirent.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/http/client.h"
#include "platform/system/paths.h"
#include "platform/tse/driver.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/codepage.h"
#include "register/state/context.h"
#include "register/state/open_table.h"
#include "register/state/text.h"
#include "shared/logs.h"
#include "shared/serialize.h"
#include "shared/settings.h"
#include "shared/tse_protocol.h"
#include "shared/ui.h"

namespace reg {

using xbase::Value;

namespace {

// The one driver object of local mode, held in a function-local static: ISTSE replaces it,
// sign_local reads it, drop_tse_driver resets it.
std::unique_ptr<tse::Driver>& driver_slot() {
  static std::unique_ptr<tse::Driver> d;
  return d;
}

// Reads the settings file on every call, so a changed [TSE] entry such as the Authorization prefix
// takes effect at the next exchange without a restart.
std::string setting(const char* key, const std::string& def = "") {
  return shared::GETINISTR(shared::kTseSection, std::string(key), def, shared::settings_file());
}

// The document number of ATSE as a whole number without blanks.
std::string document_number() {
  // ATSE[9] holds the document number (fill puts it last): 41.0 gives "41", and an ATSE shorter
  // than ten elements gives "0".
  const auto& a = ctx().tse.ATSE;
  return std::to_string(static_cast<long long>(std::llround(a.size() >= 10 ? a[9] : 0.0)));
}

// True only for 1..max bytes, each from 32 to 126: CR, LF, ESC and every byte above 126 are
// refused.
bool printable_text(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s) {
    if (c < 32 || c >= 127) return false;
  }
  return true;
}

// A device time is 17 digits: year, month, day, hour, minute and second take the first 14, and the
// last three are only checked to be digits.
bool valid_text17(const std::string& s) {
  if (s.size() != 17) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto num = [&](size_t pos, size_t len) { return std::atoi(s.substr(pos, len).c_str()); };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 days for February so that the leap-year rule on the next line decides that
  // case alone.
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1]) return false;
  // "20240229..." passes because 2024 is a leap year, "20260229..." fails; years divisible by 100
  // but not by 400 also fail.
  if (mo == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return false;
  return h < 24 && mi < 60 && se < 60;
}

// Accepts a numeric whole value from 0 to 9999999999: the text "1", -1, 1.5 and 1e10 are all
// refused, while 3.0 is taken as 3.
bool counter_value(const Value& v, int64_t& out) {
  if (!v.is_numeric()) return false;
  double d = v.as_number();
  // The isfinite check comes first so NaN and infinity never reach the range and floor
  // comparisons.
  if (!std::isfinite(d) || d < 0 || d > 9999999999.0 || d != std::floor(d)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// One exchange of the signing protocol; the reply's JSON object, or nullopt when no usable text arrived.
std::optional<nlohmann::json> exchange(const std::string& query, long timeout_ms, const std::string& client_id) {
  // The query must already be URL-encoded by the caller: only host, signing port and path are
  // added here.
  const std::string url = "http://" + ctx().settings.CTSHOST + ":" + std::to_string(shared::kSigningPort) +
                          "/getdata.php?" + query;
  http::ClientRequest rq;
  rq.url = url;
  // Both timeouts get the same value, so a service that accepts but never answers costs at most
  // timeout_ms.
  rq.connect_timeout_ms = timeout_ms;
  rq.total_timeout_ms = timeout_ms;
  // The header order is part of the protocol as checked: Content-Type, then Date, then
  // Authorization, whose value is the configured prefix (or the default constant) followed by the
  // client id, for example the prefix then "Kasse1".
  rq.headers = {"User-Agent: Client (MSIE 6.0)", "Connection: close", "Content-Type: application/json",
                "Date: " + date_header(std::time(nullptr)),
                "Authorization: " + setting(shared::kAuthorizationPrefixKey,
                                            std::string(shared::kAuthorizationPrefixDefault)) + client_id};
  http::ClientResponse r = http::fetch(rq);
  // The trace is written only at debug level 2 or higher.
  if (ctx().settings.NDEBUG_ > 1) {
    // The trace leaves out the request's header lines: the Authorization value is a secret.
    shared::DEBBUCH("HTTP GET " + url + "\r\n" + (r.transferred ? std::to_string(r.status) + "\r\n" + r.body
                                                                   : "ERROR " + r.error));
  }
  // A connection that was refused, closed at once or timed out gives nullopt; the HTTP status is
  // not checked, only the body decides.
  if (!r.transferred) return std::nullopt;
  // Parsing without exceptions: HTML, an array or broken JSON are all discarded rather than
  // thrown.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing or non-string "Result" gives an empty text, which never equals "OK", so callers treat
// it as a refusal.
std::string result_text(const nlohmann::json& j) {
  auto it = j.find("Result");
  if (it == j.end() || !it->is_string()) return {};
  return xbase::utf8_to_cp850(it->get<std::string>());
}

// Every failure goes to both logs: the signing error log line can carry the document number and
// the detail, the event log line usually a shorter form.
void fail(const std::string& tse_line, const std::string& log_line) {
  shared::TSEBUCH(tse_line);
  shared::LOGBUCH(log_line);
}

// The signing through the local driver; nullopt after a failure (logged here).
std::optional<SigningResult> sign_local(const std::string& number) {
  // No driver when ISTSE could not create one (for example a missing device folder) or after
  // drop_tse_driver.
  tse::Driver* d = driver_slot().get();
  if (!d) {
    fail("ERROR TSE " + number + " NO DRIVER", "ERROR TSE NO DRIVER");
    return std::nullopt;
  }
  // Only the first nine ATSE elements go to the device; element ten, the document number, is not
  // signed. ATSE must have at least nine elements, which fill always gives.
  std::array<Value, 9> values;
  for (size_t i = 0; i < 9; ++i) values[i] = Value(ctx().tse.ATSE[i]);
  try {
    d->STACK_STARTFINISHTRANSACTION("", values);
    // A non-empty error list counts as a failed signing even when the call itself threw nothing.
    if (!trim(d->CERRORLIST).empty()) {
      fail("ERROR TSE " + number + " " + trim(d->CERRORLIST), "ERROR TSE " + trim(d->CERRORLIST));
      return std::nullopt;
    }
    // The driver's results are rebuilt as the same six-value list the service returns, so one
    // check_signing_result covers both modes.
    Value v = Value::list({Value(d->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID.substr(0, 18)),
                           Value(d->OTRANSACTIONOBJECTSTART.TRANSACTIONNUMBER),
                           Value(tse::timestamp_text17(d->OTRANSACTIONOBJECTSTART.LOGTIME)),
                           Value(tse::timestamp_text17(d->OTRANSACTIONOBJECTFINISH.LOGTIME)),
                           Value(d->OTRANSACTIONOBJECTSTART.SIGNATURECOUNTER),
                           Value(d->OTRANSACTIONOBJECTSTART.SIGNATURE.substr(0, 200))});
    auto checked = check_signing_result(v);
    if (!checked) fail("ERROR TSE " + number + " RESULT", "ERROR TSE RESULT");
    return checked;
  } catch (const tse::DriverFault& f) {
    // The device went away while the object lives: a failed signing like any other.
    std::string text = f.method + " " + f.what();
    fail("ERROR TSE " + number + " " + text, "ERROR TSE " + text);
    return std::nullopt;
  }
}

// All six values joined by "|" (five separators) so one log line keeps the whole signature when
// its row cannot be written.
std::string sig_value_text(const SigningResult& s) {
  return s.device_id + "|" + std::to_string(s.transaction) + "|" + s.start17 + "|" + s.finish17 + "|" +
         std::to_string(s.counter) + "|" + s.signature;
}

// Turns a checked 17-digit time into "yyyy-mm-ddThh:mm:ss", dropping the last three digits; it
// relies on check_signing_result having validated the text.
std::string tagtse17(const std::string& t17) {
  return t17.substr(0, 4) + "-" + t17.substr(4, 2) + "-" + t17.substr(6, 2) + "T" + t17.substr(8, 2) + ":" +
         t17.substr(10, 2) + ":" + t17.substr(12, 2);
}

// The ten elements are k1, k2, full, reduced, two fixed zeros, none, cash, other, number; a cash
// receipt with full 10, none 1.9 and 11.9 to pay, number 41, gives {1,1,10,0,0,0,1.9,11.9,0,41}.
void fill(double k1, double k2, double full, double reduced, double none, double cash, double other,
          double number) {
  ctx().tse.ATSE = {k1, k2, full, reduced, 0, 0, none, cash, other, number};
}

double asum(size_t i) {
  // ASUM is counted from 1 in the receipt's description: ASUM[6] is the amount to pay.
  const auto& s = ctx().receipt.ASUM;
  // Indexes outside 1..size give 0.0, so a shorter ASUM puts zeros into ATSE.
  return i >= 1 && i <= s.size() ? s[i - 1] : 0.0;
}

}  // namespace

// Only the last digit of the register number is used: register 1 gives "Kasse1", register 12 gives
// "Kasse2".
std::string tse_client_id() { return "Kasse" + std::to_string(ctx().settings.NKASSE % 10); }

std::string date_header(std::time_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // localtime_r follows the current TZ, and tm_gmtoff is the offset in seconds east of Greenwich.
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff / 60;  // minutes east of Greenwich
  char sign = off < 0 ? '-' : '+';
  // Taking the absolute value before splitting keeps both digit pairs positive: -12600 s is -210
  // min, giving "-", then 210/60 = 3 and 210%60 = 30, so "-0330".
  off = std::labs(off);
  char buf[64];
  // The modulo on weekday and month keeps the table index in range even for an out-of-range tm
  // field.
  std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                off % 60);
  return buf;
}

// Upper-case hex; "/" and letters pass unchanged, so "ab+/c==" becomes "ab%2B/c%3D%3D".
std::string URLENCODE(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (c < 32 || c >= 127 || c == '=' || c == '&' || c == '%' || c == '+') {
      // "+" is escaped along with "=", "&" and "%" because the decoder reads a bare "+" as a
      // blank.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string URLDECODE(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // Reached only when both following characters are hex digits of either case, so "%zz" and a
      // trailing "%4" are copied as they are.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Both lock functions do nothing and return true; callers still pair them around every use of the
// driver.
bool TSELOCK() { return true; }
bool TSEUNLOCK() { return true; }

// Checks run in order: exactly six list items, device id, both counters, both times, then the
// signature; the first failure gives nullopt, and no partial result is returned.
std::optional<SigningResult> check_signing_result(const Value& v) {
  if (!v.is_list() || v.as_list()->size() != 6) return std::nullopt;
  const auto& l = *v.as_list();
  SigningResult s;
  // The device id must be text of 1..18 printable bytes; a number, an empty text or an ESC byte is
  // refused.
  if (!l[0].is_text() || !printable_text(l[0].as_text(), 18)) return std::nullopt;
  s.device_id = l[0].as_text();
  // Transaction (item 2) and signature counter (item 5) must be whole numbers from 0 to
  // 9999999999.
  if (!counter_value(l[1], s.transaction) || !counter_value(l[4], s.counter)) return std::nullopt;
  if (!l[2].is_text() || !valid_text17(l[2].as_text())) return std::nullopt;
  if (!l[3].is_text() || !valid_text17(l[3].as_text())) return std::nullopt;
  s.start17 = l[2].as_text();
  s.finish17 = l[3].as_text();
  if (!l[5].is_text() || !printable_text(l[5].as_text(), 200)) return std::nullopt;
  s.signature = l[5].as_text();
  return s;
}

bool ORLIMO() {
  // The program must sit in the register's program folder; when it is absent the check returns
  // false without any alert.
  const std::string program = sys::program_dir() + "/orlimo";
  if (!sys::exists(program)) return false;
  bool running = false;
  // Only numeric /proc entries are processes; their comm file holds the process name with a
  // trailing newline, trimmed before comparing. If /proc cannot be read, running stays false and
  // the alert follows.
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string comm;
      if (!sys::read_file("/proc/" + name + "/comm", comm)) continue;
      while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
      if (comm == "orlimo") {
        running = true;
        break;
      }
    }
    ::closedir(dir);
  }
  // The alert and log line come only when the program is installed but no process of that name
  // runs.
  if (running) return true;
  shared::ui().alert("ERROR SERVICE ORLIMO", {"Ok"});
  shared::LOGBUCH("ERROR SERVICE ORLIMO");
  return false;
}

bool ISTSE() {
  TseState& t = ctx().tse;
  const std::string client = tse_client_id();
  std::string error;
  bool ok = false;
  // NTSETYP 1 signs through the local driver; every other value goes through the service.
  if (t.NTSETYP == 1) {
    std::string folder = setting(shared::kDeviceFolderKey);
    // Without a DEVICE setting the default folder name under the program folder is used.
    if (folder.empty()) folder = sys::program_dir() + "/" + shared::kDeviceFolderDefaultName;
    driver_slot() = tse::create_object(tse::kProgId, folder);
    // OTSE mirrors whether a driver object exists.
    t.OTSE = driver_slot() != nullptr;
    if (!driver_slot()) {
      error = "ERROR TSE DRIVER!";
    } else {
      tse::Driver& d = *driver_slot();
      TSELOCK();
      try {
        d.TSE_PUK = setting("PUK");
        d.TSE_ADMINPIN = setting("ADMINPIN");
        d.TSE_TIMEADMINPIN = setting("TIMEADMINPIN");
        // The driver is pointed at a fixed loopback endpoint and single-TSE mode.
        d.TSE_IP = "127.0.0.1";
        d.TSE_PORT = 8009;
        d.TSE_SECRETKEY = setting("SECRETKEY");
        d.NSINGLEORSERVERTSE = 1;
        d.TSE_CLIENTID = client;
        // The user id is the same text as the client id.
        d.TSE_USERID = d.TSE_CLIENTID;
        d.TSE_DEVICEID = "local_TSE";
        const auto& info = d.OGETSTORAGEINFO.OUTPUT.TSEINFORMATION;
        // The set-up question comes only when the first storage query succeeds and reports
        // UNINITIALIZED; the answer 2 is the second button, "Ja". info is a reference, so it shows
        // the result of each later query.
        if (d.TSECONNECTOPENSEND("GetStorageInfo") == 1 && info.TSEINITIALIZATIONSTATE == "UNINITIALIZED" &&
            shared::ui().alert("TSE Initialisieren?", {"Nein", "Ja"}) == 2) {
          // The storage query after set-up refreshes CDCID so the log line names the newly set-up
          // device.
          if (d.STACK_SETUP() == 1 && d.TSECONNECTOPENSEND("GetStorageInfo") == 1) {
            shared::LOGBUCH("TSE " + info.CDCID.substr(0, 18) + " Initialisiert");
          }
        }
        // The storage query is repeated in any case so the chain below sees the current state;
        // each step stops the chain with its own text, so "Nein" to the question ends in "ERROR
        // TSE UNINITIALIZED!".
        if (d.TSECONNECTOPENSEND("GetStorageInfo") != 1) {
          error = "ERROR TSE OFFLINE!";
        } else if (info.TSEINITIALIZATIONSTATE != "INITIALIZED") {
          error = "ERROR TSE UNINITIALIZED!";
        } else if (d.STACK_RUNTSESELFTEST() != 1) {
          error = "ERROR TSE SELFTEST " + trim(d.CERRORLIST) + "!";
        } else if (d.STACK_UPDATETIME() != 1) {
          error = "ERROR TSE UPDATETIME " + trim(d.CERRORLIST) + "!";
        } else {
          d.CTIMESERVERS = "";
          // The client is looked up by substring in the registered list; when missing or when the
          // list cannot be read, a registration is tried.
          if (d.STACK_GETREGISTEREDCLIENTLIST() == 1 && d.CREGISTEREDCLIENTLIST.find(client) != std::string::npos) {
            ok = true;
          } else {
            shared::LOGBUCH("TSE Client " + client + " RegisterNewClient");
            d.TSE_NEWCLIENTID = client;
            if (d.STACK_REGISTERNEWCLIENT() == 1) {
              ok = true;
            } else {
              error = "ERROR TSE LOGIN " + trim(d.CERRORLIST) + "!";
            }
          }
        }
        // CTSEID is written only after every check passed, and it takes the first 18 characters of
        // the device id.
        if (ok) t.CTSEID = info.CDCID.substr(0, 18);
      } catch (const tse::DriverFault&) {
        // Any driver fault anywhere in the sequence is reported as offline, whatever step raised
        // it.
        ok = false;
        error = "ERROR TSE OFFLINE!";
      }
      TSEUNLOCK();
    }
  } else {
    // In service mode the check is the single exchange of ISORLIMO.
    ok = ISORLIMO(client);
    if (!ok) error = "ERROR ORLIMO OFFLINE!";
  }
  // One alert and one event log line for the first failed check only.
  if (!error.empty()) {
    shared::ui().alert(error, {"Ok"});
    shared::LOGBUCH(error);
  }
  return ok;
}

bool ISORLIMO(const std::string& client_id) {
  // Query "info=1" with a 20 000 ms limit.
  auto j = exchange("info=1", 20000, client_id);
  if (!j) return false;
  std::string result = result_text(*j);
  // A refusal text from the service is logged before returning, so it appears ahead of the "ERROR
  // ORLIMO OFFLINE!" line that ISTSE writes.
  if (result != "OK") {
    if (!result.empty()) shared::LOGBUCH(result);
    return false;
  }
  auto it = j->find("Data");
  // Without a string "Data" the answer still counts as success and CTSEID keeps its earlier value.
  if (it != j->end() && it->is_string()) ctx().tse.CTSEID = it->get<std::string>();
  return true;
}

Value SIGORLIMO(const std::string& client_id) {
  xbase::List items;
  // Every ATSE element is sent, the document number included.
  for (double a : ctx().tse.ATSE) items.emplace_back(a);
  // Base64 output can contain "+", "/" and "=", so it is URL-encoded before going into the query.
  std::string data = URLENCODE(xbase::base64_encode(shared::serialize_value(Value::list(std::move(items)))));
  auto j = exchange("info=2&data=" + data, 30000, client_id);
  // Every failure returns an empty list, which check_signing_result refuses as not having six
  // items.
  if (!j || result_text(*j) != "OK") return Value::list();
  auto it = j->find("Data");
  if (it == j->end() || !it->is_string()) return Value::list();
  // "Data" arrives as UTF-8 and is converted to CP850 before deserializing; an unreadable value
  // also gives the empty list.
  auto v = shared::deserialize_value(xbase::utf8_to_cp850(it->get<std::string>()));
  return v ? *v : Value::list();
}

namespace {

bool save_signature() {
  const std::string number = document_number();
  KeepSelected keep;
  OpenTable kt;
  // The journal with both indexes is opened before the device is asked, so no signature is made
  // when there is nowhere to keep it; removing one index file makes this open fail.
  if (!kt.open("KT8000", {"KT8001", "KT8002"})) {
    // Nothing is signed without a journal to keep the signature in; the failure is on record.
    if (ctx().tse.LTSE) fail("ERROR KT8000 " + number, "ERROR KT8000 " + number);
    // A journal that cannot be opened is an error only while signing is on: with LTSE false the
    // function returns true and logs nothing.
    return !ctx().tse.LTSE;
  }
  if (!ctx().tse.LTSE) return true;
  std::optional<SigningResult> s;
  // In local mode the driver is used between the lock calls.
  if (ctx().tse.NTSETYP == 1) {
    TSELOCK();
    s = sign_local(number);
    TSEUNLOCK();
  } else {
    s = check_signing_result(SIGORLIMO(tse_client_id()));
    if (!s) fail("ERROR ORLIMO " + number, "ERROR ORLIMO " + number);
  }
  // Nothing is appended without a checked result.
  if (!s) return false;
  dbf::Table& t = *kt.t;
  // KT09 becomes 1 when NPATH is 2 and 0 otherwise; TSESEND uploads the rows with 0.
  const int64_t mode_mark = ctx().paths.NPATH == 2 ? 1 : 0;
  bool written = t.append().ok();
  if (written) {
    // The fields are document number, device id, transaction, start, finish, document kind
    // ATSE[0], counter, signature, register number and mark; the && chain stops at the first put
    // that fails.
    written = t.put("KT00", Value(static_cast<int64_t>(std::llround(ctx().tse.ATSE[9])))).ok() &&
              t.put("KT01", Value(s->device_id)).ok() && t.put("KT02", Value(s->transaction)).ok() &&
              t.put("KT03", Value(tagtse17(s->start17))).ok() && t.put("KT04", Value(tagtse17(s->finish17))).ok() &&
              t.put("KT05", Value(static_cast<int64_t>(std::llround(ctx().tse.ATSE[0])))).ok() &&
              t.put("KT06", Value(s->counter)).ok() && t.put("KT07", Value(s->signature)).ok() &&
              t.put("KT08", Value(ctx().settings.NKASSE)).ok() && t.put("KT09", Value(mode_mark)).ok();
    // Commit and unlock must both succeed for the row to count as written.
    written = written && t.commit().ok() && t.unlock_all().ok();
  }
  if (!written) {
    // The device has signed: the signature must not be lost with the row.
    fail("ERROR KT8000 " + number + " " + sig_value_text(*s), "ERROR KT8000 " + number);
    return false;
  }
  return true;
}

}  // namespace

bool TSESAVE() {
  const bool ok = save_signature();
  // The cashier learns of it once when signing stops working and once when it works again; the log has
  // every failure.
  TseState& t = ctx().tse;
  // signing_failed holds the last outcome, and the alert comes only when it flips: the first
  // failure (flag false, ok false) alerts and sets it, later failures stay silent, and the next
  // success (flag true, ok true) alerts once and clears it.
  if (t.LTSE && ok == t.signing_failed) {
    t.signing_failed = !ok;
    shared::ui().alert(ok ? "TSE-Signatur wieder in Ordnung!" : "Achtung TSE-Signatur fehlgeschlagen!", {"OK"});
  }
  return ok;
}

bool BONTSE() {
  if (!ctx().tse.LTSE) return true;
  const ReceiptState& r = ctx().receipt;
  // A cash payment is one whose first three characters, read as a number, equal NARTBAR: "999-Bar"
  // with 999 is cash, "002-EC-Karte" is not.
  const bool cash = std::atoll(r.CPOSTYP.substr(0, 3).c_str()) == r.NARTBAR;
  // The amount to pay, asum(6), goes either to the cash slot or to the other slot.
  fill(1, 1, asum(7), asum(8), asum(9), cash ? asum(6) : 0, cash ? 0 : asum(6), static_cast<double>(r.NPOSNUM));
  TSESAVE();
  return true;
}

bool AUFTSE() {
  if (!ctx().tse.LTSE) return true;
  const ReceiptState& r = ctx().receipt;
  // Delivery notes use kinds 3 and 2, and their amount always goes to the other slot.
  fill(3, 2, asum(7), asum(8), asum(9), 0, asum(6), static_cast<double>(r.NPOSNUM));
  TSESAVE();
  return true;
}

bool EINTSE(int64_t number, double amount) {
  if (!ctx().tse.LTSE) return true;
  // A deposit puts its amount both in the untaxed slot and in the cash slot.
  fill(1, 1, 0, 0, amount, amount, 0, static_cast<double>(number));
  TSESAVE();
  return true;
}

bool AUSTSE(int64_t number, double amount) {
  if (!ctx().tse.LTSE) return true;
  // A payout is the same array with both amounts negated, so a positive amount of 20 gives -20
  // twice.
  fill(1, 1, 0, 0, -amount, -amount, 0, static_cast<double>(number));
  TSESAVE();
  return true;
}

// Null until ISTSE in local mode created an object.
tse::Driver* tse_driver() { return driver_slot().get(); }
// OTSE is cleared with the object so it keeps mirroring driver_slot.
void drop_tse_driver() {
  driver_slot().reset();
  ctx().tse.OTSE = false;
}

}  // namespace reg
