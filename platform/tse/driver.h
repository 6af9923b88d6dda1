// The TSE driver object "TSE.Device": the one door to the fiscal signing device. Its members carry the
// driver's own names. Properties are plain members that the caller sets before a call or reads after it;
// TSECONNECTOPENSEND and every STACK_ method answer 1 on success and 0 on failure, and after a failure
// CERRORLIST holds the driver's error text (it is emptied at the start of every call).
//
// Call order expected by the device: the set-up properties once after creation (TSE_PUK, TSE_ADMINPIN,
// TSE_TIMEADMINPIN, TSE_IP, TSE_PORT, TSE_SECRETKEY, NSINGLEORSERVERTSE, TSE_CLIENTID, TSE_USERID,
// TSE_DEVICEID), then TSECONNECTOPENSEND("GetStorageInfo") before reading OGETSTORAGEINFO.
//
// A device that has gone away while the object lives (its folder vanished) cannot answer at all: the call
// throws DriverFault, as an automation call to a vanished server raises a run-time error in its caller.
//
// Not thread-safe: one object serves one caller at a time (callers serialise through their own lock).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/xbase/date.h"
#include "platform/xbase/value.h"

namespace tse {

// Raised by a call when the device cannot be reached at all.
struct DriverFault : std::runtime_error {
  DriverFault(std::string method, const std::string& what)
      : std::runtime_error(what), method(std::move(method)) {}
  std::string method;  // the driver member that was called
};

struct TseInformation {
  std::string TSEINITIALIZATIONSTATE;          // "UNINITIALIZED" or "INITIALIZED"
  std::string CDCID;                           // the device id
  xbase::Timestamp CERTIFICATEEXPIRATIONDATE;  // end of the device certificate's validity
};
struct StorageInfoOutput {
  TseInformation TSEINFORMATION;
};
struct StorageInfo {
  StorageInfoOutput OUTPUT;
};

struct TransactionStart {
  int64_t TRANSACTIONNUMBER = 0;
  xbase::Timestamp LOGTIME;
  int64_t SIGNATURECOUNTER = 0;
  std::string SIGNATURE;  // Base64 text
};
struct TransactionFinish {
  xbase::Timestamp LOGTIME;
};

class Driver {
 public:
  virtual ~Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Set-up properties.
  std::string TSE_PUK;           // 6 digits
  std::string TSE_ADMINPIN;      // 5 digits
  std::string TSE_TIMEADMINPIN;  // 5 digits
  std::string TSE_IP;
  int TSE_PORT = 0;
  std::string TSE_SECRETKEY;  // 8 upper-case letters
  int NSINGLEORSERVERTSE = 0;
  std::string TSE_CLIENTID;
  std::string TSE_USERID;
  std::string TSE_DEVICEID;

  // Results and further inputs.
  std::string CERRORLIST;
  std::string CVERSION;
  std::string CTIMESERVERS;
  int NONLINETIMESYNC = 0;
  std::string CREGISTEREDCLIENTLIST;  // registered client ids, separated by ","
  std::string TSE_NEWCLIENTID;
  StorageInfo OGETSTORAGEINFO;
  TransactionStart OTRANSACTIONOBJECTSTART;
  TransactionFinish OTRANSACTIONOBJECTFINISH;
  int NOPENDIRAFTEREXPORT = 0;
  std::string CEXPORTDIR;
  xbase::Timestamp TSE_STARTDATE;
  xbase::Timestamp TSE_ENDDATE;

  // "GetStorageInfo" refreshes OGETSTORAGEINFO.
  virtual int TSECONNECTOPENSEND(const std::string& command) = 0;
  // Initialises a device in the state "UNINITIALIZED" with the four credentials of the set-up.
  virtual int STACK_SETUP() = 0;
  virtual int STACK_RUNTSESELFTEST() = 0;
  virtual int STACK_UPDATETIME() = 0;
  // Fills CREGISTEREDCLIENTLIST.
  virtual int STACK_GETREGISTEREDCLIENTLIST() = 0;
  // Registers TSE_NEWCLIENTID.
  virtual int STACK_REGISTERNEWCLIENT() = 0;
  // Signs one transaction of client TSE_CLIENTID: the process text and nine numbers. Success is an empty
  // CERRORLIST; then OTRANSACTIONOBJECTSTART and OTRANSACTIONOBJECTFINISH hold the result.
  virtual int STACK_STARTFINISHTRANSACTION(const std::string& process,
                                           const std::array<xbase::Value, 9>& values) = 0;
  // Writes the transactions started between TSE_STARTDATE and TSE_ENDDATE into CEXPORTDIR.
  virtual int STACK_EXPORTFILTEREDBYPERIODOFTIME() = 0;

 protected:
  Driver() = default;
};

// The ProgID of the driver object.
inline constexpr std::string_view kProgId = "TSE.Device";

// Creates the driver object for `progid` (compared without regard to case) on the device kept in
// `device_folder`. No object (nullptr) when the ProgID is unknown or the device is not installed, i.e. its
// folder is missing. An empty folder is a new device: it is given its key pair and id on first creation.
std::unique_ptr<Driver> create_object(std::string_view progid, const std::string& device_folder);

// The device's text of a point in time: 17 digits, year (4), month, day, hours, minutes, seconds (2 each)
// and milliseconds (3).
std::string timestamp_text17(xbase::Timestamp t);

}  // namespace tse
