#include "shared/errorsys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>

#include "shared/logs.h"

namespace shared {
namespace {

// Frames of the active operations on this thread, outermost first. The first kFixedFrames live in a plain
// array that the fatal-signal handler can read at any moment; deeper ones go to a vector.
constexpr size_t kFixedFrames = 256;
thread_local TraceFrame t_fixed[kFixedFrames];
thread_local size_t t_depth = 0;
thread_local std::vector<TraceFrame> t_deeper;

std::atomic<bool> g_network_error{false};
std::mutex g_hook_mutex;
// Every hook ever set stays alive, so that the signal path may call the current one without a lock.
std::deque<std::function<void()>> g_hooks;
std::atomic<std::function<void()>*> g_exit_hook{nullptr};

[[noreturn]] void end_program() {
  std::function<void()>* hook = g_exit_hook.load();
  if (hook && *hook) (*hook)();
  std::_Exit(1);
}

void report_and_end(const std::string& report) {
  DEBBUCH(report);
  end_program();
}

void on_terminate() {
  std::exception_ptr ep = std::current_exception();
  try {
    if (ep) std::rethrow_exception(ep);
    report_and_end(error_report(RuntimeError(0, 0, "terminate")));
  } catch (const RuntimeError& e) {
    report_and_end(error_report(e));
  } catch (const std::exception& e) {
    RuntimeError err(0, 0, e.what());
    report_and_end(error_report(err));
  } catch (...) {
    report_and_end(error_report(RuntimeError(0, 0, "")));
  }
}

// What the fatal-signal handler needs, made ready by ERRORSYS: the handler itself only writes with write(2)
// from fixed buffers, so that it works whatever state the faulting thread left the heap, stdio or locks in.
struct SignalReport {
  char path[4096] = {};       // the ".deb" log
  int spare_fd = -1;          // an open descriptor, closed in the handler so that the open finds a free one
  long utc_offset = 0;        // seconds east of UTC when ERRORSYS ran, for the entry's time stamp
  std::atomic<long> owner{0};  // thread id of the thread that is reporting
};
SignalReport g_signal;
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

// A fixed buffer written out with write(2) when full.
class SignalWriter {
 public:
  explicit SignalWriter(int fd) : fd_(fd) {}
  ~SignalWriter() { flush(); }
  void text(const char* s) {
    while (s && *s) put(*s++);
  }
  void number(long v, int width = 0) {
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 20);
    if (negative) put('-');
    for (int i = n; i < width; ++i) put('0');
    while (n) put(digits[--n]);
  }
  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void flush() {
    size_t done = 0;
    while (done < len_) {
      ssize_t n = ::write(fd_, buf_ + done, len_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    len_ = 0;
  }

 private:
  int fd_;
  char buf_[512];
  size_t len_ = 0;
};

// "dd.mm.yy hh:mm:ss " of the local time, by arithmetic only.
void write_time_stamp(SignalWriter& w) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long t = static_cast<long>(ts.tv_sec) + g_signal.utc_offset;
  long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01.
  long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  w.number(d, 2);
  w.put('.');
  w.number(m, 2);
  w.put('.');
  w.number(y % 100, 2);
  w.put(' ');
  w.number(secs / 3600, 2);
  w.put(':');
  w.number(secs / 60 % 60, 2);
  w.put(':');
  w.number(secs % 60, 2);
  w.put(' ');
}

[[noreturn]] void exit_now(int) { ::_exit(1); }

void on_fatal_signal(int sig) {
  long self = static_cast<long>(::syscall(SYS_gettid));
  long none = 0;
  if (!g_signal.owner.compare_exchange_strong(none, self)) {
    // A fault inside the report or the exit hook ends at once; another thread's fault waits for the end
    // that the reporting thread brings.
    if (g_signal.owner.load() == self) ::_exit(1);
    for (;;) ::pause();
  }
  const char* what = sig == SIGSEGV ? "SIGSEGV" : sig == SIGFPE ? "SIGFPE" : sig == SIGBUS ? "SIGBUS"
                     : sig == SIGILL ? "SIGILL" : "SIGNAL";
  if (g_signal.spare_fd >= 0) ::close(g_signal.spare_fd);
  // As every log: never through a link, never waiting on a FIFO, only into a regular file.
  int fd = g_signal.path[0] ? ::open(g_signal.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644) : -1;
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    // The same report as error_report() gives, in one entry of the ".deb" log.
    SignalWriter w(fd);
    write_time_stamp(w);
    w.text("Runtime error\r\n\r\nGencode: 0\r\nDesc: ");
    w.text(what);
    w.text("\r\nSub-system: ");
    w.number(sig);
    w.text("\r\n\r\nCall trace:\r\n\r\n");
    size_t depth = t_depth;
    if (depth > kFixedFrames) {
      w.text("(");
      w.number(static_cast<long>(depth - kFixedFrames));
      w.text(" inner operations not shown)\r\n");
      depth = kFixedFrames;
    }
    while (depth > 0) {
      const TraceFrame& f = t_fixed[--depth];
      w.text(f.name);
      w.put('(');
      w.number(f.line);
      w.text(")\r\n");
    }
    w.flush();
    ::close(fd);
  }
  // The exit hook (giving the terminal back) is not made for a signal: it runs as a best effort after the
  // report is written, and a watchdog ends the program should it hang on a lock the fault left held.
  struct sigaction sa {};
  sa.sa_handler = exit_now;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(2);
  std::function<void()>* hook = g_exit_hook.load();
  if (hook && *hook) (*hook)();
  ::_exit(1);
}

}  // namespace

std::vector<TraceFrame> current_trace() {
  std::vector<TraceFrame> out(t_deeper.rbegin(), t_deeper.rend());
  for (size_t i = std::min(t_depth, kFixedFrames); i > 0; --i) out.push_back(t_fixed[i - 1]);
  return out;
}

OpScope::OpScope(const char* name, int line) {
  if (t_depth < kFixedFrames) {
    t_fixed[t_depth] = {name, line};
  } else {
    t_deeper.push_back({name, line});
  }
  // The frame is complete before the signal handler can count it.
  std::atomic_signal_fence(std::memory_order_release);
  ++t_depth;
}
OpScope::~OpScope() {
  --t_depth;
  std::atomic_signal_fence(std::memory_order_release);
  if (t_depth >= kFixedFrames) t_deeper.pop_back();
}
void OpScope::at(int line) {
  if (t_depth == 0) return;
  if (t_depth > kFixedFrames) {
    t_deeper.back().line = line;
  } else {
    t_fixed[t_depth - 1].line = line;
  }
}

RuntimeError::RuntimeError(int gencode_, int subcode_, std::string description_, std::string filename_,
                           std::string operation_, bool can_default_)
    : std::runtime_error(description_.empty() ? "ERROR" : description_),
      gencode(gencode_),
      subcode(subcode_),
      description(std::move(description_)),
      filename(std::move(filename_)),
      operation(std::move(operation_)),
      can_default(can_default_),
      trace(current_trace()) {}

std::string error_report(const RuntimeError& e) {
  std::string r = "Runtime error\r\n\r\n";
  r += "Gencode: " + std::to_string(e.gencode) + "\r\n";
  r += "Desc: " + (e.description.empty() ? std::string("ERROR") : e.description);
  if (!e.filename.empty()) {
    r += ": " + e.filename;
  } else if (!e.operation.empty()) {
    r += ": " + e.operation;
  }
  r += "\r\n";
  r += "Sub-system: " + std::to_string(e.subcode) + "\r\n\r\n";
  r += "Call trace:\r\n\r\n";
  for (const auto& f : e.trace) r += std::string(f.name) + "(" + std::to_string(f.line) + ")\r\n";
  return r;
}

bool network_error() { return g_network_error; }
void set_network_error(bool on) { g_network_error = on; }

xbase::Value MYERROR(const RuntimeError& e) {
  if (e.gencode == kGenZeroDiv) return xbase::Value(0);
  if ((e.gencode == kGenOpen || e.gencode == kGenAppendLock) && e.can_default) {
    set_network_error(true);
    return xbase::Value(false);
  }
  report_and_end(error_report(e));
  return {};
}

void ERRORSYS() {
  std::set_terminate(on_terminate);
  // Everything the signal handler needs is made ready here.
  std::string deb = log_file(".deb");
  if (deb.size() < sizeof g_signal.path) {
    std::memcpy(g_signal.path, deb.c_str(), deb.size() + 1);
  }
  if (g_signal.spare_fd < 0) g_signal.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  time_t now = std::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local)) g_signal.utc_offset = local.tm_gmtoff;
  // A stack overflow leaves no stack for the handler: it runs on its own.
  stack_t alt {};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = kAltStackSize;
  ::sigaltstack(&alt, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER: a fault inside the handler reaches it again and ends the program, instead of being blocked.
  sa.sa_flags = SA_ONSTACK | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

void set_fatal_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hooks.push_back(std::move(hook));
  g_exit_hook.store(&g_hooks.back());
}

}  // namespace shared
