#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/paths.h"
#include "register/state/setup.h"
#include "shared/logs.h"

namespace reg {
namespace {

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

std::string upper_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(sys::resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Mode 2 under the product folder `marker` ("/QDN/" or "/XJM/"): true when the path holds it. The
// product folder is the path up to the last marker's folder.
bool back_office_folder(const std::string& program_path, const std::string& marker, std::string& cdir) {
  std::string upper = upper_ascii(program_path);
  size_t at = upper.rfind(marker);
  if (at == std::string::npos) return false;
  cdir = program_path.substr(0, at + 1) + marker.substr(1, 3);
  return true;
}

}  // namespace

void set_program_paths(PathState& p, const std::string& program_path) {
  std::string lower = lower_ascii(program_path);
  size_t slash = lower.rfind('/');
  std::string folder = slash == std::string::npos ? "./" : lower.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  p.CDIR = folder;
  p.CAPP = folder + name;
}

bool take_run_lock(PathState& p) {
  // The lock file keeps the program's own name: it is created before names are upper-cased.
  std::string file = sys::resolve(sys::side_file(".RUN"));
  // Only the program's own regular file is taken: a link there would have the emptying below reach the
  // file it leads to, and a FIFO would hold the start. Such a file is named and left as it is.
  bool foreign = false;
  int fd = sys::open_own_file(file, O_RDWR | O_CREAT, 0644, &foreign);
  if (foreign) shared::ERRBUCH(file + " ERROR");
  if (fd < 0) return false;
  // Only an open handle blocks a second run; a file left by a crashed run does not.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  if (::ftruncate(fd, 0) != 0) {
    // The contents stay empty anyway; a failed truncation does not stop the run.
  }
  p.NRUN = fd;
  return true;
}

void release_run_lock(PathState& p) {
  if (p.NRUN < 0) return;
  std::string file = sys::resolve(sys::side_file(".RUN"));
  // Delete while still holding the lock, so that a start racing with this end finds either the held
  // file or no file.
  ::unlink(file.c_str());
  ::close(p.NRUN);
  p.NRUN = -1;
}

int decide_data_mode(PathState& p, const std::string& program_path) {
  p.CPATH_DA = p.CPATH_IN = p.CDIR + "DAT";
  p.NPATH = 0;
  if (sys::exists(p.CDIR + "DAT/KT1000.DBF") || is_dir(p.CDIR + "DAT")) {
    p.NPATH = 1;
    return 1;
  }
  for (const char* marker : {"/QDN/", "/XJM/"}) {
    std::string cdir;
    if (!back_office_folder(program_path, marker, cdir)) continue;
    // A path that holds the first marker decides here: without KS1000.DBF the mode stays undecided.
    p.CDIR = cdir;
    p.CPATH_IN = cdir + "/INDEX";
    p.CPATH_DA = cdir + "/DATEN";
    if (sys::exists(cdir + "/DATEN/KS1000.DBF")) p.NPATH = 2;
    return p.NPATH;
  }
  return 0;
}

}  // namespace reg
