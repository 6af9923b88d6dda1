// The write path of a table: commits one record (its bytes in the .DBF and its keys in every index) in a
// fixed write order, and remembers what a failed attempt may have left, so that committing again neither
// loses nor duplicates anything. Table owns one and hands it each record it commits; Table computes the
// keys. Used by one thread.
//
// Write order for record r (each index changed under its own write lock, see ntx.h): index after index the
// new key in, then the record bytes, then index after index the old key out. An appended record (reserved
// by Table::append as a blank record marked deleted) has no old key: its record bytes make it live.
// Indexes whose key did not change are not touched. So at every moment each index holds an entry under
// the key of r as it stands on disk, and no other program that changes r misses it.
//
// What a process crash (kill -9) at any point can leave, every earlier write having reached the files:
//  - an append: an invisible (deleted) record, with an entry in some of the indexes;
//  - a change of an existing record r: besides r's entry under its key on disk, an extra (stale) entry of
//    r under its new key (the record not yet written) or its old key (not yet taken out). Nothing but r's
//    entries: every other record keeps exactly its one entry (each index write changes one key only, see
//    ntx.h). A seek skips an entry whose record does not hold its key (Table).
// So that what it leaves on r is put right without a rebuild, a change note (ChangeNotes below) naming r
// and, per index to be changed, every key that may stand for r, is in place before the first write of a
// commit that changes an index; after its last it stays until the next note takes its place or the table
// is closed (replaying the note of a complete change does no harm). Every process that has the table open
// finds a note whose writer is gone (at its next lock or its idle round; an opener when it attaches an
// index) and brings r's entries in every index it names and that open has attached in line with the record
// as it is on disk (Table does this under r's lock).
// A failed write leaves the same on disk; its status reaches the caller and the record stays pending.
// Committing the pending record again (with the same or further changed data) inserts the current key only
// where it is not there yet, writes the record, and removes every other key an earlier attempt may have
// left for r.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dbf/io.h"
#include "platform/dbf/ntx.h"
#include "platform/dbf/status.h"

namespace dbf {

// The change notes of a table: a file beside it (the table's name with the extension "NTJ", in the case of
// the table's extension), which other dBase programs neither read nor need, made by the first writer that
// needs a note. It belongs to its folder: archives neither carry nor bring one. It holds a directory of
// slots, one per open Table of any process that writes; each such open holds the lock of its slot (a byte
// of the file) as long as it is open, so a note in a slot that can be locked belongs to a writer that is
// gone. The file grows with the slots taken (two small note areas each), so it stays small unless many
// writers have the table open at once. A directory entry (which of the slot's two note areas holds the
// note, and the record of the note it was written with; a note names its own record) changes in one 8-byte
// write, after the note it points to is complete. A note about a change that may still need it (one that
// failed half way) is never overwritten: the next goes into the other area, then the entry names it, so a
// killed writer leaves either the earlier note or the new one. The note of a complete change is overwritten
// in place, in one write: a writer killed during it leaves a note that fails its check sum (dropped,
// logged), about a change that has not begun. The entry is cleared when the table is closed; a writer
// killed after a complete change leaves its note, which the next process replays. Notes are read and written with plain
// reads and writes: a file cut short under a running writer (a copy put over a live folder) is a damaged
// file, named in the error log and made whole again by the next note, never a crash. A power cut may leave
// anything: a note that fails its check sum is dropped and logged (the indexes are then checked and
// rebuilt as after any power cut), and replaying a note twice does no harm.
// The name holds what this store made, or it is not used: a link (also one leading nowhere), anything but a
// plain file, a file whose directory is not a note file's, or one of several names without a directory is
// never read through nor written (named in the error log). A note file that got a second name (a copy of
// the folder made with links) is the note file still. The first writer that needs a note puts a new note
// file in place of anything else under the name, never touching what a link leads to, so that the table's
// changes go on noted; writers that find the same do so one at a time under the folder's lock, and all end
// up with the one new file. A writer whose note file was put aside so (or by a restore, anything) finds
// another file under the name at its next change or look for notes, and goes on there (logged): no note is
// left where nobody looks; its note about a change that may not be complete stays in the old file until
// the next one stands in the new.
class ChangeNotes {
 public:
  // The keys that may stand for the record in one index file, named by its file name alone: a note is
  // about the indexes of the table beside it, wherever that folder stands or was copied to.
  struct IndexKeys {
    std::string name;
    std::vector<std::string> keys;
  };
  struct Note {
    uint32_t recno = 0;
    std::vector<IndexKeys> indexes;
  };

  ChangeNotes() = default;
  ~ChangeNotes() { close(); }
  ChangeNotes(const ChangeNotes&) = delete;
  ChangeNotes& operator=(const ChangeNotes&) = delete;

  // Attaches the note file of the table at `table_path` (made when the first note is written).
  Status open(const std::string& table_path);
  void close();
  bool is_open() const { return attached_; }
  // Whether the note file is there and open (made by a writer of this table or found at a look).
  bool has_file() const { return file_.is_open(); }
  // Takes a slot for this open's notes (the first time asked; the file made when missing). With every slot
  // taken it waits for one (logged) up to the time set by set_note_slot_wait; kLocked when none came free.
  Status claim();

  // Stores the note of a change of record `recno`, replacing the one stored (if any) only at publish():
  // start, then each index file with its keys, then publish. Requires a claimed slot. publish() fails
  // (logged) when the note does not fit in a slot or cannot be written.
  void start(uint32_t recno);
  void add_index(const std::string& name);
  void add_key(const std::string& key);
  Status publish();
  // The change is complete (its note stays in place until the next or the close).
  Status clear();

  // Whether it is time to look for notes left behind again: at most once per the interval set by
  // set_note_check_interval, so that the locks of a busy writer do not each read the directory (a note
  // left behind only costs extra entries until it is replayed, never a missing one).
  bool due();
  // Whether another slot holds a note (for record `recno`; any with 0); `any` (when given) tells whether
  // another slot holds a note for any record. One read of the directory.
  bool others(uint32_t recno, bool* any = nullptr);
  // The next slot after `slot` (from the first with -1) that holds another writer's note (for `recno`; any
  // with 0), and the note's record `q`, as the directory reads now; false when there is none.
  bool next(uint32_t recno, int& slot, uint32_t& q);
  // Takes slot `slot` when its writer is gone and its note is still about record `q`: the slot locked and
  // the note read. The caller holds the lock of record `q`, so that nobody who holds it has to pass over
  // a note taken by someone else. A slot whose note is damaged is cleared on the way (logged).
  bool take(int slot, uint32_t q, Note& out);
  // After a taken note was replayed: clears it. Either way the slot is let go.
  void release(int slot, bool replayed);

  // The name a note gives the index file at `path` (its file name).
  static std::string index_name(const std::string& path);
  // Whether `name` (from a note) can name an index file beside the table: a plain file name ending in
  // ".NTX" (any case), no folder, nothing that leads out of the folder.
  static bool plain_index_name(const std::string& name);
  // A note of record `recno` names index `name`, which the table has not attached: left out of the replay
  // (told in the log once per name while attached).
  void skipped(uint32_t recno, const std::string& name);

 private:
  bool found();  // the file open (opened now should another process have made it meanwhile)
  // Opens the file under the name when it is a note file; anything else there is a corrupt status (told once).
  Status open_file();
  // A new note file in the place of what is under the name (a writer's, under the folder's lock).
  Status replace_foreign();
  // Leaves the note file open here for the one now under the name (see the class comment).
  void leave_replaced();
  // Clears this open's entry in the file left and closes it.
  void let_go_replaced();
  // Clears the directory entry of `slot` in `f` (none with -1) and closes it.
  static void clear_entry(File& f, int slot);
  // Reads the directory into `dir` (kNoteSlots entries); what a file cut short lacks reads as no note.
  bool read_dir(uint64_t* dir);
  // The record of the note in slot `slot`, whose directory entry is `e`.
  uint32_t note_record(int slot, uint64_t e);
  void put(const void* data, size_t n);
  void put16(size_t n);
  void bump(size_t at);  // counts one more at this place of the note being written

  File file_;
  std::string path_;
  File replaced_;               // the note file left, while its note may still be needed
  int replaced_own_ = -1;       // this open's slot there
  bool replaced_needed_ = false;  // its note is about a change that may not be complete
  bool attached_ = false;
  int own_ = -1;
  bool claimed_ = false;
  bool published_ = false;  // the own slot's entry names a note
  bool done_ = false;       // the change of the note in place is complete
  bool told_short_ = false;  // the log was told of a file shorter than its directory
  bool told_foreign_ = false;  // the log was told that the name holds no note file
  std::vector<std::string> told_skipped_;  // index names the log was told a note names in vain
  std::chrono::steady_clock::time_point looked_{};  // the last look for notes left behind
  int area_ = 0;            // the own slot's area published last (1 or 2; 0 none)
  std::string note_;        // the note being written
  size_t count_at_ = 0;     // where the key count of the index being written stands
  bool overflow_ = false;
  uint32_t recno_ = 0;
};

// How long a writer waits for a note slot when every slot is taken (2 seconds unless set).
void set_note_slot_wait(std::chrono::milliseconds wait);
// How often a process that has a table open looks for notes left behind by dead writers at its locks
// and idle rounds (kNoteCheckInterval unless set; 0: at every lock).
inline constexpr std::chrono::milliseconds kNoteCheckInterval{250};
void set_note_check_interval(std::chrono::milliseconds interval);

// Where repairs of an index made while writing are told (the program's error log): one line naming the
// index, the record and the table. Without a target they go untold.
void set_repair_log(std::function<void(const std::string& text)> log);
void repair_log(const std::string& text);

// Inside a write scope of `ntx`: leaves record `r` with exactly one entry under `key` (none with nullptr) and
// none under `others`. A missing `key` goes in first, in a scope of its own (end_write may write the changes
// of one scope in any order), so that one stopped half way leaves extra entries, never a missing one. The
// scope is open again on return.
Status settle_entries(NtxIndex& ntx, uint32_t r, const std::string* key, const std::vector<std::string>& others);

// The keys of one record in one index: before the change (from the record as last read or written) and
// after it. `old_in` / `new_in` false when the record has no entry there (FOR condition false; for an
// appended record there is no old entry).
struct KeyUpkeep {
  NtxIndex* ntx = nullptr;
  bool old_in = false;
  std::string old_key;
  bool new_in = false;
  std::string new_key;
};

class RecordWriter {
 public:
  RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Writes record `r` (the bytes `rec` at `offset` of `file`) and brings every index of `keys` up to date,
  // in the order above. `indexes_written` tells whether any index was changed (its cursor moved).
  // On failure the record is pending until a commit of the same record succeeds or forget() is called.
  Status commit(File& file, uint64_t offset, uint32_t r, const std::string& rec, bool appended,
                const std::vector<KeyUpkeep>& keys, bool& indexes_written);

  // Whether a failed commit of a record awaits its retry.
  bool pending() const { return pending_ != 0; }
  // Gives up a pending record (its changes were dropped; what an attempt left stays for check_index).
  void forget();
  // Notes every commit that changes an index there (nullptr: none).
  void set_notes(ChangeNotes* notes) { notes_ = notes; }

 private:
  // The new key of the pending record into one index (`look`: unless an earlier attempt put it in).
  Status add_new(const KeyUpkeep& k, bool look);
  // Every key of `k` and `left` but the new one out of the index; a missing old entry is repaired (logged).
  Status drop_old(const KeyUpkeep& k, const std::string& table, bool retry, const std::vector<std::string>& left);

  ChangeNotes* notes_ = nullptr;
  uint32_t pending_ = 0;  // record number of a failed commit; 0: none
  // Per index, the keys besides the old one that may stand for the pending record.
  std::unordered_map<const NtxIndex*, std::vector<std::string>> left_;
};

}  // namespace dbf
