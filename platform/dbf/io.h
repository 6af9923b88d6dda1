// The table store's one door to the operating system: a file opened for reading and writing, positioned
// reads and writes, whole-file open locks (flock) and byte-range locks as open-file-description locks
// (F_OFD_SETLK / F_OFD_SETLKW), which hold per open file, between processes and between two opens in one
// process, and are not lost when another descriptor of the same file is closed.
// Tests reach every write, flush to disk, file replacement and lock through set_write_hook (the store's one
// fault-injection seam) to make a chosen one fail, to cut off everything from the n-th on as a crash would,
// or to see what was flushed. A File is used by one thread at a time; the hook is process-wide (set it
// before starting work).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/dbf/status.h"

namespace dbf {

// What a hook is asked about: a write of `size` bytes at `offset`, a flush of the file's data to the disk
// (File::sync), the atomic replacement of `path` by another file (replace_file; offset and size 0), or a
// byte-range lock of `size` bytes at `offset` (File::lock).
enum class FileOp { kWrite, kSync, kReplace, kLock };

// Called before every write, sync, replacement and byte-range lock of the table store; returning false
// makes it fail (an I/O error; a lock refused) and nothing is done. Pass nullptr to remove the hook.
using WriteHook = std::function<bool(FileOp op, const std::string& path, uint64_t offset, size_t size)>;
void set_write_hook(WriteHook hook);

// Size and times of a file: together with a file's own change counter they tell whether another program
// wrote it (a counter can come round to the same value). The modification time can be set back by any
// program (a copy or a restore that keeps times), and a file put in another's place may get its inode
// number; the change time cannot: every write, rename, new file and time change sets it to the clock's
// time, so a file whose change time reads as it did is the same, unchanged file (when the stamp was read
// at least one file-time tick and step after it, see ntx.cpp).
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t dev = 0, ino = 0;  // which file it is
  bool operator==(const FileStamp&) const = default;
};

// The step in which file times advance on the file system that holds the file of `stamp`, as its times
// show it: whole seconds (ext3, ext4 with small inodes, many network mounts) or two seconds (FAT), else 0;
// never below the step set by set_file_time_step. A change within the same step keeps the times.
int64_t file_time_step_ns(const FileStamp& stamp);
// Makes every file behave as on a file system whose times advance in steps of `step_ns` (0: as they
// read): the times a stamp reads are cut down to it. For tests of what coarse file times do.
void set_file_time_step(int64_t step_ns);

// Replaces `to` by `from` in one step (rename), then flushes the folder so the replacement survives a power
// cut. Readers that open `to` see either the old file or the new one, never a missing or partial file.
Status replace_file(const std::string& from, const std::string& to);

// Removes the name `path` (a link itself, never what it leads to); a name that is not there is no error.
Status remove_file(const std::string& path);

// Runs `fn` while this open holds the folder of `path` locked (a whole-file lock of the folder, waited for):
// among those who take it, one at a time looks at and replaces a file there. An I/O error naming the folder,
// `fn` not run, when the folder cannot be locked.
Status with_folder_locked(const std::string& path, const std::function<Status()>& fn);

class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens an existing file for reading and writing; with `create`, creates it and fails when it exists.
  Status open(const std::string& path, bool create = false);
  // As open, for a file the table store makes for itself and no other program reads: never through a link,
  // only a regular file that has no other name (any number of names with `other_names_too`), and without
  // waiting (a FIFO under its name does not hold the open up). Anything else under the name is a corrupt
  // status naming it, and is left untouched.
  Status open_own(const std::string& path, bool create = false, bool other_names_too = false);
  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Reads exactly `n` bytes at `offset`; a short read is a "truncated" corrupt status naming the file.
  Status read(uint64_t offset, void* buf, size_t n) const;
  // Reads up to `n` bytes; `got` receives the number read (fewer at the end of the file).
  Status read_some(uint64_t offset, void* buf, size_t n, size_t& got) const;
  // One read of up to `n` bytes; `got` may be fewer also before the end of the file. For a first look at
  // a part of a file whose length the caller learns from it (and then reads the rest).
  Status read_once(uint64_t offset, void* buf, size_t n, size_t& got) const;
  Status write(uint64_t offset, const void* buf, size_t n);
  Status size(uint64_t& out) const;
  Status stamp(FileStamp& out) const;
  // How many names the open file has (hard links; a copy made with links gives it another).
  Status names(uint64_t& out) const;
  // Whether the name it was opened by still names this file (false when another file was put in its
  // place, or the name is gone).
  bool under_its_name() const;
  Status truncate(uint64_t length);
  // Flushes the file's data (and its size) to the disk (fdatasync).
  Status sync();

  // Whole-file open locks, never waiting: false when another open holds a conflicting one.
  bool flock_shared();
  bool flock_exclusive();

  // Byte-range lock of `length` bytes at `offset`. Without `wait` false when another open holds a conflicting
  // lock; with `wait` blocks until granted (false only on a system error).
  bool lock(uint64_t offset, uint64_t length, bool exclusive, bool wait);
  // Releases this open's locks in the range (`length` 0: to the end of every possible offset).
  void unlock(uint64_t offset, uint64_t length);

 private:
  Status open_flags(const std::string& path, int flags);

  int fd_ = -1;
  std::string path_;
};

}  // namespace dbf
