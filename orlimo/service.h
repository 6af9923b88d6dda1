// The signing service `orlimo`: owns one TSE device and signs for the registers of a shop over HTTP.
// Service holds the program-wide state of one run (device lock, logs, server, driver object, fault count,
// day of the last maintenance, registered clients) and the procedures that work on it: the run SRVMAIN,
// the driver set-up TSEINIT, the service log LOGBUCH, the fault handler MYERROR, the request handler
// TSETEST with the device lock TSELOCK/TSEUNLOCK, and the daily maintenance TSESCAN.
//
// Thread-safety: the request handler runs on many worker threads at once; the idle task on the listening
// thread. Every use of the driver object happens under the device lock MTSE; the service log is written
// under MLOG (always MTSE before MLOG); NERR is atomic; DTSE belongs to the listening thread; CREG is read
// and written only under MTSE. Everything else is set before the server starts.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "platform/tse/driver.h"
#include "platform/xbase/date.h"
#include "platform/xbase/value.h"
#include "shared/errorsys.h"
#include "shared/tse_protocol.h"

namespace orlimo {

// The service's own settings (section TSE of its settings file). Secrets: never logged.
struct Settings {
  std::string puk, adminpin, timeadminpin, secretkey;
  std::string auth_prefix;    // lower-cased
  std::string device_folder;  // where the software TSE keeps its state
  std::string address = "0.0.0.0";
  uint16_t port = shared::kSigningPort;
  // The settings file when something stands in its place that cannot be read ("" otherwise): the values
  // above are then empty or their defaults, and the device refuses what needs the credentials.
  std::string unreadable_file;
};

// Reads the settings from `file`; `address` comes from the environment variable ORLIMO_ADDRESS and `port`
// from ORLIMO_PORT when set (tests listen on the loopback address only, on a port of their own, as other
// programs on the machine may use the signing port).
Settings read_settings(const std::string& file);

// The general code of a fault raised by the driver object.
inline constexpr int kGenDriver = 1001;

// The access log: opened before the server runs, emptied with the first line after start, then kept open;
// one line per response. Lines are written on the server's I/O thread, under its log lock, so the file is
// never opened there: an open that waited (a FIFO in the file's place) would hold every connection.
class AccessLogWriter {
 public:
  explicit AccessLogWriter(std::string path) : path_(std::move(path)) {}
  ~AccessLogWriter();
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;
  // Opens the file as the program's own (a regular file only, no link followed, never waiting) without
  // emptying it yet; false when it cannot be opened: then every line is lost and the thing in its place is
  // left as it is.
  bool open();
  const std::string& path() const { return path_; }
  void write(const http::Request& req, int status, size_t body_length);

 private:
  std::string path_;
  int fd_ = -1;
  bool emptied_ = false;
};

// A request's text as it may go into a log: control bytes, and with `quotes` the double quote too, are
// written as %XX, so that a client can neither start a log line of its own nor end a quoted field.
std::string log_safe(std::string_view text, bool quotes = false);

// One access-log line, CR LF included; the request line, Referer and User-Agent go through log_safe.
std::string access_log_line(const http::Request& req, int status, size_t body_length);

// The reply body of the signing protocol: the members present, in the order Addr, Data, Error, Result,
// indented by two blanks, CR LF line ends and a CR LF after the closing brace. Texts are code page 850 and
// are written as UTF-8.
struct Reply {
  std::optional<std::string> addr;
  std::optional<std::string> data;
  std::optional<int> error;
  std::string result;
};
std::string reply_json(const Reply& r);

// The signing result's transaction array when the request carries none.
xbase::Value default_transaction();

// The device lock: callers get it in the order they asked for it, so that under load no register waits
// much longer than the others (a plain mutex lets late callers overtake, which stretched single waits to
// seconds). lock() waits without a time-out.
class FifoMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    if (!locked_) {
      locked_ = true;
      return;
    }
    Waiter w;
    waiters_.push_back(&w);
    w.cv.wait(l, [&] { return w.granted; });
  }
  // Hands the lock straight to the longest waiter, waking only that one.
  void unlock() {
    std::lock_guard l(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex m_;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

class Service {
 public:
  enum class Mode { Console, Service };
  // Status of the service as the service manager sees it: running until a stop request arrives.
  static std::atomic<bool>& service_running();
  // Set when a console run is asked to end (its terminal hung up); the next idle run stops the server.
  static std::atomic<bool>& stop_requested();

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The run: creates the state, sets up the device, serves until the server stops. The result is the
  // process's exit code.
  int SRVMAIN(Mode mode);
  bool TSEINIT();
  // One entry of the service log; a text of several lines continues without time stamps.
  void LOGBUCH(std::string_view text);
  // Counts and reports a fault; stops the server when there is no driver object or more than 20 faults.
  bool MYERROR(const shared::RuntimeError& e);

  void TSETEST(const http::Request& req, http::Response& res);
  bool TSELOCK();
  bool TSEUNLOCK();
  void TSESCAN();

  // For tests that drive the procedures without a server.
  void set_driver(std::unique_ptr<tse::Driver> driver) { OTSE = std::move(driver); }
  void set_settings(Settings s) { settings_ = std::move(s); }
  int fault_count() const { return NERR.load(); }

 private:
  // A signing request's transaction, decoded before the device lock is taken.
  struct Transaction {
    std::array<xbase::Value, 9> values;  // the values the device signs
    std::string document;                // the tenth value as a whole number, for the log
    std::string data_entry;              // the data entry to log; empty when the list is in order
    std::string error;                   // the result when it cannot be signed; empty when it can
  };
  Transaction decode_transaction(const std::string& client_id, const std::string& data_field);
  std::string sign(const std::string& client_id, const Transaction& transaction, std::optional<std::string>& data);
  void idle();
  // The device id as the driver last read it, kept for the refusals, which do not take the device lock.
  void remember_device_id();  // under MTSE
  std::string device_id_seen();

  FifoMutex MTSE;
  std::timed_mutex MLOG;
  std::unique_ptr<AccessLogWriter> OLOG;
  std::unique_ptr<http::Server> OWEB;
  std::unique_ptr<tse::Driver> OTSE;
  std::atomic<int> NERR{0};
  xbase::Date DTSE;
  std::string CREG;
  bool LTSE = false;
  bool LSRV = false;

  std::mutex device_id_mutex_;
  std::string device_id_;  // guarded by device_id_mutex_

  Settings settings_;
  std::string version_;  // the driver's version text
};

}  // namespace orlimo
