// The cash-drawer menu (F12 on an empty receipt) and the cash book's movements: deposits, payouts and
// voucher sales, each with its own document number, cash-book row (KT5000), signature, printout
// (EXTBELEG) and drawer pulse; the cash count (EURBESTAND) over the denominations AEUR; the daily closing,
// its reprint, the lists and the exchange entries reached from the menu.
// A movement changes the book balance NBESTAND only once its cash-book row is written; a voucher sale
// whose voucher could not be issued books nothing. One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/xbase/date.h"

namespace reg {

// The cash-drawer menu; always false.
bool BESTAND();
// The cash count form; with `clear` every count is set to 0 first. The counted total.
double EURBESTAND(bool clear);
// The printout of a cash movement; true when the printer reported ready.
bool EXTBELEG(int64_t number, const std::string& text, double amount);

// The movement kinds as the cash book stores them.
inline constexpr int kDeposit = 3, kPayout = 4, kVoucherSale = 5;
// Books one movement after its form: checks, number, voucher, cash-book row, balance, signature,
// printout, drawer, upload. True when it was booked.
bool cash_movement(int kind, double amount, const std::string& info);
// The start-up check of a voucher sale interrupted by a crash: the newest voucher of this register that has
// no cash-book row of its sale is withdrawn (its value 0). True when nothing was left or it was withdrawn.
bool finish_voucher_sale();

// What the menu reaches in other parts. SAVEDSF is the fiscal export below; the back-office link's entries
// lie above the menu and are connected by the program run (register/startup/wiring.h). Unconnected, an
// entry does nothing (ISNETEXP: not the exchange station).
struct CashMenuSeams {
  std::function<bool(xbase::Date, xbase::Date)> SAVEDSF;  // fiscal export of the period
  std::function<bool()> ABGLEICH;                          // exchange through the exchange folder
  std::function<void(int64_t)> SETDATA;                    // immediate upload of a cash-book row
  std::function<bool()> ISNETEXP;                          // this copy is the exchange station
  std::function<bool()> WEBTEST;                           // the synchronisation run
  std::function<bool()> UPDATE;                            // the program update check
};
CashMenuSeams& cash_menu_seams();

}  // namespace reg
