#include "platform/system/paths.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/xbase/codepage.h"

namespace sys {
namespace {

std::mutex g_mutex;
std::string g_program_path;
std::atomic<bool> g_upper{false};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x < 128 && y < 128) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (xbase::cp850_upper(x) != xbase::cp850_upper(y)) {
      return false;
    }
  }
  return true;
}

// Upper case for names: ASCII letters only, since names on disk are UTF-8 and must not change bytes
// that belong to a multi-byte character.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

std::string program_path() {
  std::lock_guard lock(g_mutex);
  if (g_program_path.empty()) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    g_program_path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("kasse");
  }
  return g_program_path;
}

void set_program_path(std::string path) {
  std::lock_guard lock(g_mutex);
  g_program_path = std::move(path);
}

std::string side_file(std::string_view ext) {
  std::string p = program_path();
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
  return p + std::string(ext);
}

std::string program_dir() {
  std::string p = program_path();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

void set_upper_case_names(bool on) { g_upper = on; }
bool upper_case_names() { return g_upper; }

std::string resolve(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  bool absolute = !path.empty() && path[0] == '/';
  // A path that exists as written needs no search: every folder on its way exists as written too, so
  // the search below would choose each component as given. One look instead of one per component.
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    out.append(parts[k]);
    if (k + 1 < parts.size()) out += '/';
  }
  struct stat whole;
  if (!parts.empty() && ::lstat(out.c_str(), &whole) == 0) return out;
  out = absolute ? "/" : "";
  bool missing = false;  // once a component is missing, everything below it is missing too
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string_view part = parts[k];
    std::string dir = out.empty() ? "." : out;
    std::string chosen;
    if (part == "." || part == "..") {
      chosen = std::string(part);
    } else if (!missing) {
      struct stat st;
      std::string exact = (out.empty() ? "" : out) + std::string(part);
      if (::lstat(exact.c_str(), &st) == 0) {
        chosen = std::string(part);
      } else if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
          if (equal_ignoring_case(e->d_name, part)) {
            chosen = e->d_name;
            break;
          }
        }
        ::closedir(d);
      }
      if (chosen.empty()) missing = true;
    }
    if (chosen.empty()) chosen = g_upper ? upper_ascii(part) : std::string(part);
    out += chosen;
    if (k + 1 < parts.size()) out += '/';
  }
  if (out.empty()) out = absolute ? "/" : ".";
  return out;
}

bool exists(std::string_view path) {
  struct stat st;
  return ::stat(resolve(path).c_str(), &st) == 0;
}

namespace {

int open_checked(const std::string& path, int flags, unsigned mode, bool* foreign, bool follow_link) {
  if (foreign) *foreign = false;
  const bool truncate = (flags & O_TRUNC) != 0;
  flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  struct stat st;
  if (fd < 0) {
    // A link (ELOOP), a FIFO without a reader (ENXIO), a folder (EISDIR): something stands there.
    const int e = errno;
    if (foreign) *foreign = (follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 && !S_ISREG(st.st_mode);
    errno = e;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (foreign) *foreign = true;
    errno = EINVAL;
    return -1;
  }
  // Reads and writes of a regular file never wait anyway; the flag is taken back all the same, so that
  // the descriptor behaves as any other.
  const int fl = ::fcntl(fd, F_GETFL);
  if ((fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) || (truncate && ::ftruncate(fd, 0) != 0)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int open_own_file(const std::string& path, int flags, unsigned mode, bool* foreign) {
  return open_checked(path, flags, mode, foreign, false);
}

bool write_file_atomic(const std::string& path, std::string_view data) {
  // A fresh name, created here and nowhere else (O_EXCL never follows a link): a name known in advance
  // could be taken by a link that leads the data elsewhere.
  static std::atomic<unsigned> serial{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp%ld-%x%lx", static_cast<long>(::getpid()), serial.fetch_add(1),
                  static_cast<unsigned long>(now.tv_nsec));
    tmp = path + suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Keep the permissions of the file being replaced (not those of a file a link there leads to).
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool read_file(const std::string& path, std::string& out, size_t max_bytes, bool follow_link) {
  int fd = open_checked(path, O_RDONLY, 0, nullptr, follow_link);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    if (out.size() > max_bytes) {
      ::close(fd);
      out.clear();
      return false;
    }
    const size_t room = max_bytes - std::min(max_bytes, out.size());
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room == SIZE_MAX ? sizeof buf : room + 1));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace sys
