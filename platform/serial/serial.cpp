/*
 * Implements serial ports on POSIX descriptors: a Port owns one descriptor opened non-blocking,
 * configure turns the line settings into termios, and write_some and read wait with poll instead
 * of blocking in the system call. The free functions keep a process-wide map from port number to a
 * shared Port under one mutex; each looks the Port up, calls its member and copies the error
 * number of a failure into a thread-local slot that last_error reads. Numbers come from the name
 * (COMn gives n) or count from 100 upward for device paths.
 */
#include "platform/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

namespace serial {
namespace {

// Only the listed rates have a termios constant; 0 marks any other rate, which make_termios
// refuses.
speed_t speed_of(int baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

// Per thread, so a failure on one thread never overwrites the number that another thread reads
// through last_error.
thread_local int t_last_error = 0;

struct Registry {
  std::mutex mutex;
  // A Port looked up by find stays alive, with its descriptor open, even if close(number) erases
  // it while a call still uses it.
  std::map<int, std::shared_ptr<Port>> ports;
  // Next candidate for device paths; open skips numbers already taken, e.g. by COM100.
  int next_other = 100;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The pointer is copied under the lock and the Port's own call runs after the lock is released, so
// a slow read on one port does not hold up the others.
std::shared_ptr<Port> find(int port) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(port);
  if (it == r.ports.end()) {
    t_last_error = EBADF;
    return nullptr;
  }
  return it->second;
}

}  // namespace

std::string device_path(std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  if (name.size() > 3 && (name.substr(0, 3) == "COM" || name.substr(0, 3) == "com")) {
    int n = 0;
    for (char c : name.substr(3)) {
      // Any non-digit rejects the name; stopping once n passes 1000 keeps the number far from int
      // overflow.
      if (c < '0' || c > '9' || n > 1000) return "";
      n = n * 10 + (c - '0');
    }
    // COM0 ends here with n = 0 and yields ""; COM12 gives /dev/ttyS11.
    if (n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return "";
}

bool Port::open(std::string_view name) {
  // Releases the descriptor of an earlier open before replacing it.
  close();
  std::string path = device_path(name);
  if (path.empty()) {
    error_ = ENOENT;
    return false;
  }
  // O_NONBLOCK keeps open from waiting on the line and makes write report EAGAIN instead of
  // blocking; O_NOCTTY keeps the device from becoming the controlling terminal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool make_termios(const LineSettings& s, termios& t) {
  speed_t speed = speed_of(s.baud);
  tcflag_t size = 0;
  switch (s.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: break;
  }
  // Every setting is checked before `t` is touched, so a refused setting leaves `t` as the device
  // gave it.
  if (speed == 0 || size == 0 || s.parity < 0 || s.parity > 3 || (s.stop_bits != 1 && s.stop_bits != 2)) {
    return false;
  }
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= size | CLOCAL | CREAD;
  switch (s.parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    // Code 2 is mark parity: odd with CMSPAR; code 0 leaves PARENB off.
    case 3: t.c_cflag |= PARENB; break;
    default: break;
  }
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME at 0 a read returns at once with what is there; the waiting is done by
  // poll.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return true;
}

bool Port::configure(const LineSettings& s) {
  if (fd_ < 0) {
    error_ = EBADF;
    return false;
  }
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    error_ = errno;
    return false;
  }
  if (!make_termios(s, t)) {
    error_ = EINVAL;
    return false;
  }
  if (tcsetattr(fd_, TCSANOW, &t) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

long Port::write_some(std::string_view bytes, int timeout_ms) {
  if (fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  if (bytes.empty()) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // Not ready or interrupted keeps trying; any other error returns -1, or the partial count if
    // bytes already went out.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = errno;
      return sent > 0 ? static_cast<long>(sent) : -1;
    }
    // The device took part of it and wants no more for now: the caller decides about the rest.
    if (sent > 0) break;
    // Reached only while nothing has been sent; a timeout_ms of 0 or less makes one write attempt
    // and returns 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r == 0) break;
    if (r < 0 && errno != EINTR) {
      error_ = errno;
      break;
    }
    // A hang-up or error on the device ends the wait with EIO recorded and the count, here 0,
    // returned.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      error_ = EIO;
      break;
    }
  }
  return static_cast<long>(sent);
}

long Port::read(char* buf, size_t max, int timeout_ms) {
  if (fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  if (max == 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r == 0) return 0;
  if (r < 0) {
    // An interrupted wait counts as a time-out, not as an error.
    if (errno == EINTR) return 0;
    error_ = errno;
    return -1;
  }
  ssize_t n = ::read(fd_, buf, max);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    error_ = errno;
    return -1;
  }
  // Readable but no bytes and POLLHUP: the other side has hung up, reported as EIO.
  if (n == 0 && (p.revents & POLLHUP)) {
    error_ = EIO;
    return -1;
  }
  return static_cast<long>(n);
}

void Port::discard_output() {
  if (fd_ >= 0) tcflush(fd_, TCOFLUSH);
}

void Port::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int open(std::string_view name) {
  auto p = std::make_shared<Port>();
  if (!p->open(name)) {
    t_last_error = p->error();
    return 0;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  int number = 0;
  // Only names that passed Port::open get here, so a name longer than three characters without a
  // leading '/' is COMn with digits, and stoi yields n, e.g. COM3 gives 3.
  if (name.size() > 3 && name[0] != '/') {
    number = std::stoi(std::string(name.substr(3)));
  } else {
    while (r.ports.count(r.next_other)) ++r.next_other;
    number = r.next_other++;
  }
  // Reopening a number replaces its entry; the earlier Port closes its descriptor once no call
  // still holds it.
  r.ports[number] = std::move(p);
  return number;
}

bool init(int port, const LineSettings& settings) {
  auto p = find(port);
  if (!p) return false;
  if (!p->configure(settings)) {
    t_last_error = p->error();
    return false;
  }
  return true;
}

long write_some(int port, std::string_view bytes, int timeout_ms) {
  auto p = find(port);
  if (!p) return -1;
  long n = p->write_some(bytes, timeout_ms);
  if (n < 0) t_last_error = p->error();
  return n;
}

long read(int port, char* buf, size_t max, int timeout_ms) {
  auto p = find(port);
  if (!p) return -1;
  long n = p->read(buf, max, timeout_ms);
  if (n < 0) t_last_error = p->error();
  return n;
}

void discard_output(int port) {
  if (auto p = find(port)) p->discard_output();
}

void close(int port) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Erasing a number that is not open does nothing and sets no error.
  r.ports.erase(port);
}

bool is_open(int port) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.ports.count(port) > 0;
}

int last_error() { return t_last_error; }

}  // namespace serial
