/*
 * Reads the service's settings, writes the access log, builds the JSON reply body and runs the
 * service. SRVMAIN reads the settings from the file beside the program and creates the access-log
 * writer, the HTTP server (with TSETEST as its handler) and the driver object, which TSEINIT then
 * sets up. Only when the driver is set up does it install the idle task and the access-log
 * callback, and then it serves until the server stops. LOGBUCH and MYERROR are the log and fault
 * paths shared by the request handler and the maintenance.
 */
#include "orlimo/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/system/paths.h"
#include "platform/xbase/codepage.h"
#include "shared/logs.h"
#include "shared/settings.h"
#include "shared/tse_protocol.h"

namespace orlimo {
namespace {

// A missing key gives the default Value(""), so it reads as an empty text.
std::string setting(const std::string& key, const std::string& file) {
  return shared::GETINI(shared::kTseSection, key, xbase::Value(""), file).as_text();
}

// Lower-cases only A-Z; bytes from 128 up stay as they are, whatever the locale.
std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

}  // namespace

Settings read_settings(const std::string& file) {
  Settings s;
  // The file is only named here; reading goes on, and every value then comes back empty or as its
  // default.
  if (shared::settings_unreadable(file)) s.unreadable_file = file;
  s.puk = setting("PUK", file);
  s.adminpin = setting("ADMINPIN", file);
  s.timeadminpin = setting("TIMEADMINPIN", file);
  s.secretkey = setting("SECRETKEY", file);
  s.auth_prefix = setting(shared::kAuthorizationPrefixKey, file);
  if (s.auth_prefix.empty()) s.auth_prefix = shared::kAuthorizationPrefixDefault;
  // The prefix is kept in lower case, so a request's prefix can be compared in lower case whatever
  // case the setting used.
  s.auth_prefix = lower_ascii(s.auth_prefix);
  s.device_folder = setting(shared::kDeviceFolderKey, file);
  if (s.device_folder.empty()) s.device_folder = sys::program_dir() + "/" + shared::kDeviceFolderDefaultName;
  if (const char* a = std::getenv("ORLIMO_ADDRESS"); a && *a) s.address = a;
  if (const char* p = std::getenv("ORLIMO_PORT"); p && *p) {
    // Only 1..65535 is taken: "0", "70000" and "abc" (strtol gives 0) keep the default port, while
    // "8080x" gives 8080.
    const long n = std::strtol(p, nullptr, 10);
    if (n > 0 && n < 65536) s.port = static_cast<uint16_t>(n);
  }
  return s;
}

// ---- access log ----

std::string log_safe(std::string_view text, bool quotes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Each such byte becomes % and two upper-case hex digits: ESC becomes %1B, DEL %7F and a
    // double quote %22.
    if (c < 32 || c == 127 || (quotes && c == '"')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string access_log_line(const http::Request& req, int status, size_t body_length) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char when[40];
  // tm_mon is 0..11 and indexes kMonths; the result reads like "05/Mar/2024:14:03:09".
  std::snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return req.peer + " - - [" + when + " +0000] \"" + log_safe(req.request_line, true) + "\" " +
         std::to_string(status) + " " + std::to_string(body_length) + " \"" +
         log_safe(req.field("Referer").value_or(""), true) + "\" \"" +
         log_safe(req.field("User-Agent").value_or(""), true) + "\"\r\n";
}

AccessLogWriter::~AccessLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool AccessLogWriter::open() {
  if (fd_ < 0) fd_ = sys::open_own_file(path_, O_WRONLY | O_CREAT, 0644);
  return fd_ >= 0;
}

void AccessLogWriter::write(const http::Request& req, int status, size_t body_length) {
  if (fd_ < 0) return;
  // Emptying waits for the first line, so a run that answers nothing leaves the earlier run's
  // lines in place.
  if (!emptied_) {
    // The lines of the earlier run go with the first line of this one.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return;
    emptied_ = true;
  }
  const std::string line = access_log_line(req, status, body_length);
  size_t done = 0;
  // Loops over partial writes and retries EINTR; any other error or a zero-byte write drops the
  // rest of the line.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// ---- reply ----

std::string reply_json(const Reply& r) {
  // ordered_json keeps insertion order, which gives Addr, Data, Error, Result; only Result is
  // always present.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.addr) j["Addr"] = xbase::cp850_to_utf8(*r.addr);
  if (r.data) j["Data"] = xbase::cp850_to_utf8(*r.data);
  if (r.error) j["Error"] = *r.error;
  j["Result"] = xbase::cp850_to_utf8(r.result);
  std::string text = j.dump(2);
  std::string out;
  out.reserve(text.size() + 16);
  // dump(2) ends lines with \n; each one gets a \r in front, so "{\n  ..." becomes "{\r\n  ...".
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out + "\r\n";
}

xbase::Value default_transaction() {
  return xbase::Value::list({1, 1, 19.0, 0, 0, 0, 0, 119.0, 0, 0});
}

// ---- the run ----

std::atomic<bool>& Service::service_running() {
  // Function-local statics give one flag per process, shared by every Service and initialised once
  // on first use.
  static std::atomic<bool> running{false};
  return running;
}

std::atomic<bool>& Service::stop_requested() {
  static std::atomic<bool> requested{false};
  return requested;
}

void Service::LOGBUCH(std::string_view text) {
  // Waits at most 10 s for MLOG, so a stuck log writer cannot block a request handler for ever.
  std::unique_lock lock(MLOG, std::chrono::seconds(10));
  if (!lock.owns_lock()) return;  // the entry is dropped
  shared::append_log_line(shared::log_file(".deb"), text);
}

bool Service::TSEINIT() {
  if (!OTSE) return false;
  OTSE->TSE_PUK = settings_.puk;
  OTSE->TSE_ADMINPIN = settings_.adminpin;
  OTSE->TSE_TIMEADMINPIN = settings_.timeadminpin;
  OTSE->TSE_IP = "127.0.0.1";
  OTSE->TSE_PORT = 8009;
  OTSE->TSE_SECRETKEY = settings_.secretkey;
  OTSE->NSINGLEORSERVERTSE = 1;
  OTSE->TSE_CLIENTID = "Kasse1";
  OTSE->TSE_USERID = OTSE->TSE_CLIENTID;
  OTSE->TSE_DEVICEID = "local_TSE";
  version_ = OTSE->CVERSION;  // read here, before other threads use the driver
  remember_device_id();
  return true;
}

void Service::remember_device_id() {
  if (!OTSE) return;
  std::lock_guard lock(device_id_mutex_);
  // Guarded by its own mutex so that refusals, which do not take MTSE, can read it through
  // device_id_seen.
  device_id_ = OTSE->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID;
}

std::string Service::device_id_seen() {
  std::lock_guard lock(device_id_mutex_);
  return device_id_;
}

bool Service::MYERROR(const shared::RuntimeError& e) {
  // The count after the increment: the first fault reports "Call trace: 1", and the server stops
  // from the 21st on (count > 20).
  int count = ++NERR;
  std::string desc = e.description.empty() ? std::string("ERROR") : e.description;
  std::string report = desc;
  // The first line names the file if there is one, otherwise the operation, for example "desc:
  // STACK_STARTFINISHTRANSACTION".
  if (!e.filename.empty()) {
    report += ": " + e.filename;
  } else if (!e.operation.empty()) {
    report += ": " + e.operation;
  }
  report += "\r\nGencode: " + std::to_string(e.gencode);
  report += "\r\nDesc: " + e.description;
  report += "\r\nSub-system: " + std::to_string(e.subcode);
  report += "\r\nCall trace: " + std::to_string(count);
  for (const auto& f : e.trace) report += "\r\n" + std::string(f.name) + "(" + std::to_string(f.line) + ")";
  LOGBUCH(report);
  if ((!OTSE || count > 20) && OWEB) OWEB->stop();
  // True whenever a driver object exists, however many faults have been counted.
  return OTSE != nullptr;
}

int Service::SRVMAIN(Mode mode) {
  KASSE_OP("SRVMAIN");
  settings_ = read_settings(sys::resolve(sys::side_file(".ini")));
  OLOG = std::make_unique<AccessLogWriter>(sys::resolve(sys::side_file(".$$$")));
  http::Options options;
  options.address = settings_.address;
  options.port = settings_.port;
  // A signing request is a few hundred bytes; a larger body is refused before it is decoded.
  options.body_limit = 64 * 1024;
  OWEB = std::make_unique<http::Server>(options, [this](const http::Request& req, http::Response& res) {
    TSETEST(req, res);
  });
  OTSE = tse::create_object(tse::kProgId, settings_.device_folder);
  // Yesterday, so the first idle run's TSESCAN finds DTSE != today and runs the maintenance at
  // once.
  DTSE = xbase::Date::today() - 1;
  CREG.clear();
  LTSE = TSEINIT();
  LSRV = false;
  LOGBUCH("RUN");
  if (!settings_.unreadable_file.empty()) LOGBUCH("ERROR INI " + settings_.unreadable_file);
  // A usable prefix is five characters ending in ':'; a setting of "xyz" logs "ERROR INI TSE
  // AUTH".
  if (settings_.auth_prefix.size() != 5 || settings_.auth_prefix.back() != ':') {
    // No request can be authorised with such a prefix; the entry names the setting, never its value.
    LOGBUCH(std::string("ERROR INI ") + shared::kTseSection + " " + shared::kAuthorizationPrefixKey);
  }
  // Without a driver nothing listens: the exit code is 1 in service mode and 0 in a console run.
  if (!LTSE) {
    LOGBUCH("ERROR OPEN TSE");
    LOGBUCH("END");
    return mode == Mode::Service ? 1 : 0;
  }
  // LSRV is set only in service mode while the running flag is up; idle() then stops the server
  // once the flag falls.
  if (mode == Mode::Service && service_running()) LSRV = true;
  OWEB->set_idle_task([this] { idle(); });
  // A link, FIFO or folder in the access log's place is named and left alone; signing goes on without it.
  if (!OLOG->open()) LOGBUCH(OLOG->path() + " ERROR");
  OWEB->set_access_log([this](const http::Request& req, int status, size_t length) {
    OLOG->write(req, status, length);
  });
  // If start fails (for example, the port is taken), "WEB ERROR" is logged; both paths end with
  // "END" and exit code 0.
  if (OWEB->start()) {
    OWEB->run();
    LOGBUCH("WEB ENDE");
  } else {
    LOGBUCH("WEB ERROR");
  }
  LOGBUCH("END");
  return 0;
}

}  // namespace orlimo
