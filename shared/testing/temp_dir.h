// A temporary folder for one test, removed with everything in it when the test ends, and whole-file
// reads and writes for tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kasse-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read), read straight into a string of the file's
// size. Tests read whole folders many times over (every file of an installation before and after), and a
// stream copy costs several times the file under the sanitizers.
inline std::string slurp(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  size_t have = 0;
  out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  char more[65536];  // what comes past the size the file had when it was opened
  for (;;) {
    const bool full = have == out.size();
    const ssize_t n = full ? ::read(fd, more, sizeof more) : ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (full) out.append(more, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

// Writes `data` as the whole content of a file.
inline void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Every regular file below `root` (sub-folders included, links not followed), by its path relative to
// `root`, with its content; files whose name is in `skip` (the logs a test expects to grow) are left out.
// Compared before and after an operation with changed_files, it shows every file of an installation the
// operation touched.
inline std::map<std::string, std::string> files_below(const std::string& root, const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || skip.count(it->path().filename().string())) continue;
    out[std::filesystem::relative(it->path(), root).string()] = slurp(it->path().string());
  }
  return out;
}

// The names of the files that differ between two snapshots of a folder (name -> content): changed,
// added or gone.
inline std::vector<std::string> changed_files(const std::map<std::string, std::string>& a,
                                              const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) out.push_back(name);
  }
  for (const auto& [name, bytes] : b) {
    if (!a.count(name)) out.push_back(name);
  }
  return out;
}

}  // namespace testing_support
