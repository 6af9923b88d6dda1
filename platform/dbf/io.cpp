/*
 * Wraps one POSIX descriptor for positioned reads and writes, fstat-based stamps, byte-range OFD
 * locks and whole-file flock, and adds a rename that also syncs the folder, a removal, and a lock
 * held on a whole folder. Each write, sync, replace and range lock first asks one process-wide
 * hook; when the hook says no, the caller gets an io_error, or false for a lock, and no system
 * call is made. A process-wide time step rounds down the times File::stamp reports and sets the
 * smallest value file_time_step_ns returns. File owns its descriptor: a move leaves the source at
 * -1, and close or the destructor lets go of it together with every lock taken through it.
 */
#include "platform/dbf/io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/system/paths.h"

namespace dbf {
namespace {

// Guards g_hook, so a set_write_hook on one thread never races a hook_allows on another over the
// same std::function.
std::mutex g_hook_mutex;
WriteHook g_hook;
// Zero keeps stamps at full nanosecond precision.
std::atomic<int64_t> g_time_step_ns{0};
constexpr int64_t kSecondNs = 1'000'000'000;

std::string errno_text() { return std::strerror(errno); }

// With no hook set, every operation goes ahead. The hook is called while the mutex is held.
bool hook_allows(FileOp op, const std::string& path, uint64_t offset, size_t size) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return !g_hook || g_hook(op, path, offset, size);
}

}  // namespace

// Guesses the filesystem's time granularity from one stamp. Example: mtime 4e9 ns and ctime 6e9 ns
// are both even seconds, so 2 s; mtime 3e9 ns gives 1 s; mtime 3.5e9 ns gives 0.
int64_t file_time_step_ns(const FileStamp& stamp) {
  int64_t step = 0;
  // Fine times end in whole seconds about once in a billion reads, both of them next to never.
  if (stamp.mtime_ns % kSecondNs == 0 && stamp.ctime_ns % kSecondNs == 0) {
    step = stamp.mtime_ns % (2 * kSecondNs) == 0 && stamp.ctime_ns % (2 * kSecondNs) == 0 ? 2 * kSecondNs : kSecondNs;
  }
  // Whatever the guess, the step set by set_file_time_step is the floor.
  return std::max(step, g_time_step_ns.load());
}

// Passing zero brings back fine stamps and drops the floor in file_time_step_ns.
void set_file_time_step(int64_t step_ns) { g_time_step_ns = step_ns; }

void set_write_hook(WriteHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = std::move(hook);
}

File::~File() { close(); }

// The source is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this guard, a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Status File::open(const std::string& path, bool create) {
  // With create, O_EXCL makes an existing file an "exists already" error instead of opening it.
  return open_flags(path, O_RDWR | O_CLOEXEC | (create ? (O_CREAT | O_EXCL) : 0));
}

Status File::open_own(const std::string& path, bool create, bool other_names_too) {
  // The program's own-file open: no link followed (O_EXCL never follows one either, so a new file is made
  // under the name itself or not at all), never waiting, a regular file only.
  close();
  path_ = path;
  bool foreign = false;
  fd_ = sys::open_own_file(path, O_RDWR | (create ? (O_CREAT | O_EXCL) : 0), 0666, &foreign);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT) return Status::not_found(path + ": file not found");
    if (err == EEXIST) return Status::invalid(path + ": file exists already");
    if (err == ELOOP) return Status::corrupt(path + ": a link");
    // The foreign flag comes back from sys::open_own_file and turns the failure into a corrupt
    // status instead of an I/O error.
    if (foreign) return Status::corrupt(path + ": not a plain file");
    return Status::io_error(path + ": cannot open: " + std::strerror(err));
  }
  Status s;
  struct stat st;
  if (::fstat(fd_, &st) != 0) s = Status::io_error(path + ": cannot stat: " + errno_text());
  else if (st.st_nlink != 1 && !other_names_too) s = Status::corrupt(path + ": a file of " + std::to_string(st.st_nlink) + " names");
  // On failure fd_ goes back to -1, so the File is closed whenever the status is not ok.
  if (!s.ok()) close();
  return s;
}

Status File::open_flags(const std::string& path, int flags) {
  close();
  path_ = path;
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0) {
    const int err = errno;
    if (err == ENOENT) return Status::not_found(path + ": file not found");
    if (err == EEXIST) return Status::invalid(path + ": file exists already");
    return Status::io_error(path + ": cannot open: " + std::strerror(err));
  }
  return Status::ok_status();
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases its flock and OFD locks
  fd_ = -1;
}

// Keeps reading until n bytes are in or the end of the file is hit; a short count at the end is
// not an error, and got tells how far it got.
Status File::read_some(uint64_t offset, void* buf, size_t n, size_t& got) const {
  got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::pread(fd_, p + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::io_error(path_ + ": read error: " + errno_text());
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return Status::ok_status();
}

// A single pread, repeated only on EINTR; got may be less than n even before the end of the file.
Status File::read_once(uint64_t offset, void* buf, size_t n, size_t& got) const {
  got = 0;
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::io_error(path_ + ": read error: " + errno_text());
    }
    got = static_cast<size_t>(r);
    return Status::ok_status();
  }
}

Status File::read(uint64_t offset, void* buf, size_t n) const {
  size_t got = 0;
  Status s = read_some(offset, buf, n, got);
  if (!s.ok()) return s;
  // Bytes short of offset+n mean the file ends too early, so this is reported as corruption with
  // the size needed and the offset.
  if (got < n) {
    return Status::corrupt(path_ + ": file is truncated (needed " + std::to_string(n) + " bytes at offset " +
                           std::to_string(offset) + ")");
  }
  return s;
}

Status File::write(uint64_t offset, const void* buf, size_t n) {
  // A refused write touches no byte, the same as a process dying just before it.
  if (!hook_allows(FileOp::kWrite, path_, offset, n)) return Status::io_error(path_ + ": write failed (injected)");
  const auto* p = static_cast<const char*>(buf);
  size_t done = 0;
  // pwrite may write only part of the buffer, so the loop carries on from where it stopped.
  while (done < n) {
    ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::io_error(path_ + ": write error: " + errno_text());
    }
    done += static_cast<size_t>(r);
  }
  return Status::ok_status();
}

Status File::size(uint64_t& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Status::io_error(path_ + ": cannot stat: " + errno_text());
  out = static_cast<uint64_t>(st.st_size);
  return Status::ok_status();
}

Status File::stamp(FileStamp& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Status::io_error(path_ + ": cannot stat: " + errno_text());
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Both times are rounded down to the step: with a 2e9 step, 5.3e9 becomes 4e9.
  if (const int64_t step = g_time_step_ns.load(); step > 0) {
    out.mtime_ns -= out.mtime_ns % step;
    out.ctime_ns -= out.ctime_ns % step;
  }
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  return Status::ok_status();
}

Status File::names(uint64_t& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Status::io_error(path_ + ": cannot stat: " + errno_text());
  out = static_cast<uint64_t>(st.st_nlink);
  return Status::ok_status();
}

bool File::under_its_name() const {
  struct stat open_st, name_st;
  // lstat looks at the name itself, so a link now standing at the name counts as a different file;
  // a closed File or a failed stat gives false.
  if (fd_ < 0 || ::fstat(fd_, &open_st) != 0 || ::lstat(path_.c_str(), &name_st) != 0) return false;
  return open_st.st_dev == name_st.st_dev && open_st.st_ino == name_st.st_ino;
}

Status File::truncate(uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return Status::io_error(path_ + ": cannot truncate: " + errno_text());
  }
  return Status::ok_status();
}

Status File::sync() {
  if (!hook_allows(FileOp::kSync, path_, 0, 0)) return Status::io_error(path_ + ": sync failed (injected)");
  // fdatasync flushes the data and the size, not necessarily every piece of metadata.
  if (::fdatasync(fd_) != 0) return Status::io_error(path_ + ": cannot sync: " + errno_text());
  return Status::ok_status();
}

Status replace_file(const std::string& from, const std::string& to) {
  if (!hook_allows(FileOp::kReplace, to, 0, 0)) return Status::io_error(to + ": cannot replace (injected)");
  // rename swaps the name in one step; the folder fsync after it makes the new name last.
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::io_error(to + ": cannot replace: " + errno_text());
  size_t slash = to.find_last_of('/');
  // "a/b.dbf" gives "a", "/b.dbf" gives "/", and "b.dbf" gives ".".
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::io_error(folder + ": cannot open the folder: " + errno_text());
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0) return Status::io_error(folder + ": cannot sync the folder: " + std::strerror(err));
  return Status::ok_status();
}

Status remove_file(const std::string& path) {
  // A file that is already missing counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Status::io_error(path + ": cannot remove: " + errno_text());
  return Status::ok_status();
}

Status with_folder_locked(const std::string& path, const std::function<Status()>& fn) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::io_error(folder + ": cannot open the folder: " + errno_text());
  int r;
  // Blocks until the exclusive flock on the folder is granted, retrying on EINTR; the lock stays
  // held while fn runs.
  while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    Status s = Status::io_error(folder + ": cannot lock the folder: " + errno_text());
    ::close(fd);
    return s;
  }
  Status s = fn();
  ::close(fd);  // lets the lock go
  return s;
}

// Neither call waits: false means the flock was not granted, for example because another open
// description holds a conflicting lock.
bool File::flock_shared() { return ::flock(fd_, LOCK_SH | LOCK_NB) == 0; }
bool File::flock_exclusive() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

// OFD locks belong to the open description, so two Files in the same process can conflict. A hook
// refusal returns false, as a lock held elsewhere would.
bool File::lock(uint64_t offset, uint64_t length, bool exclusive, bool wait) {
  if (!hook_allows(FileOp::kLock, path_, offset, static_cast<size_t>(length))) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  // By the fcntl rule, a length of 0 locks from offset to the end of the file and beyond.
  fl.l_len = static_cast<off_t>(length);
  for (;;) {
    if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR && wait) continue;
    return false;
  }
}

// Errors from the unlock are ignored; the call returns nothing.
void File::unlock(uint64_t offset, uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  ::fcntl(fd_, F_OFD_SETLK, &fl);
}

}  // namespace dbf
