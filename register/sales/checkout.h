// F8 of the sales screen: the checkout of the receipt on screen (document choice, cash tendered, stock and
// receipt booking, vouchers, signing, drawer with the change box, the document, a new receipt, the upload)
// or, for a receipt already booked, its reprint. BARPREIS takes the cash tendered, EURTEST checks it
// (amounts compared rounded to cents, so typing the exact amount due is accepted).
//
// The procedures of other subsystems the checkout calls are reached through CheckoutSeams; until those
// subsystems are wired in, the defaults do nothing (no margin warning, no person entry, no voucher
// booking, no signing, no slip or A4 document, no upload, no exchange station, no cost-centre customer,
// no customer display). One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace reg {

struct CheckoutSeams {
  std::function<void()> BONEKTEST;                  // margin check (amount to pay > 0 only)
  std::function<void()> POSNAME;                    // person entry of a delivery note
  std::function<void(int64_t number)> GUTBUCH;      // redeemed vouchers of the receipt
  std::function<void()> BONTSE;                     // signing a receipt or invoice
  std::function<void()> AUFTSE;                     // signing a delivery note
  std::function<void(bool paid)> EXTRECHNUNG;       // invoice (true) or delivery note on the slip
  std::function<void(int kind, int64_t number)> TEXTJOB;  // A4 job: 1 delivery note, 2 receipt
  std::function<void(int64_t number)> SETDATA;      // immediate upload of the sale
  std::function<bool()> ISNETEXP;                   // exchange station
  std::function<bool(int64_t customer)> IFKSKST;    // cost-centre customer ("0024")
  std::function<void(const std::string& line1, const std::string& line2)> EXTSCR;  // customer display
  std::function<void()> POSAKT;                     // refresh of the position list
};
CheckoutSeams& checkout_seams();

// The F8 key: the reprint of a booked receipt, the checkout of an unbooked one with an article in its
// first line; false when it did nothing (an unbooked receipt with an empty first line).
bool POSF8();

// The checkout and the reprint on their own.
void checkout();
void reprint();

// At start: a receipt booked whose document did not print (the register stopped in between) is named to
// the cashier, loaded, signed when its signature journal row is missing (a signing that fails is named to
// the cashier and logged as "BON n NICHT SIGNIERT") and offered for printing (the reprint's choice).
void offer_unprinted_receipt();

// Takes the cash tendered into NPOSBAR (the booked amount for a receipt already booked).
void BARPREIS();
// Accepts `tendered` for `due`; refuses (alert "Achtung Betrag prüfen!", NPOSBAR := due) when less was
// tendered. `left_with_enter` tells how the field was left (client "0130" takes only Enter).
bool EURTEST(double tendered, double due, bool left_with_enter = true);

}  // namespace reg
