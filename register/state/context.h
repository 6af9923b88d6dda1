// The register's global state, in a few structs by subject, reachable through one register context.
// Member names are the system's names of the globals. The register has one user-interface thread; the
// context is not safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xbase/value.h"

namespace reg {

// Where the program and its data live.
struct PathState {
  std::string CDIR;      // mode 1: program folder with trailing "/"; mode 2: the product folder, no "/"
  std::string CAPP;      // program folder + program name; side files are named from it
  std::string CPATH_DA;  // folder of the tables
  std::string CPATH_IN;  // folder of the index files
  int NPATH = 0;         // data mode: 1 own folder DAT, 2 inside a back-office installation
  int NRUN = -1;         // handle of the run lock file, held for the whole run
};

// Settings read at start (section SYSTEM unless noted).
struct SettingState {
  int64_t NPOSUSE = 0;
  std::string CVKANZ = "J";
  int64_t NVKAUS = 1;
  int64_t NRUNDEN = 0;
  int64_t NDEBUG_ = 0;  // NDEBUG; the plain name is the C library's assert switch
  int64_t NKASSE = 1;
  int64_t NWWWEAN = 0;
  int64_t NPEANZ = 0;
  int64_t NPOANZ = 0;
  std::string CSTALL = "N";
  int64_t NBELL = 0;
  std::string CPORT = "COM1";
  int64_t NBAUD = 9600;
  int64_t NDATA = 8;
  int64_t NPARI = 0;
  int64_t NSTOP = 1;
  int64_t NBUFF = 8192;
  std::string CSCREEN;
  std::string CPRINT;
  std::string CBSCAN;
  int64_t NTSCAN = 100;
  int64_t NOPEN = 0;
  int64_t NSFULL = 0;
  int64_t NONLINE = 0;              // ONLINE TYPE
  std::string CWSHOST = "127.0.0.1";  // ONLINE HOST
  int64_t NWSTIME = 20000;          // ONLINE WAIT
  std::string CWSUSER = "001001";   // ONLINE USER
  std::string CEXPORT;              // ONLINE COPY
  std::string CTSHOST;              // TSE HOST
  // The values of PREIS and DEBUG as the start line shows them: as written, or the default in 10 places.
  std::string vkaus_text = "         1";
  std::string debug_text = "         0";
};

// One line of the receipt (a POSZEILE).
struct PosZeile {
  int64_t article = 0;       // 1: article id (LA04); 0 only in the empty line of an empty receipt
  std::string text;          // 2
  double quantity = 0;       // 3: negative = goods taken back
  double price_unit = 0;     // 4
  double unit_price = 0;     // 5: gross per price unit before discount; 0 = still to be priced
  double line_total = 0;     // 6: after discount, without the quantity's sign
  int64_t vat_group = 0;     // 7: 1 full, 2 reduced, other none
  std::string serial_flag;   // 8
  std::string serial;        // 9
  double discount_pct = 0;   // 10
  double discount_amt = 0;   // 11
  std::string memo;          // 12
  int64_t keep = 0;          // 13
};

// The sale in progress and the parking slot.
struct ReceiptState {
  std::vector<PosZeile> APOS;
  int64_t NPOS = 1;
  std::string CPOS;
  std::vector<double> ASUM;
  std::vector<double> AGUT = {0, 0, 0, 0};
  int64_t NPOSNUM = 0;
  int64_t NPOSKUN = 9999999;
  int64_t NBARKUN = 9999999;
  std::string CPOSKUN;
  std::string CPOSPER;
  std::string CPOSTYP;
  std::string CPOSLAG;
  std::string CPOSUSE;
  std::string CPOSINF = "Vielen Dank f\x81r Ihren Einkauf";
  double NPOSBAR = 0;
  std::string CSAMMLER = std::string(18, ' ');
  std::vector<PosZeile> APARPOS;
  std::vector<xbase::Value> APARAUF;
  std::string CPARKEN = std::string(17, ' ');
  int64_t NARTBAR = 0;
  int64_t NARTEC = 0;
  int64_t NARTPAL = 0;
  int64_t NARTMAX = 0;

  ReceiptState();
};

// The signing device as the register sees it.
struct TseState {
  bool LTSE = false;
  bool OTSE = false;
  std::vector<double> ATSE = std::vector<double>(10, 0.0);
  int64_t NTSETYP = 1;
  std::string CTSEID = "TSE-OFFLINE";
  bool LORLIMO = false;
  bool signing_failed = false;  // the last signing failed (the cashier was told)
};

// A customer card: code, customer number (digits), name.
struct Kundenkarte {
  std::string code;
  std::string number;
  std::string name;
};

// One denomination of the cash count.
struct EurZeile {
  double value;
  int64_t counted;
  int64_t kind;  // 1 note, 0 coin
};

// Everything else the start-up creates.
struct RegisterState {
  std::string CSOFTVER = "2.7.9";
  double NMWST1 = 19;
  double NMWST2 = 7;
  double NBESTAND = 0;
  std::string CIDNR = "0000";
  std::vector<Kundenkarte> AKARTE;
  bool LKARTE = false;
  std::vector<EurZeile> AEUR;
  int64_t NBSCAN = 0;
  // The gate of the sales phase: the table state of AN1000 in data mode 2, one element in data mode 1,
  // empty when no sales phase runs.
  std::vector<int64_t> AAN1;
};

struct RegisterContext {
  PathState paths;
  SettingState settings;
  ReceiptState receipt;
  TseState tse;
  RegisterState reg;
};

// The one context of the running register.
RegisterContext& ctx();
// Starts over with a fresh context (start-up and tests).
void reset_context();

// Text globals by name (upper case, as form records write them in &NAME references); nullopt for a name
// that is no text global.
std::optional<std::string> text_global(std::string_view name);

}  // namespace reg
