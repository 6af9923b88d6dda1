/*
 * Turns the bytes a register writes to its printer port into PrinterEvents and answers its status
 * requests. The reader thread (run) reads the pseudo-terminal's master side and passes each chunk
 * to PrinterDecoder::feed, which keeps an incomplete command and the current text line between
 * calls. It then, under mu_, records the events, hands them to the on_event sink and writes the
 * status replies back. events(), wait_for and settle read that record, and the last two wait on
 * cv_, which run signals after each chunk.
 */
#include "tools/printer_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/xbase/codepage.h"

namespace tools {

using Kind = PrinterEvent::Kind;

namespace {
// A status request for a status no printer has: written behind the register's bytes by settle() and
// taken out again by the reader, which then knows that everything before it has arrived.
constexpr unsigned char kSettleMark = 0xA5;
}  // namespace

std::string render(const PrinterEvent& e) {
  switch (e.kind) {
    case Kind::kText: {
      // Any other station value renders as "-", any alignment other than 1 or 2 as "l"; ",H" marks
      // mode bit 0x10.
      const char* st = e.station == 1 ? "j" : e.station == 2 ? "r" : e.station == 4 ? "s" : "-";
      const char* al = e.align == 1 ? "c" : e.align == 2 ? "R" : "l";
      return std::string("TEXT[") + st + "," + al + (e.mode & 0x10 ? ",H" : "") +
             (e.device == 2 ? ",display" : "") + "] " + e.text;
    }
    case Kind::kSelectDevice: return "SELECT " + std::to_string(e.value);
    case Kind::kInitialise: return "INIT";
    case Kind::kStation: return "STATION " + std::to_string(e.value);
    case Kind::kMode: return "MODE " + std::to_string(e.value);
    case Kind::kAlign: return "ALIGN " + std::to_string(e.value);
    case Kind::kFeed: return "FEED " + std::to_string(e.value);
    case Kind::kCut: return "CUT";
    case Kind::kDrawer: return "DRAWER " + std::to_string(e.value) + " " + e.text;
    case Kind::kFormFeed: return "FORMFEED";
    case Kind::kPaperSensor: return "PAPER-SENSOR";
    case Kind::kStatusRequest: return "STATUS " + std::to_string(e.value);
    case Kind::kUnknown: return "UNKNOWN " + std::to_string(e.value);
  }
  return "?";
}

void PrinterDecoder::flush_line(std::vector<PrinterEvent>& out) {
  PrinterEvent e;
  e.kind = Kind::kText;
  // The line takes the state at the time it ends, so a mode or alignment change in the middle of a
  // line applies to the whole line.
  e.text = xbase::cp850_to_utf8(line_);
  e.device = device_;
  e.station = station_;
  e.align = align_;
  e.mode = mode_;
  out.push_back(std::move(e));
  line_.clear();
}

void PrinterDecoder::feed(std::string_view bytes, std::vector<PrinterEvent>& out) {
  pending_.append(bytes);
  size_t i = 0;
  auto ev = [&](Kind k, int v = 0, std::string text = {}) {
    PrinterEvent e;
    e.kind = k;
    e.value = v;
    e.text = std::move(text);
    out.push_back(std::move(e));
  };
  while (i < pending_.size()) {
    unsigned char c = static_cast<unsigned char>(pending_[i]);
    size_t left = pending_.size() - i;
    auto at = [&](size_t k) { return static_cast<unsigned char>(pending_[i + k]); };
    if (c == 0x1b) {
      // A lone ESC at the end of the chunk stays in pending_ until the next feed brings its
      // command byte.
      if (left < 2) break;
      unsigned char cmd = at(1);
      size_t need = 2;
      switch (cmd) {
        case '=': case '!': case 'a': case 'd': need = 3; break;
        case 'c': need = 4; break;
        case 'p': need = 5; break;
        default: need = 2;
      }
      // E.g. ESC p with only three of its five bytes so far waits for the rest; nothing of it is
      // consumed.
      if (left < need) break;
      // So a kText event precedes the kFeed or kCut that printed it.
      if (!line_.empty() && (cmd == 'd' || cmd == 'i')) flush_line(out);  // print-and-feed prints the line
      switch (cmd) {
        case '=': device_ = at(2); ev(Kind::kSelectDevice, at(2)); break;
        case '@': ev(Kind::kInitialise); break;
        case 'c': station_ = at(3); ev(Kind::kStation, at(3)); break;
        case '!': mode_ = at(2); ev(Kind::kMode, at(2)); break;
        case 'a': align_ = at(2); ev(Kind::kAlign, at(2)); break;
        case 'd': ev(Kind::kFeed, at(2)); break;
        case 'i': ev(Kind::kCut); break;
        case 'v': ev(Kind::kPaperSensor); break;
        case 'p': ev(Kind::kDrawer, at(2), std::to_string(at(3)) + "," + std::to_string(at(4))); break;
        default: ev(Kind::kUnknown, cmd);
      }
      i += need;
    } else if (c == 0x10) {
      // A DLE always takes three bytes, even when the second is not EOT and the event is kUnknown
      // 0x10.
      if (left < 3) break;
      if (at(1) == 0x04) {
        ev(Kind::kStatusRequest, at(2));
      } else {
        ev(Kind::kUnknown, 0x10);
      }
      i += 3;
    } else if (c == '\r') {
      // A CR at the end of the chunk waits to see whether LF follows; CR LF with no text still
      // gives an empty kText line.
      if (left < 2) break;
      if (at(1) == '\n') {
        flush_line(out);
        i += 2;
      } else {
        ev(Kind::kUnknown, '\r');
        i += 1;
      }
    } else if (c == 0x0c) {
      // Unlike CR LF, a form feed emits a line only when text is pending.
      if (!line_.empty()) flush_line(out);
      ev(Kind::kFormFeed);
      i += 1;
    } else if (c < 32 || c == 127) {
      ev(Kind::kUnknown, c);
      i += 1;
    } else {
      // Bytes from 0x80 up are kept as code page 850 and converted in flush_line.
      line_ += static_cast<char>(c);
      i += 1;
    }
  }
  // The unconsumed tail is an incomplete command, kept for the next call.
  pending_.erase(0, i);
}

PrinterStandin::PrinterStandin() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Every failure before the thread starts leaves master_ at -1 (ok() false) and reader_ not
  // joinable, so the destructor only closes descriptors.
  if (master_ < 0) return;
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  slave_path_ = name;
  // Raw mode keeps the line discipline from translating or echoing bytes in either direction; if
  // this open fails, settle always returns false.
  slave_keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_keep_ >= 0) {
    termios t{};
    if (::tcgetattr(slave_keep_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave_keep_, TCSANOW, &t);
    }
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  fallback_[1] = 0x12;
  // Started last, so run sees every descriptor and fallback already set.
  reader_ = std::thread([this] { run(); });
}

PrinterStandin::~PrinterStandin() {
  if (reader_.joinable()) {
    // The byte wakes run's poll, which then returns so that the join ends.
    if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
    reader_.join();
  }
  for (int fd : {stop_pipe_[0], stop_pipe_[1], slave_keep_, master_}) {
    if (fd >= 0) ::close(fd);
  }
}

void PrinterStandin::script_status(int n, std::vector<unsigned char> replies) {
  std::lock_guard lock(mu_);
  // Replies queue behind any still unused for n and are used first in, first out.
  for (unsigned char r : replies) scripted_[n].push_back(r);
}

void PrinterStandin::set_status(int n, unsigned char fallback) {
  std::lock_guard lock(mu_);
  fallback_[n] = fallback;
}

std::vector<PrinterEvent> PrinterStandin::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void PrinterStandin::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

bool PrinterStandin::wait_for(const std::function<bool(const PrinterEvent&)>& pred, double seconds) {
  std::unique_lock lock(mu_);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Counts events already tested, so each is checked once; events recorded before the call also
  // count.
  size_t seen = 0;
  while (true) {
    for (; seen < events_.size(); ++seen) {
      if (pred(events_[seen])) return true;
    }
    // A timeout still rescans, catching events added just before it.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      for (; seen < events_.size(); ++seen) {
        if (pred(events_[seen])) return true;
      }
      return false;
    }
  }
}

bool PrinterStandin::settle(double seconds) {
  if (slave_keep_ < 0) return false;
  unsigned long want = 0;
  {
    // Marks from several threads arrive in the order counted. Not under mu_: the reader takes mu_ after
    // each read, and a write into a full pseudo-terminal would wait for that read.
    std::lock_guard mark_lock(mark_mu_);
    // Marks are decoded in the order written, so marks_seen_ reaching want means this mark and all
    // bytes before it were decoded.
    want = ++marks_sent_;
    const char mark[3] = {0x10, 0x04, static_cast<char>(kSettleMark)};
    if (::write(slave_keep_, mark, sizeof mark) != static_cast<long>(sizeof mark)) return false;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock lock(mu_);
  // Returns false when the deadline passes before the mark was read back.
  return cv_.wait_until(lock, until, [&] { return marks_seen_ >= want; });
}

void PrinterStandin::on_event(std::function<void(const PrinterEvent&)> fn) {
  std::lock_guard lock(mu_);
  sink_ = std::move(fn);
}

void PrinterStandin::run() {
  char buf[4096];
  while (true) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // The 200 ms timeout only bounds each wait; a failed poll is retried.
    int n = ::poll(fds, stop_pipe_[0] >= 0 ? 2 : 1, 200);
    if (n < 0) continue;
    if (stop_pipe_[0] >= 0 && (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
    long got = ::read(master_, buf, sizeof buf);
    // Without slave_keep_, a closed slave side makes reads fail; the 10 ms pause keeps this from
    // spinning.
    if (got <= 0) {
      ::usleep(10000);
      continue;
    }
    std::vector<PrinterEvent> fresh;
    // Decoded outside mu_: only this thread touches decoder_.
    decoder_.feed(std::string_view(buf, static_cast<size_t>(got)), fresh);
    std::string replies;
    std::lock_guard lock(mu_);
    for (PrinterEvent& e : fresh) {
      // Settle marks are counted but neither answered, recorded nor passed to the sink.
      if (e.kind == Kind::kStatusRequest && e.value == kSettleMark) {
        ++marks_seen_;
        continue;
      }
      if (e.kind == Kind::kStatusRequest) {
        auto& q = scripted_[e.value];
        // Reply order of precedence: the next scripted byte, then the set fallback, then 0x12.
        unsigned char r = fallback_.count(e.value) ? fallback_[e.value] : 0x12;
        if (!q.empty()) {
          r = q.front();
          q.pop_front();
        }
        replies += static_cast<char>(r);
      }
      // The sink runs under mu_, so it must not call events, clear, wait_for or other members that
      // take mu_.
      if (sink_) sink_(e);
      events_.push_back(std::move(e));
    }
    // All replies of one chunk go back in one write, in the order of their requests.
    if (!replies.empty()) (void)!::write(master_, replies.data(), replies.size());
    cv_.notify_all();
  }
}

}  // namespace tools
