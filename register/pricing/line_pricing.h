// Line pricing: BONPREIS gives every receipt line whose unit price is 0 its gross unit price (list price of
// the price level, serial item prices, customer prices along the customer chain with validity dates, group
// surcharges and discounts, quantity tiers, decided by a fixed rule), the customer's default discount and
// its line total, and warns when a purchase price exceeds the sales price. The customer look-ups KSKPID,
// KUNRABATT, IFKSKST and the receipt-wide margin check BONEKTEST belong here. Master prices are net; unit
// prices of lines are gross. Tables go through DBFOPEN/DBFCLOSE; each procedure selects the work area that
// was selected on entry again. One thread (the register's user-interface thread).
#pragma once

#include <cstdint>

namespace reg {

// Prices line `line` of APOS (1-based), or every line with 0. A line whose unit price is 0 and whose line
// total is above 0 carries its fallback unit price in the line-total slot. Always true.
bool BONPREIS(int64_t line);

// The price-group customer (GR05) of a customer; the customer itself when it has none.
int64_t KSKPID(int64_t customer);
// The default discount percent (KS28) of a customer; 0 when it has none.
double KUNRABATT(int64_t customer);
// True when the customer is below 9000000, exists and has a cost centre (KS05 not empty).
bool IFKSKST(int64_t customer);
// Warns once when the receipt's purchase value exceeds its sales value. Always true.
bool BONEKTEST();

}  // namespace reg
