// The write path of a table: commits one record (its bytes in the .DBF and its keys in every index) in a
// fixed write order, and remembers what a failed attempt may have left, so that committing again neither
// loses nor duplicates anything. Table owns one and hands it each record it commits; Table computes the
// keys. Used by one thread.
//
// Write order for record r (each index changed under its own write lock, see ntx.h):
//  - an existing record: the record bytes first; then index after index the old key out and the new key
//    in, both in one lock scope;
//  - an appended record (reserved by Table::append as a blank record marked deleted): index after index the
//    new key in, then the record bytes, which make it live.
// Indexes whose key did not change are not touched.
//
// What a process crash (kill -9) at any point can leave, every earlier write having reached the files:
//  - an append: an invisible (deleted) record, with an entry in some of the indexes;
//  - a change of an existing record r: r's old entry in the indexes not yet updated (stale), r without an
//    entry in the index being updated. Nothing but r's entries: every other record keeps exactly its one
//    entry (each index write changes one key only, see ntx.h). check_index reports r; create_index
//    rebuilds the index.
// A failed write leaves the same on disk; its status reaches the caller and the record stays pending.
// Committing the pending record again (with the same or further changed data) removes, index by index,
// every key an earlier attempt may have left for r except the current one, inserts the current key only
// where it is not there yet, and writes the record in the order above.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dbf/io.h"
#include "platform/dbf/ntx.h"
#include "platform/dbf/status.h"

namespace dbf {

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

 private:
  Status update(const KeyUpkeep& k, uint32_t r, bool retry, std::vector<std::string>& left);

  uint32_t pending_ = 0;  // record number of a failed commit; 0: none
  // Per index, the keys besides the old one that may stand for the pending record.
  std::unordered_map<const NtxIndex*, std::vector<std::string>> left_;
};

}  // namespace dbf
