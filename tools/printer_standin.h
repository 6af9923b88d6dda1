// A stand-in for the serial ESC/POS receipt printer, for tests and the demo: a pseudo-terminal whose
// slave side the register opens as its printer port, and a reader on the master side that decodes what
// arrives into events (text lines converted from code page 850 to UTF-8 with the alignment, print mode,
// station and device they were printed with; feeds, cuts, drawer pulses, form feeds, status requests) and
// answers the real-time status requests with bytes a test scripts.
// PrinterDecoder is the decoding alone (one thread); PrinterStandin runs it on its own thread and is safe
// to query from the test's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tools {

struct PrinterEvent {
  enum class Kind {
    kText,           // one printed line (text in UTF-8, without CR LF)
    kSelectDevice,   // value 1 printer, 2 display
    kInitialise,
    kStation,        // value 1 journal, 2 receipt roll, 4 slip
    kMode,           // print mode byte
    kAlign,          // 0 left, 1 centre, 2 right
    kFeed,           // value lines
    kCut,
    kDrawer,         // value pin, then on/off times in `text` as "50,50"
    kFormFeed,
    kPaperSensor,    // ESC v
    kStatusRequest,  // DLE EOT n: value n
    kUnknown,        // a byte or command the decoder does not know: value the byte
  };
  Kind kind = Kind::kText;
  int value = 0;
  std::string text;
  // The state the text line was printed in (kText only).
  int device = 1;
  int station = 0;
  int align = 0;
  int mode = 0;
};

// One readable line per event, e.g. "TEXT[r,c] ..." or "DRAWER 0 50,50": the rendering of the
// kasse-printer program and of test failure messages.
std::string render(const PrinterEvent& e);

class PrinterDecoder {
 public:
  // Decodes the bytes (commands may be split over calls); appends events to `out`.
  void feed(std::string_view bytes, std::vector<PrinterEvent>& out);

 private:
  std::string pending_;  // an incomplete command
  std::string line_;     // text since the last CR LF (code page 850)
  int device_ = 1, station_ = 0, align_ = 0, mode_ = 0;
  void flush_line(std::vector<PrinterEvent>& out);
};

class PrinterStandin {
 public:
  PrinterStandin();
  ~PrinterStandin();
  PrinterStandin(const PrinterStandin&) = delete;
  PrinterStandin& operator=(const PrinterStandin&) = delete;

  // False when no pseudo-terminal could be made.
  bool ok() const { return master_ >= 0; }
  // The device the register opens as its port.
  const std::string& port_path() const { return slave_path_; }

  // The reply to DLE EOT n: each request takes the next scripted byte for n; without one, `fallback`
  // (set_status; the default 0x12 reads as offline to the register's online test of bit 0x04).
  void script_status(int n, std::vector<unsigned char> replies);
  void set_status(int n, unsigned char fallback);

  std::vector<PrinterEvent> events() const;
  void clear();
  // Waits up to `seconds` until an event satisfies `pred`; true when one did.
  bool wait_for(const std::function<bool(const PrinterEvent&)>& pred, double seconds);
  // Waits up to `seconds` until everything written to the port so far has been read and decoded; true
  // when it has. The register discards the port's pending output each time it opens it; on a pseudo-
  // terminal that drops bytes of the previous document the kernel has not yet passed on to this reader,
  // which on a real line the register's pauses cover. A test whose pauses are shortened settles here
  // instead, so that the pause still means "the line has carried what was sent".
  bool settle(double seconds);
  // Called with every event as it is decoded (on the reader thread), e.g. to render into a file.
  void on_event(std::function<void(const PrinterEvent&)> fn);

 private:
  void run();
  int master_ = -1;
  int slave_keep_ = -1;  // held open so that the master side sees no hang-up between documents
  int stop_pipe_[2] = {-1, -1};
  std::string slave_path_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PrinterEvent> events_;
  std::map<int, std::deque<unsigned char>> scripted_;
  std::mutex mark_mu_;
  unsigned long marks_sent_ = 0;  // settle marks written through slave_keep_ (under mark_mu_)
  unsigned long marks_seen_ = 0;  // and read back (under mu_)
  std::map<int, unsigned char> fallback_;
  std::function<void(const PrinterEvent&)> sink_;
  PrinterDecoder decoder_;
};

}  // namespace tools
