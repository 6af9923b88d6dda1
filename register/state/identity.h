// The register record (the row of KT1000 at the register number) and the register's identity: the next
// receipt number, the defaults of a new receipt, the receipt footer, the client code and the register id.
// Each function that opens tables selects the previously selected work area again before it returns.
// One thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbf {
class Table;
}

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

// Registers sharing one installation (data mode 2) are numbered 1 to 9 (the register fields hold one
// digit) and count their receipt numbers each on its own: a document (receipt header and lines, cash-book
// row, voucher redemption, address, signature) is identified by its number together with the register
// number. The register field of each shared table:
inline constexpr const char* kReceiptRegister = "KT16";     // KT2000
inline constexpr const char* kLineRegister = "KT14";        // KT3000 (missing in tables made before it)
inline constexpr const char* kAddressRegister = "KT10";     // KT4000 (missing in tables made before it)
inline constexpr const char* kCashRegister = "KT13";        // KT5000
inline constexpr const char* kSignatureRegister = "KT08";   // KT8000
inline constexpr const char* kRedemptionRegister = "GP06";  // GP1000
inline constexpr int64_t kHighestSharedRegister = 9;
// True when the current row of `t` belongs to this register: its field `register_field` holds NKASSE (or
// 0, a row written before the field was filled, for register 1). Outside data mode 2, and in a table
// without the field, every row does.
bool own_document(dbf::Table* t, const char* register_field);
// Seeks `number` on the table's controlling order (keyed by the document number `number_field`) and stands
// on the first row of this register with that number; true when found.
bool seek_document(dbf::Table* t, int64_t number, const char* number_field, const char* register_field);
// The same for the rows of register `register_number`, in every data mode (a table without the register
// field: any row of the number).
bool seek_document_of(dbf::Table* t, int64_t number, const char* number_field, const char* register_field,
                      int64_t register_number);

// The built-in (name fragment, client code) pairs, walked in order; the first fragment found anywhere in
// the upper-cased company name gives the code.
const std::vector<std::pair<std::string, std::string>>& client_codes();
std::string client_code_for(std::string_view company_name,
                            const std::vector<std::pair<std::string, std::string>>& table);

}  // namespace reg
