// A dBase III memo file (.DBT): 512-byte blocks, block 0 the header with the next free block number, each
// memo a run of blocks ended by 0x1A 0x1A. A changed memo always goes to new blocks at the end (the old
// blocks are abandoned), so a crash never leaves a half-written live memo. Writes happen under the memo
// file's lock (byte 0, exclusive, waiting). Owned by one Table; used by one thread at a time.
#pragma once
#include <cstdint>
#include <string>

#include "platform/dbf/io.h"
#include "platform/dbf/status.h"

namespace dbf {

inline constexpr uint32_t kMemoBlock = 512;

class MemoFile {
 public:
  MemoFile() = default;
  MemoFile(const MemoFile&) = delete;
  MemoFile& operator=(const MemoFile&) = delete;

  // Writes a new, empty memo file (header only, next free block 1); fails when the file exists.
  static Status create(const std::string& path);
  // Opens shared (flock shared) or exclusive (flock exclusive); kLocked when another program's open conflicts,
  // corrupt (naming the file) when the header's next free block is 0 or lies beyond the end of the file.
  Status open(const std::string& path, bool exclusive);
  void close() { file_.close(); }
  bool is_open() const { return file_.is_open(); }
  // Flushes what was written to the disk.
  Status sync() { return file_.sync(); }

  // The memo starting at `block` (text up to the first 0x1A or the end of the file). Block 0 or a block
  // beyond the file is a corrupt status naming the file.
  Status read(uint32_t block, std::string& out) const;
  // Appends `text` (0x1A bytes in it are dropped) as a new memo; `block` receives its first block number.
  // A header whose next free block leaves no room below 2^32 blocks is corrupt, a refused memo-file lock
  // kLocked; nothing is written then.
  Status write(std::string_view text, uint32_t& block);

 private:
  // The header's next free block; corrupt when it is 0 or lies beyond the end of the file.
  Status read_next(uint32_t& next) const;

  File file_;
  bool exclusive_ = false;
};

}  // namespace dbf
