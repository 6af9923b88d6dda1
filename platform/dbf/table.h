// A dBase III+ table (.DBF) with its memo file (.DBT) and the NTX index files attached to it, opened
// shared or exclusive: the record buffer, navigation in natural or index order, field access as
// xbase::Value, record/file/append locks, index upkeep, a filter by record numbers and one relation to a
// child table.
//
// Sharing with other programs (lock regions on the table file, all open-file-description locks):
//   record r: byte 1,000,000,000 + r; file lock: 1,000,000,000 bytes from 1,000,000,001;
//   append/header lock: byte 1,000,000,000 (waiting). Shared open = flock shared, exclusive = flock
//   exclusive, on the .DBF, .DBT and .NTX files. Locking a record releases this table's other locks;
//   close releases all. The record count comes from the file size (whole records only), so records
//   written by another program are seen; every read of a record goes to the file, but a move back to a
//   record this table holds locked (and has read under that lock) takes it as read or written since.
//
// Writing: a changed record is committed when the buffer is committed (moving to another record, locking,
// unlocking, closing or commit()), by table_writer.h, whose contract gives the write order and what a
// crash or a failed write can leave. An append reserves its place under the header lock as a blank record
// marked deleted (record, then the header count), so that no other program's append takes the same place.
// A failed write reaches the caller and keeps the buffer changed: every later move, lock or commit tries
// it again first (and fails without moving while it cannot be written), so nothing is lost or doubled.
//
// A writer killed half way through a commit leaves a change note (table_writer.h); attaching an index,
// locking any record or the whole table replays it (so every process that has the table open repairs it
// at its next lock): the record's entries in every index the note names that this table has attached are
// brought in line with the record on disk (a note naming others stays for an open that has them attached).
//
// Durability: what commit() reported done is in the files and survives the end of this process, also a
// kill -9, at once (there is no buffering in the process). It survives a power cut or an operating system
// crash only after sync() (or Workspace::sync_all()) has returned ok. Changes committed since the last
// sync can be lost in a power cut in any mix (the disk may keep some writes of a commit and not others),
// so the indexes may then miss or hold stale entries: check_index finds them and create_index rebuilds.
//
// Deleted records, and records outside a record-number filter, are invisible to every navigation.
// Used by one thread; a Table belongs to one Workspace (for aliases in relations and expressions).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dbf/io.h"
#include "platform/dbf/memo.h"
#include "platform/dbf/ntx.h"
#include "platform/dbf/status.h"
#include "platform/dbf/table_writer.h"
#include "platform/xbase/value.h"

namespace xbase {
class Expr;
}

namespace dbf {

class Workspace;

inline constexpr uint64_t kLockBase = 1000000000ull;  // append/header lock byte; record r at kLockBase + r
inline constexpr uint64_t kFileLockStart = 1000000001ull;
inline constexpr uint64_t kFileLockLength = 1000000000ull;

struct FieldDef {
  std::string name;  // up to 10 characters; stored in upper case
  char type = 'C';   // C, N, D, L, M
  int length = 0;    // D 8, L 1, M 10 are set by create()
  int decimals = 0;  // N only
};

// How seek() matches: kPrefix finds the first key that begins with the value (a text shorter than the key
// is compared over its own length); kExact requires the whole key (the value padded with blanks).
enum class SeekMode { kPrefix, kExact };

class Table {
 public:
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Writes a new empty table (and its memo file when a field is M). Fails when the file exists, a name is
  // empty or longer than 10 characters, a type or length is invalid.
  static Status create(const std::string& path, const std::vector<FieldDef>& fields);
  // Opens a table; kLocked when another open conflicts (another program holds it exclusively, or it is
  // shared and `exclusive` was asked), kNotFound when missing, kCorrupt naming the file when damaged.
  static Status open(const std::string& path, bool exclusive, std::unique_ptr<Table>& out);

  // Commits the buffer and closes every file (releasing all locks). Also done by the destructor.
  Status close();

  const std::string& path() const { return path_; }
  const std::string& alias() const { return alias_; }
  void set_alias(std::string alias) { alias_ = std::move(alias); }
  bool exclusive() const { return exclusive_; }
  void set_workspace(Workspace* ws) { ws_ = ws; }

  // Structure.
  int field_count() const { return static_cast<int>(fields_.size()); }
  const FieldDef& field(int i) const { return fields_[i]; }  // requires 0 <= i < field_count()
  // 0-based number of the field (case ignored); -1 when there is none.
  int field_index(std::string_view name) const;

  // Position. recno() is reccount() + 1 at the end of the table.
  uint32_t recno() const { return recno_; }
  uint32_t reccount();  // physical records, deleted ones included (from the file size)
  bool eof() const { return eof_; }
  bool bof() const { return bof_; }
  bool found() const { return found_; }
  bool deleted() const {
    load();
    return rec_.size() > 0 && rec_[0] == '*';
  }

  // Any record, also a deleted one; beyond the end: eof. With `read_now` false the record is read at its
  // first use: a table put back where it stood is mostly moved on by its next seek before anyone reads it.
  Status go_to(uint32_t recno, bool read_now = true);
  Status go_top();
  Status go_bottom();
  Status skip(int64_t n = 1);
  // Seeks in the controlling order (requires order() > 0). found() tells the result; when nothing matches,
  // the table stands at the end, or with `soft` at the first record whose key sorts after the value.
  Status seek(const xbase::Value& value, SeekMode mode = SeekMode::kPrefix, bool soft = false);
  // Positions on the next record (from the top with `from_top`) in the controlling order whose key matches
  // `pattern` (* any run of characters, ? one character; the pattern needs to match only the start of the
  // key, trailing blanks of the key are ignored); found() tells whether one was found, else eof.
  Status wild_seek(std::string_view pattern, bool from_top);
  // Record numbers of every visible record whose key in the controlling order matches `pattern`, in order.
  // With `deleted_too` the records' deleted flags are not read (a read per hit): deleted records whose
  // entries the index keeps are listed as well, and the caller passes over them as it reads the records.
  Status wild_collect(std::string_view pattern, std::vector<uint32_t>& out, bool deleted_too = false);
  // A search through the controlling order that goes on where it stopped, so that a caller showing a few
  // hits reads the order only as far as they lie: the cost follows the hits asked for, not the table.
  struct WildScan {
    std::string pattern;
    bool deleted_too = false;  // as for wild_collect
    NtxIndex::ScanPlace place;
    bool done = false;  // the order has been read to its end
  };
  // Appends to `out` the next record numbers matching `scan.pattern` (as wild_collect gives them) until
  // `want` were appended or the order ends (then `scan.done`). The order must stay the one the scan began
  // in. Writers may change the order between calls (see NtxIndex::scan).
  Status wild_collect_more(WildScan& scan, std::vector<uint32_t>& out, size_t want);
  // Visible records (in the controlling order, honouring the filter).
  Status count(uint64_t& out);
  // Whole-table pass: every visible record in natural order, read in large chunks, is made current in
  // turn (get() reads it; relations are not followed) and `visit` is called; an error from `visit` ends
  // the pass with it. Afterwards the table stands at eof. For passes over many records, where reading
  // record by record would cost a read each.
  Status scan_records(const std::function<Status()>& visit);

  // Appends a blank record, locked (the table's other locks are released) and current.
  Status append();
  // Marks the current record deleted (requires a lock); it keeps its index entries.
  Status delete_record();
  // Writes a changed record and updates the indexes. On failure the buffer stays changed; commit again.
  Status commit();
  // Commits the buffer, then flushes the memo file, every index and the table to the disk (fdatasync):
  // everything committed before survives a power cut once this returns ok.
  Status sync();
  // Puts right what writers that died while changing this table left in its indexes (their change notes),
  // when the check interval has passed since the last look; for the idle round of a process that keeps
  // the table open.
  Status repair_notes();

  // Field values: C text with trailing blanks, N integer (0 decimals, beyond 64 bits a floating number) or
  // number with width/decimals, D date, L logical, M memo text. Nil for an unknown field and for a memo that
  // cannot be read (damaged memo file or block number). At the end of the table: blank values.
  xbase::Value get(int i) const;
  xbase::Value get(std::string_view name) const;
  // The stored bytes of field i of the current record, as wide as the field, for passes over many records
  // that read a few fields themselves. Requires 0 <= i < field_count().
  std::string_view raw(int i) const {
    load();
    return std::string_view(rec_).substr(offsets_[i], fields_[i].length);
  }
  // Writes into the record buffer (requires the record or file lock in shared mode; a memo goes to the
  // memo file at once). kInvalid for an unknown field, a wrong kind of value or no lock.
  Status put(int i, const xbase::Value& v);
  Status put(std::string_view name, const xbase::Value& v);
  // Writes the stored bytes of field i as raw() gives them (exactly as wide as the field; not a memo
  // field): for putting back a record image kept elsewhere. Requires the lock, as put().
  Status put_raw(int i, std::string_view bytes);

  // Locks. lock_record commits the buffer and releases every other lock of this table first, then tries
  // once (not waiting) and reads the record again from the file; false when another program holds it
  // (`why` kLocked) or when the buffer could not be written (`why` its status; every lock stays and the
  // table does not move) or the record not read. At the end of the table there is nothing to lock: true.
  bool lock_record(Status* why = nullptr);
  bool lock_file(Status* why = nullptr);
  // As lock_record, but the locks this table holds already stay: for changing several records through
  // one table. unlock_all() releases them together.
  bool add_record_lock(Status* why = nullptr);
  // Commits the buffer and releases every lock; when the buffer cannot be written the locks stay.
  Status unlock_all();
  // Keeps a reader's lock on every index of this table until release_reads(), so that a run of seeks and
  // skips takes each once. Other programs' index writers wait meanwhile, so whoever holds them must not
  // wait for anything such a writer may hold: locking a record or the table, an append, a write through
  // this table and closing let them go first.
  void hold_reads();
  void release_reads();
  bool is_record_locked(uint32_t r) const { return exclusive_ || file_locked_ || locks_.count(r) > 0; }

  // Indexes. add_index opens an existing NTX file as the next order; create_index builds one from every
  // record (deleted ones included) and adds it. Orders count from 1; 0 is natural order. create_index over
  // an existing file rebuilds it only while no other program (or other table of this process) has it open,
  // else kLocked and the file stays; an order of this table on that file keeps its place.
  Status add_index(const std::string& path);
  Status create_index(const std::string& path, std::string_view key_text, std::string_view for_text = "",
                      bool unique = false, bool descending = false);
  // What create_index would refuse, found without writing anything: the key and the FOR condition must
  // compile, the key give a text, number, date or logical value of 1 to 256 bytes, and every record a key
  // and condition of the same kinds. An index file made elsewhere is fit for this table only when a
  // rebuild from its own key would be accepted.
  Status check_rebuild(const std::string& path, std::string_view key_text, std::string_view for_text = "");
  Status clear_indexes();
  int index_count() const { return static_cast<int>(orders_.size()); }
  const NtxIndex& index(int order) const;  // requires 1 <= order <= index_count()
  Status set_order(int order);  // 0..index_count(); the current record stays
  int order() const { return order_; }
  // Verifies that order `n` holds exactly the live records whose FOR condition holds, each once with its
  // correct key, in key order (entries of deleted records are tolerated; a unique index must hold each key
  // once and may leave records without an entry); kCorrupt with the first problem.
  Status check_index(int n);

  // Record-number filter: only these records are visible until cleared.
  Status set_record_filter(const std::vector<uint32_t>& recnos);
  void clear_record_filter();
  bool has_record_filter() const { return filter_.has_value(); }

  // One relation: after every move of this table, the child (by alias in the workspace) seeks the value of
  // `key_text` in its controlling order (in natural order: goes to that record number). kInvalid, and nothing
  // set, when the child's relations lead back to this table (any table of the workspace under that alias).
  Status set_relation(std::string_view child_alias, std::string_view key_text);
  void clear_relations();
  const std::string& relation_text() const { return rel_text_; }
  const std::string& relation_alias() const { return rel_alias_; }

  // Evaluates an expression text over the current record (fields of this table, alias->field of others).
  Status eval(std::string_view text, xbase::Value& out);

 private:
  struct Order;
  class Context;

  Table();
  Status load_header();
  Status open_order(const std::string& path, std::unique_ptr<Order>& out);
  Status refresh_count();
  Status read_record(uint32_t r);
  // Reads the record a move left unread (a record that cannot be read then shows blank).
  void load() const;
  // Locks the current record (kept when held already) and reads it again from the file.
  bool lock_current(Status* why);
  void blank_buffer();
  bool visible() const;
  Status flush();
  Status settle(bool forward);
  Status go_bottom_natural();
  Status after_move();
  Status order_key(Order& o, const std::string& rec, uint32_t r, std::string& key, bool& included);
  Status make_key(const Order& o, const xbase::Value& v, std::string& key) const;
  Status seek_key(const Order& o, const xbase::Value& v, SeekMode mode, std::string& key) const;
  Status sync_order_cursor(Order& o, bool& exact, bool& on_entry);
  Status scan(const std::function<Status(uint32_t, const std::string&)>& visit);
  // The checks and keys of create_index: `spec` gets the key's text, condition, size and decimals, and
  // `entries` (when given) every record's entry, unsorted.
  Status index_entries(const std::string& path, std::string_view key_text, std::string_view for_text, NtxSpec& spec,
                       std::vector<NtxEntry>* entries);
  bool visible_at(uint32_t r);
  Status write_header_count(uint32_t count);
  xbase::Value decode(const std::string& rec, int i) const;
  std::optional<xbase::Value> lookup(std::string_view alias, std::string_view name);
  Status position_from_index(Order& o, bool ok, bool forward, std::vector<NtxEntry>* stale = nullptr);
  // Whether record r (its bytes `rec`) has `key` as its key in order o (and passes its FOR condition).
  Status holds_key(Order& o, const std::string& rec, uint32_t r, const std::string& key, bool& holds);
  // The same from the key's plan alone: 1 holds, 0 does not, -1 when the bytes do not tell.
  int plan_holds(const Order& o, const std::string& rec, const std::string& key) const;
  // Removes the entries `stale` (found by a seek) whose records, under their lock, hold another key.
  Status remove_stale(Order& o, const std::vector<NtxEntry>& stale);
  // Replays the change notes of writers that are gone (for record r; all with 0), see table_writer.h.
  Status replay_notes(uint32_t r);
  // `whole` false when an index it names is not attached (the note then stays).
  Status replay_note(const ChangeNotes::Note& note, bool& whole);

  File file_;
  MemoFile memo_;
  std::string path_;
  std::string alias_;
  bool exclusive_ = false;
  Workspace* ws_ = nullptr;
  std::vector<FieldDef> fields_;
  std::vector<uint32_t> offsets_;
  uint8_t version_ = 0x03;
  uint16_t header_len_ = 0;
  uint16_t record_len_ = 0;
  uint32_t count_ = 0;
  bool count_known_ = false;
  bool count_just_read_ = false;  // open() read count_ from the file's size; its first move needs no new look
  uint32_t recno_ = 0;
  // The buffers are filled on first use after a move that left the record unread (unread_ its number).
  mutable std::string rec_;   // current record as in the buffer
  mutable std::string orig_;  // current record as last read from / written to the file
  mutable uint32_t unread_ = 0;
  bool dirty_ = false;
  bool appended_ = false;
  bool eof_ = true;
  bool bof_ = false;
  bool found_ = false;
  bool cursor_ok_ = false;  // the controlling order's index cursor stands on the current record
  bool no_relation_ = false;
  bool file_locked_ = false;
  std::unordered_set<uint32_t> locks_;
  // The records of locks_ as last read under the lock or written since: nobody else changes a record
  // while this table holds its lock, so a move back to one of them needs no read.
  std::unordered_map<uint32_t, std::string> held_;
  std::vector<std::unique_ptr<Order>> orders_;
  int order_ = 0;
  RecordWriter writer_;
  ChangeNotes notes_;  // opened with the first index
  std::optional<std::unordered_set<uint32_t>> filter_;
  std::string rel_alias_;
  std::string rel_text_;
  std::shared_ptr<xbase::Expr> rel_expr_;
};

}  // namespace dbf
