/*
 * Collects register helpers for the screen, devices and network: a key wait that hides the cursor,
 * a framed window with a shadow, colors by number, the manual opened through the desktop's opener,
 * serial writes copied into the debug log, an inclusive range test on values, and a TCP
 * reachability check. The debug level is a process-wide atomic that debug_copy reads on every
 * write. ISHOST splits "host:port" and passes the parts on to ISPING.
 */
#include "shared/screen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/dialogs.h"
#include "platform/serial/serial.h"
#include "platform/system/paths.h"
#include "platform/xbase/number.h"
#include "shared/logs.h"
#include "shared/ui.h"

namespace shared {
namespace {

// Level 0 copies nothing; level 1 copies writes that do not start with ESC; level 2 and above
// copies every write.
std::atomic<int64_t> g_debug_level{0};

constexpr int kWriteTimeoutMs = 1000;
constexpr double kWritePause = 0.1;
constexpr int kConnectTimeoutMs = 5000;

// The full path of an executable found on PATH; "" when there is none.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string p = path;
  size_t start = 0;
  // The <= lets an empty last part after a trailing colon be visited; empty parts are skipped
  // rather than read as the current folder.
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// Starts `program file` detached from the register: a grandchild in its own session with its output
// discarded, so that the register neither waits for it nor inherits a zombie.
void start_detached(const std::string& program, const std::string& file) {
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // The child starts a new session, forks the grandchild and ends at once; the register reaps
    // only the child, and init adopts the grandchild.
    setsid();
    if (fork() == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      execl(program.c_str(), program.c_str(), file.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails.
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  // Retried on EINTR so the child is always reaped.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// -1, 0, 1 for a < b, a == b, a > b; false when the kinds cannot be compared.
bool compare(const xbase::Value& a, const xbase::Value& b, int& out) {
  using K = xbase::Value::Kind;
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.is_numeric() && b.is_numeric()) {
    // Two integers are compared exactly, without a detour through double, where large values could
    // become equal.
    if (a.is_integer() && b.is_integer()) out = sign(a.as_integer(), b.as_integer());
    else out = sign(a.as_number(), b.as_number());
    return true;
  }
  // Different kinds other than two numbers cannot be compared, so BETWEEN answers false.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Date: out = sign(a.as_date().jd, b.as_date().jd); return true;
    case K::Timestamp: out = sign(a.as_timestamp(), b.as_timestamp()); return true;
    case K::Text: out = a.as_text().compare(b.as_text()); out = out < 0 ? -1 : (out > 0 ? 1 : 0); return true;
    case K::Logical: out = sign(a.as_logical(), b.as_logical()); return true;
    default: return false;
  }
}

}  // namespace

void set_debug_level(int64_t level) { g_debug_level = level; }
int64_t debug_level() { return g_debug_level; }

int WARTE(double seconds) {
  console::Screen& s = console::con().screen();
  s.set_cursor_shape(console::CursorShape::None);
  int key = console::map_mouse(console::con().wait_key(seconds));
  s.set_cursor_shape(console::CursorShape::Normal);
  return key;
}

void FENSTER(int top, int left, int bottom, int right) {
  console::Screen& s = console::con().screen();
  const uint8_t remembered = s.color();
  const uint8_t box = console::parse_color("B/W");
  s.set_color(box);
  // The shadow is colored before the box is drawn over it: FENSTER(5, 10, 8, 20) boxes rows 4–9
  // and columns 9–21 and recolors rows 5–10 and columns 11–22, so row 10 and column 22 stay W/N.
  s.recolor(top, left + 1, bottom + 2, right + 2, console::parse_color("W/N"));
  s.fill(top - 1, left - 1, bottom + 1, right + 1, ' ', box);
  s.set_cursor(top - 1, left - 1);
  s.frame(top - 1, left - 1, bottom + 1, right + 1, console::kFrameSingle, box);
  s.set_color(remembered);
}

std::string MYCOLOR(int number) {
  // Any other number, 0 included, gives FARBE1.
  if (number == 2) return FARBE2;
  if (number == 3) return FARBE3;
  return FARBE1;
}

void HILFE() {
  std::string manual = sys::resolve(sys::side_file(".pdf"));
  struct stat st {};
  // A manual that is missing or is not a regular file brings up an alert instead.
  if (::stat(manual.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ui().alert("Hilfe nicht gefunden!", {});
    return;
  }
  open_with_desktop(manual);
}

void open_with_desktop(const std::string& path) {
  std::string opener = find_on_path("xdg-open");
  if (opener.empty()) return;  // no desktop to show it on; nothing to do
  start_detached(opener, path);
}

void OUT2CHR(int port, std::string_view bytes) {
  // Every write first waits kWritePause, 0.1 s.
  ui().pause(kWritePause);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    long n = serial::write_some(port, rest, kWriteTimeoutMs);
    if (n <= 0) break;  // the device takes nothing: the rest is dropped
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The copy holds all the bytes asked for, also when some were dropped.
  debug_copy(bytes);
}

void debug_copy(std::string_view bytes) {
  const int64_t level = debug_level();
  if (!bytes.empty() && level >= 1 && (level >= 2 || bytes[0] != '\x1b')) DEBBUCH(bytes);
}

bool BETWEEN(const xbase::Value& value, const xbase::Value& low, const xbase::Value& high) {
  int lo = 0, hi = 0;
  if (!compare(value, low, lo) || !compare(value, high, hi)) return false;
  // Both ends are inclusive: 5 lies between 1 and 5.
  return lo >= 0 && hi <= 0;
}

bool ISHOST(std::string_view address) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = address.find(':', start);
    parts.push_back(address.substr(start, colon == std::string_view::npos ? address.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // "host" alone is one part and gives false; with "host:80:x" only the first two parts count.
  if (parts.size() < 2) return false;
  double port = xbase::text_to_num(parts[1]);
  // A port outside 1–65535 gives false; within that range the cast turns 80.9 into 80.
  if (port < 1 || port > 65535) return false;
  return ISPING(parts[0], static_cast<int>(port));
}

bool ISPING(std::string_view address, int port) {
  if (port <= 0 || port > 65535) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::string host(address);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;  // dotted IPv4 only
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  // The socket is nonblocking: either it connects at once, or EINPROGRESS is answered by waiting
  // up to 5 s for it to become writable, and SO_ERROR then holds the outcome.
  int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = poll(&p, 1, kConnectTimeoutMs)) < 0 && errno == EINTR) {
    }
    // A timeout (n == 0) leaves ok false.
    if (n > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace shared
