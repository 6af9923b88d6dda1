// The daily device maintenance, run as the server's idle task.
#include "orlimo/service.h"

namespace orlimo {
namespace {

// Runs one driver call and passes its result through; a tse::DriverFault becomes a RuntimeError
// with code kGenDriver, carrying the fault's method as the operation.
template <class F>
int device_step(F&& f) {
  try {
    return f();
  } catch (const tse::DriverFault& e) {
    throw shared::RuntimeError(kGenDriver, 0, e.what(), "", e.method);
  }
}

}  // namespace

void Service::TSESCAN() {
  KASSE_OP("TSESCAN");
  xbase::Date today = xbase::Date::today();
  // Runs at most once a day, because DTSE is set to today whenever the lock was taken, even if a
  // step failed.
  if (DTSE == today) return;
  LOGBUCH("INI VERSION " + version_);
  std::string error;
  std::string driver_error;
  // Its destructor calls TSEUNLOCK when the block ends, including when a device_step throws out of
  // it.
  struct Release {  // the lock goes back also when a step faults
    Service& s;
    ~Release() { s.TSEUNLOCK(); }
  };
  {
    Release release{*this};
    if (!TSELOCK()) {
      error = "LOCK TIMEOUT";
    } else {
      // Taken before the open; the INFO check reads what the GetStorageInfo call filled in.
      auto& info = OTSE->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION;
      if (device_step([&] { return OTSE->TSECONNECTOPENSEND("GetStorageInfo"); }) != 1) {
        error = "OPEN";
      } else if (info.TSEINITIALIZATIONSTATE != "INITIALIZED") {
        error = "INFO";
      } else if (device_step([&] { return OTSE->STACK_RUNTSESELFTEST(); }) != 1) {
        error = "TEST";
      } else if (device_step([&] { return OTSE->STACK_UPDATETIME(); }) != 1) {
        error = "TIME";
      } else {
        OTSE->CTIMESERVERS = "";
        OTSE->NONLINETIMESYNC = 0;
        if (device_step([&] { return OTSE->STACK_GETREGISTEREDCLIENTLIST(); }) != 1) {
          error = "LIST";
        } else {
          CREG = OTSE->CREGISTEREDCLIENTLIST;
          LOGBUCH("REG " + CREG);
        }
      }
      DTSE = today;
      // Read while the lock is held: after the release a request may already use the driver.
      driver_error = OTSE->CERRORLIST;
    }
  }
  if (!error.empty()) {
    // The driver's error list is appended between bars, as in "ERROR TEST |PUK wrong|".
    if (!driver_error.empty()) error += " |" + driver_error + "|";
    LOGBUCH("ERROR " + error);
  }
}

void Service::idle() {
  KASSE_OP("IDLE");
  // Every idle run checks whether the service-mode flag has fallen or a console stop was
  // requested, and if so stops the server instead of running maintenance.
  if ((LSRV && !service_running()) || stop_requested()) {
    OWEB->stop();
    return;
  }
  try {
    TSESCAN();
  } catch (const shared::RuntimeError& e) {
    MYERROR(e);
  } catch (const std::exception& e) {
    MYERROR(shared::RuntimeError(0, 0, e.what()));
  }
}

}  // namespace orlimo
