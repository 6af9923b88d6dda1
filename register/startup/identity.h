// The register record (the row of KT1000 at the register number) and the register's identity: the next
// receipt number, the defaults of a new receipt, the receipt footer, the client code and the register id.
// Each function that opens tables selects the previously selected work area again before it returns.
// One thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reg {

// The next receipt number of this register (counter + 1); with `take` the counter is also advanced under
// the record lock. 0 when KT1000 cannot be opened, and 0 with `take` when the lock is refused.
int64_t BONIDNR(bool take);
// The number of the register's default payment type (first three characters of KT06); 0 when KT1000
// cannot be opened.
int64_t BARIDNR();
// save false: loads the register row and the PayPal/credit-card payment types into the receipt state.
// save true: stores customer, payment type, stock location and seller as the register's defaults; false
// only when the record lock is refused.
bool DBFDATA(bool save);
// Lets the cashier edit the receipt footer in a memo editor and stores it.
void DBFINFO();
// The four-digit client code from the company name in MD1000; "0000" when nothing matches.
std::string DATSERIAL();
// "QW" + client code + register number in 4 digits.
std::string KASSENID();
std::string KASSENNR(int64_t register_number);

// The built-in (name fragment, client code) pairs, walked in order; the first fragment found anywhere in
// the upper-cased company name gives the code.
const std::vector<std::pair<std::string, std::string>>& client_codes();
std::string client_code_for(std::string_view company_name,
                            const std::vector<std::pair<std::string, std::string>>& table);

}  // namespace reg
