#include "platform/system/paths.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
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

bool write_file_atomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Keep the permissions of the file being replaced.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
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

bool read_file(const std::string& path, std::string& out, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
