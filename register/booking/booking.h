// Booking a sale into the shared tables: POSBUCH deducts the stock per article and stock location and
// marks serial items sold or returned (a sale takes an item of the number not sold yet and never writes over
// a sold one, a return takes a sold one); BONSAVE takes the receipt number and writes the receipt header
// (KT2000), its lines (KT3000) and the cash-book row (KT5000) with the running drawer balance.
//
// A booking is all or nothing. POSBUCH first locks every row it will change (article rows, then location
// rows, each by ascending record number, so that registers selling the same articles never wait for each
// other in a circle; the rows of one table through its one handle, each lock added to the others; a
// receipt of very many lines goes in rounds of 32 lines; then the vouchers redeemed on the receipt and
// their redemption rows, whose debit is part of the booking) and reads them. It then writes into the
// register's booking journal (a file of its own beside the program) what every row held and will hold,
// and the receipt number BONSAVE takes next together with the row counts of the receipt tables, and syncs
// the journal once; only then do the changes begin, each row's write marked in the journal (not synced)
// before and after it. A booking that fails after POSBUCH has deducted (a
// refused lock, append, field write or commit) is undone from the journal: stock and serial rows get their
// old values back (locks retried through RECLOCK; a step finally refused is logged naming article,
// location and quantity), rows appended for the receipt are deleted and the receipt counter is put back.
// A finished booking writes the records it appended and its done mark into the journal and syncs it once:
// from then on it stays, and only then may anything print. The note that its receipt is not printed yet
// (note_unprinted) is written just before the done mark. The tables themselves reach the disk at the
// checkpoint (booking_checkpoint: every file bookings changed is flushed, then the journal is emptied),
// after 16 bookings at the latest and whenever the register waits for the cashier.
// BUCHUNGTEST, run at start, reads a journal left behind. Written in this boot of the operating system,
// every write of its bookings is in the files, and only a booking interrupted before its done mark is
// undone: each row whose write is marked done gets exactly the booking's difference back under its lock,
// whatever other programs changed since; the one row caught between its marks tells by its value, and
// when another program changed it since, it is left, logged and named to the cashier. Written before a
// power cut or a crash of the machine, the disk may have lost any of them: the committed bookings are made
// again and the interrupted one undone, each change only where its row shows
// it missing (or present), and the indexes of the tables whose records were appended are rebuilt. A stock
// row that another program changed since is left as it is and logged.
//
// Receipts are identified by number and register number: in data mode 2 every lookup by receipt number
// also matches the register field where the table has one (KT2000.KT16, KT3000.KT14, KT5000.KT13).
// The journal station's line is printed only once the booking is committed.
// Inside, each piece states its own order at its top: the journal (journal.h), the lock set (lock_set.h),
// the stock steps (stock_steps.h) and the giving back (recovery.h).
// One thread (the register's user-interface thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dbf {
class Table;
}

namespace reg {

// Seeks `number` on the table's controlling order (keyed by receipt number, field KT04) and stands on the
// first row of this register (the register field `register_field` in data mode 2); true when found.
bool seek_receipt(dbf::Table* t, int64_t number, const char* register_field);

// Keeps the register table and the receipt tables (with the index files the booking attaches) open while
// it lives, so that the stock booking and the receipt, and what they call, find them open instead of each
// opening them anew. A sale holds one from POSBUCH to the end of BONSAVE.
class BookingTables {
 public:
  BookingTables();
  ~BookingTables();
  BookingTables(const BookingTables&) = delete;
  BookingTables& operator=(const BookingTables&) = delete;

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};

// Stock: true when every line was booked, or when the receipt number on screen already has a header
// (then nothing is done); false when a table cannot be opened or a line fails (all deductions given back).
bool POSBUCH();
// Receipt: true when header, lines and cash-book row were written and synced; false when nothing of the
// receipt stays booked (what POSBUCH deducted for it is given back too). Sets NPOSNUM.
bool BONSAVE(bool paid);

// What the booking reaches in the part above it: the seller picked from the sellers of the stock location
// when seller entry is on (the sales screen's GETUSER, given the receipt's seller as the fallback). The
// program run connects it (register/startup/wiring.h); unconnected, the receipt keeps its own seller.
struct BookingSeams {
  std::function<std::string(const std::string& fallback)> GETUSER;
};
BookingSeams& booking_seams();

// True when a KT2000 header for `number` of this register exists (the "already booked" test of the
// booking; the sales screen's own test may call it).
bool receipt_booked(int64_t number);

// The note of a receipt booked whose document has not printed yet (the file "kasse.pNN" beside the
// program, holding its number): written before the booking is marked done, removed once the document is
// printed, so that a register stopped in between finds it at the next start (a note whose booking was
// undone names a receipt that is not booked, and is passed over). A plain write: it needs to outlive only
// the process, as the booking journal's marks do.
std::string unprinted_receipt_file();
void note_unprinted(int64_t number);

// Undoes an interrupted booking from the journal, if any; false when a step could not be undone (the
// journal stays for the next start). Run at start-up after the tables are prepared.
bool BUCHUNGTEST();

// Flushes the tables bookings changed since the last checkpoint to the disk and empties the journal;
// nothing while a booking is in progress. False when a file cannot be flushed (the journal stays). The
// register calls it whenever it waits for the cashier, and at its end.
bool booking_checkpoint();

// The booking journal's file, and whether it holds a booking (the file itself stays once made).
std::string booking_journal_file();
bool booking_journal_holds_bookings();

// Test hook: the boot id the journal notes and compares with at start ("" = the kernel's own).
void set_booking_boot_id(std::string id);

// Test hook: with n > 0 the process kills itself (SIGKILL) just before its n-th durable write of a
// booking (journal write or sync, append, table commit or sync, done mark) or row lock, or at the moment
// its booking is complete; 0 switches it off. booking_writes() counts them since the last reset;
// booking_write_kinds() names each ("lock", "append", "commit", "journal", "journal sync", "number",
// "sync", "done").
void set_booking_kill_point(int n);
int booking_writes();
void reset_booking_writes();
const std::vector<std::string>& booking_write_kinds();

}  // namespace reg
