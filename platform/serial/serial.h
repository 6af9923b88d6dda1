// Serial ports. A port name "COMn" is the device /dev/ttyS(n-1); a name beginning with "/" is the device
// path as it stands (a USB adapter, a pseudo-terminal in tests). Line settings go through termios in raw
// mode (no echo, no translation, no flow control). Writes never block longer than the caller's time limit;
// reads wait at most their time-out. Expected failures are results: false, -1 or 0 bytes, with the
// system's error number in error(). A Port is used by one thread at a time; the numbered registry
// (open/close by port number) is thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <termios.h>

namespace serial {

// Parity codes of the settings: 0 none, 1 odd, 2 mark, 3 even.
struct LineSettings {
  int baud = 9600;
  int data_bits = 8;  // 5..8
  int parity = 0;
  int stop_bits = 1;  // 1 or 2
};

// Fills `t` (raw mode, the given line settings, no flow control) from what the device gave; false for a
// setting termios does not know (unknown baud rate, data bits outside 5..8, parity outside 0..3, stop bits
// other than 1 or 2).
bool make_termios(const LineSettings& settings, termios& t);

// The device path of a port name; "" for a name that is neither "COMn" (n >= 1) nor a path.
std::string device_path(std::string_view name);

class Port {
 public:
  Port() = default;
  ~Port() { close(); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens the port by name (see device_path); false when it cannot be opened.
  bool open(std::string_view name);
  bool is_open() const { return fd_ >= 0; }
  // Applies the line settings; false for a setting the device or termios refuses (unknown baud rate,
  // data bits outside 5..8, parity outside 0..3, stop bits other than 1 or 2).
  bool configure(const LineSettings& settings);
  // Writes what the device takes at once, waiting at most `timeout_ms` until it takes anything; the
  // number of bytes taken (0 on time-out, -1 on error). A caller writes the rest with further calls.
  long write_some(std::string_view bytes, int timeout_ms);
  // Reads up to `max` bytes, waiting at most `timeout_ms` for the first; 0 on time-out, -1 on error.
  long read(char* buf, size_t max, int timeout_ms);
  // Drops the bytes written but not yet sent.
  void discard_output();
  void close();
  // The system's error number of the last failure.
  int error() const { return error_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The numbered ports of the program: open(name) gives "COMn" the number n and any other device a number
// from 100 upward; operations on a number that is not open fail (false, -1). The number stays valid until
// close(number).
int open(std::string_view name);
bool init(int port, const LineSettings& settings);
long write_some(int port, std::string_view bytes, int timeout_ms);
long read(int port, char* buf, size_t max, int timeout_ms);
void discard_output(int port);
void close(int port);
bool is_open(int port);
// The system's error number of the last failed open/init/write/read on this thread.
int last_error();

}  // namespace serial
