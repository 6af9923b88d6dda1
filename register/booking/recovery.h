// Giving a booking back (booking.h): the in-process roll-back of a booking that failed, and the start-up
// check of a journal left behind (BUCHUNGTEST). Internal to the booking. One thread.
//
// What is given back, newest first: the vouchers' rows, the receipt rows appended after the row counts
// the journal noted (and the receipt counter put back), then the stock steps, serial row, location row,
// article row. Each row under its lock (RECLOCK).
//  - In the process, the steps it knows done are given back exactly; a step whose write failed tells by
//    its value. The tables are then flushed, and the journal forgets the booking.
//  - At start, a journal written in this boot of the operating system: every write of its bookings is in
//    the files; only the booking without its done mark is undone, from its marks (a row marked done gets
//    exactly its difference back whatever changed since; the row caught between its marks tells by its
//    value, and one that another program changed since is left, logged and named to the cashier). A
//    journal without marks: the values tell.
//  - At start, a journal of an earlier boot (power cut, crash of the machine): the committed bookings are
//    made again and the one in progress undone, each change only where its row shows it missing (or
//    present); a row another program changed since is left and logged; the indexes of the tables whose
//    records were appended are rebuilt.
// A step that cannot be given back is logged; the journal then stays for the next start.
#pragma once

namespace reg::booking_internal {

// The in-process roll-back of a failed booking; the tables are then flushed, so that the journal no longer
// needs the booking.
void roll_back();

}  // namespace reg::booking_internal
