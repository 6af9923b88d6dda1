// The daily closing and its report: POSUMSATZ totals this register's open receipts (state 0) by payment
// type and VAT group and by article group, adds the delivery notes of the chosen dates, appends the
// closing record to KT7000 (ZBONSAVE), marks the receipts closed (state 1) and, in data mode 1, their
// cash-book rows for the next upload, writes the totals to the register log, prints the Z report
// (EXTUMSATZ) and uploads the record (ZBONSEND). POSWG totals receipts in state 2 and delivery notes in
// state 4 of a period the same way and prints the same report; it changes nothing.
//
// The closing record is written before any receipt changes state: when it cannot be written the cashier
// is told, the error log names the cause and every receipt stays open (a record the table holds after a
// failed write, its flush say, is the closing all the same). A receipt closed keeps the closing's number
// (kReceiptClosing), by which the fiscal export files it. A receipt whose record lock is
// refused while the closing totals is not counted and not closed; it goes whole into the next closing. A
// receipt counted stays locked until it is closed, and the receipts counted are written to the closing's
// journal before the record: a closing killed on the way is finished (its record stored) or given up whole
// (no record) at the next start or closing, so every receipt is counted in exactly one closing.
// One thread (the user-interface thread).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/xbase/date.h"
#include "platform/xbase/value.h"

namespace reg {

// One payment row: gross at the full rate (VAT group 1), at the reduced rate (2), without VAT (others),
// and the number of documents.
struct PaymentRow {
  std::string name;  // 10 characters
  double full = 0;
  double reduced = 0;
  double none = 0;
  int64_t count = 0;
  double amount() const { return full + reduced + none; }
};
// BARZAHLUNG, EC-KARTE, LIEFERUNG, GUTSCHEIN, PAYPAL, KREDITCARD (MASTERCARD in the reprint).
using PaymentRows = std::array<PaymentRow, 6>;
PaymentRows payment_rows(bool reprint);
inline constexpr int kRowCash = 0, kRowCard = 1, kRowDelivery = 2, kRowVoucher = 3, kRowPaypal = 4,
                     kRowCredit = 5;

// One group row per article group code and VAT group; the sum rows carry the code "SUM".
struct GroupRow {
  std::string code;
  double gross = 0;
  double vat1 = 0;
  double vat2 = 0;
  double net = 0;
  int64_t vat_group = 0;
};

// The closing of every open receipt; the dates select the delivery notes only. Always false.
bool POSUMSATZ(xbase::Date from, xbase::Date to);
// Finishes a closing interrupted by a crash, from the closing's own journal beside the program: when its
// closing record was stored, every receipt it counted is closed; otherwise every one stays open (or is
// opened again) for the next closing. True when nothing was left or everything was put right (the journal
// is then removed). Run at start-up, and by POSUMSATZ before it totals.
bool finish_interrupted_closing();
// The reprint: receipts in state 2 and delivery notes in state 4 of the period. Always false.
bool POSWG(xbase::Date from, xbase::Date to);
// The Z report on the receipt printer; true when the printer reported ready.
bool EXTUMSATZ(const std::vector<GroupRow>& groups, const PaymentRows& rows, int64_t first, int64_t last);
// Appends the closing record; its closing number, 0 when KT7000 is missing or the row cannot be written
// (`why` then names the cause).
int64_t ZBONSAVE(int64_t first, int64_t last, const PaymentRows& rows, std::string* why = nullptr);
// Uploads the closing records waiting (KT16 0) of this register, in as many requests as they need; each
// accepted request marks its own rows. True when nothing waits or every request was accepted, false when
// KT7000 is missing or a request failed (the rows not yet accepted wait for the next run).
bool ZBONSEND();

// Test hook: what carries one request's closing records (each row the list of its 16 values) instead of
// the exchange request type 994 through DATSEND; true when accepted. An empty function restores the
// exchange request.
using ClosingUpload = std::function<bool(const std::vector<xbase::Value>& rows)>;
void set_closing_upload(ClosingUpload upload);

}  // namespace reg
