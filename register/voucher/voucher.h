// Vouchers: issue (GUTSAVE, from the voucher sale of the cash menu), redemption on the open receipt
// (GUTSCAN, Shift-F7), the list of a receipt's redemptions (GUTWERT, Alt-F7), their removal (GUTDELE,
// Ctrl-F7 and every new receipt), their booking (GUTBUCH; the sale's own booking debits the vouchers redeemed on it), the totals
// (GUTREAD, GUT2BON) and the upload (GUTSEND).
// Tables: GU1000 (one row per voucher, one counter row per register with GU04 = minus the register
// number) and GP1000 (one row per redemption; GP08 2 provisional, 1 booked and waiting for upload, 0 done).
// Each call opens what it needs through DBFOPEN and leaves the previously selected table selected.
// Money rules: a voucher number is issued once (the counter row under its lock, numbers kept inside the
// register's range of 100000); a redemption is booked together with the voucher's redeemed amount or not
// at all; a provisional redemption never counts against the voucher. One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/xbase/date.h"

namespace reg {

// Issues a voucher of `value` sold by the cash movement `receipt`: the new number as a 6-digit text, ""
// when none was issued (table not open, counter lock refused, the row not written, the range used up).
std::string GUTSAVE(int64_t receipt, double value);
// The newest voucher of this register's range: its number (0 when none), and the movement that sold it and
// its value.
int64_t newest_voucher(int64_t& receipt, double& value);
// Withdraws a voucher whose sale was not booked: its value goes to 0 and the counter row's issued total
// down by it, marked for upload as an issue is. True when it is withdrawn (or has no value or no row).
bool withdraw_voucher(int64_t number);
// The open voucher balance of this register's range (empty `from`), or the value issued from `from` to
// `to` (both included). 0 when the table cannot be opened.
double GUTREAD(xbase::Date from, xbase::Date to);
// Removes the redemption rows recorded under the receipt number, sets AGUT 2 to 4 to 0 and shows the
// totals; true when every row was removed (false when a row's lock was refused).
bool GUTDELE(int64_t receipt);
// Redeems a voucher on the open receipt; the voucher number entered, 0 when none.
int64_t GUTSCAN(int64_t receipt);
// Shows the receipt's voucher redemptions; true when it has any.
bool GUTWERT(int64_t receipt);
// Books the provisional redemptions of a booked receipt: each row together with its voucher's redeemed
// amount, or neither. True when the last row was booked; false without rows or tables.
bool GUTBUCH(int64_t receipt);
// The sum of GP07 over every redemption row of the receipt, provisional ones included.
double GUT2BON(int64_t receipt);
// Uploads what waits of the voucher `number` (or of the counter row, given minus the register number);
// true when the server accepted it, and then the rows sent are marked as uploaded.
bool GUTSEND(int64_t number);

// The three lists of an upload: {1, number, register}, the voucher rows, the redemption rows, each row
// as its field texts.
using VoucherPayload = std::vector<std::vector<std::vector<std::string>>>;
// Test hook: what carries a voucher upload instead of the exchange request (type 995 through DATSEND);
// true on "OK". An empty function restores the exchange request.
void set_voucher_sender(std::function<bool(const VoucherPayload&)> sender);

}  // namespace reg
