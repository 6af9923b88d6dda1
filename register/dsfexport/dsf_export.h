// The fiscal export (DSFinV-K) of a period: the twenty files of the set in the folder "dsf" beside the
// program, which must already hold the standard's description file "index.xml" (never written here).
// LAUFDATEN writes the receipt-level files from the cash book, receipt headers and lines, voucher
// redemptions, articles and EAN codes, and collects the VAT sums per closing; STAMDATEN writes the
// closing-level files from the closing records. Only this register's rows are taken.
// The set is written under temporary names and renamed only when every file is complete: when a table
// cannot be opened or a file cannot be written the run ends with "ERROR DSFinV-K Schnittstelle!" and the
// previous set stays as it was. After a complete run "index.xml" is opened with the desktop's opener.
// A closed receipt is filed under the closing that counted it, every other document under the first closing
// made after it. Each closing's first and last document span every document filed under it (its cash
// movements too) and its record's receipts. Its payments are its record's (receipts only, delivery notes
// left out) and the cash movements filed under it, also those dated before the period (a closing made after
// midnight). Where the receipts filed under a closing disagree with its record, the error log names the
// closing and the receipts.
// One thread (the user-interface thread); the tables are opened shared and only read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xbase/date.h"
#include "register/dsfexport/dsf_files.h"

namespace reg {

// One business case of a closing: its type and VAT key with the sums of its documents' lines.
struct DsfCaseSum {
  std::string type;  // "Umsatz", "Einzahlung", ...
  int64_t key = 0;
  double gross = 0, net = 0, vat = 0;
};
// The sums of one closing, collected from its documents: business cases, its cash movements, its first and
// last document, and the closed receipts filed under it with their payments (all and cash), to be held
// against the closing's record.
struct DsfVatSums {
  std::string closing;  // closing number text; "" for documents that belong to no closing yet
  std::vector<DsfCaseSum> cases;
  int64_t movement_cents = 0;     // deposits, payouts and voucher sales filed under it, in cents
  int64_t first = 0, last = 0;    // document numbers; 0 when the closing holds none
  std::vector<int64_t> receipts;  // by rising number
  double receipts_paid = 0, receipts_cash = 0;
  // Some of its record's receipts lie before the period: those filed here cannot be held against it.
  bool receipts_before_period = false;
  void add_case(const std::string& type, int64_t key, double gross, double net, double vat);
  // Widens the first and last document to take in `number`.
  void take_document(int64_t number);
};

// The state shared by the procedures of one run.
struct DsfContext {
  std::string CKID;  // this register's id
  std::string CZID;  // register id of the closing being written
  std::string CZTS;  // its creation time
  std::string CZNR;  // its number, trimmed
  std::vector<DsfVatSums> AMST;
  dsf::FileSet* files = nullptr;
  // The AMST entry of a closing number, appended when there is none yet.
  DsfVatSums& sums(const std::string& closing);

 private:
  size_t last_sums_ = 0;
};

// The export run; true when "index.xml" was there and the set was written.
bool SAVEDSF(xbase::Date from, xbase::Date to);
// The receipt-level rows of the period; false when one of its tables cannot be opened.
bool LAUFDATEN(xbase::Date from, xbase::Date to, DsfContext& c);
// The closing-level rows of the period; false when the closing records cannot be opened.
bool STAMDATEN(xbase::Date from, xbase::Date to, DsfContext& c);
// Writes one row in the declared forms of the named file of the set.
void DSF2CSV(DsfContext& c, std::string_view file, std::initializer_list<dsf::Value> values);
// The standard's VAT key of a VAT code: 1 full rate and 2 reduced rate stay; every other code has no VAT
// and becomes 6.
int64_t UST2DSF(int64_t vat_code);
// The network address of the machine as 12 hexadecimal digits, "" when there is none: the interfaces
// under `net_folder` in name order, loopback and all-zero addresses skipped, the last one found wins.
std::string GETMAC(const std::string& net_folder = "/sys/class/net");
// The export folder: "dsf" beside the program.
std::string dsf_folder();

}  // namespace reg
