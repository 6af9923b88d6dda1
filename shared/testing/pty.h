// A pseudo-terminal pair for tests: the test holds the master, the code under test opens the slave by its
// path. Optionally the test also holds the slave open, which keeps the line up while the code under test
// opens and closes it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class Pty {
 public:
  explicit Pty(bool hold_slave = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
    if (hold_slave && !path_.empty()) hold_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (hold_ >= 0) ::close(hold_);
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  const std::string& path() const { return path_; }

  // True when all of `bytes` went to the slave side.
  bool write(const std::string& bytes) {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Reads what arrives within `ms` milliseconds of silence.
  std::string drain(int ms = 200) {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int hold_ = -1;
  std::string path_;
};

}  // namespace testing_support
