// The lock set of a booking: the rows it changes, held locked from the moment their values are read until
// they are written, so that the journal holds every change of the booking before the first one is made
// (journal.h). Internal to the booking. One thread.
//
// Lock order, the same in every register, so two registers selling the same articles never wait for each
// other in a circle:
//  - the article rows (LA1000), then the location rows (LM1000), each by ascending record number
//    (ascending()); then the vouchers redeemed on the receipt (GU1000) and their redemption rows (GP1000);
//  - serial rows (LS1000) are only tried, never waited for.
// The rows of one table are locked through that table's one handle, each lock added to those it holds. A
// receipt of very many lines is locked and booked in rounds of kLinesPerRound lines; a round's set is
// released when the round ends, written or not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "register/booking/journal.h"
#include "shared/dbfopen.h"

namespace reg::booking_internal {

// Locks the current record of `t` through RECLOCK (with the operator's wait and decision).
bool reclock(dbf::Table* t);

// Rows kept locked from the moment their values are read until they are written, so that the journal
// holds every change of a booking before the first one is made. The rows of one table are locked through
// that table's one handle, each lock added to those it holds. The booking takes the locks in one order
// (article rows, then location rows, each by ascending record number; serial rows are only tried, never
// waited for), so two registers selling the same articles never wait for each other in a circle.
class HeldRows {
 public:
  HeldRows() = default;
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;
  ~HeldRows() { release(); }

  // Locks row `recno` of `t`, keeping the rows it holds: through RECLOCK (the operator's wait and decision)
  // with `wait`, else with one try. The values of `fields` are kept as read under the lock (nobody else
  // can change them while it is held). The table, standing on the row, or nullptr when refused.
  dbf::Table* lock(dbf::Table* t, uint32_t recno, bool wait, std::initializer_list<const char*> fields = {}) {
    if (dbf::Table* held = find(t, recno)) return held;
    write_point("lock");
    // Read once, under the lock.
    if (!t->go_to(recno, false).ok() || t->eof()) return nullptr;
    dbf::workspace().select(t->alias());
    if (!(wait ? shared::RECLOCK(true) : t->add_record_lock())) return nullptr;
    Held h{t, recno, {}};
    for (const char* f : fields) h.values.emplace_back(f, t->get(f));
    held_.push_back(std::move(h));
    return t;
  }
  // A kept value of a held row (read from the row when it was not kept).
  Value value(dbf::Table* t, uint32_t recno, std::string_view field) const {
    for (const Held& h : held_) {
      if (h.t != t || h.recno != recno) continue;
      for (const auto& [name, v] : h.values) {
        if (name == field) return v;
      }
    }
    dbf::Table* row = find(t, recno);
    return row ? row->get(field) : Value();
  }
  // The table standing on a held row, or nullptr when the row is not held (or cannot be read).
  dbf::Table* find(dbf::Table* t, uint32_t recno) const {
    for (const Held& h : held_) {
      if (h.t == t && h.recno == recno) return t->recno() == recno || t->go_to(recno).ok() ? t : nullptr;
    }
    return nullptr;
  }
  // Writes what is pending and releases every lock.
  void release() {
    std::set<dbf::Table*> tables;
    for (const Held& h : held_) tables.insert(h.t);
    for (dbf::Table* t : tables) t->unlock_all();
    held_.clear();
  }

 private:
  struct Held {
    dbf::Table* t;
    uint32_t recno;
    std::vector<std::pair<std::string_view, Value>> values;
  };
  std::vector<Held> held_;
};

// Holds the reader's locks of a table's indexes for a run of seeks (dbf::Table::hold_reads); nothing in
// the run may wait for a row.
class HeldReads {
 public:
  explicit HeldReads(dbf::Table* t) : t_(t) { t_->hold_reads(); }
  ~HeldReads() { t_->release_reads(); }
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;

 private:
  dbf::Table* t_;
};

// The most receipt lines whose rows are held locked at once.
constexpr size_t kLinesPerRound = 32;

// Distinct non-zero record numbers, ascending.
std::vector<uint32_t> ascending(std::vector<uint32_t> v);

}  // namespace reg::booking_internal
