/*
 * Tests the serial layer against pseudo-terminals from the Pty helper, whose path opens like a
 * device and whose master side the tests write to and drain. They cover the mapping of names to
 * devices, the termios fields each setting produces, that bytes pass unchanged, the time limits of
 * read and write, and the numbered registry with its failure results.
 */
#include "platform/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "shared/testing/pty.h"

namespace serial {
namespace {

using testing_support::Pty;

TEST(SerialTest, PortNamesMapToDevices) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},      {"COM4", "/dev/ttyS3"},     {"COM12", "/dev/ttyS11"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/7", "/dev/pts/7"},
      {"COM0", ""},                {"COM", ""},                {"COMx", ""},
      {"LPT1", ""},                {"", ""},
  };
  // COM0 yields no device because numbering starts with COM1 as /dev/ttyS0.
  for (const auto& c : cases) EXPECT_EQ(device_path(c.name), c.path) << c.name;
}

TEST(SerialTest, LineSettingsAreAppliedAndBytesArriveAsSent) {
  struct Case {
    LineSettings s;
    speed_t speed;
    tcflag_t size;
    tcflag_t parity;  // PARENB / PARODD / CMSPAR bits expected
  } cases[] = {
      {{9600, 8, 0, 1}, B9600, CS8, 0},
      {{19200, 7, 1, 2}, B19200, CS7, PARENB | PARODD},
      {{4800, 7, 2, 1}, B4800, CS7, PARENB | PARODD | CMSPAR},
      {{115200, 8, 3, 2}, B115200, CS8, PARENB},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    Port port;
    ASSERT_TRUE(port.open(pty.path())) << port.error();
    ASSERT_TRUE(port.configure(c.s)) << port.error();
    termios t{};
    ASSERT_EQ(tcgetattr(port.fd(), &t), 0);
    // Speed and stop bits survive on a pseudo-terminal, so they are read back from the device
    // itself.
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.s.stop_bits == 2);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);  // no translation of line ends
    // A pseudo-terminal forces 8 bits without parity, so data bits and parity are checked on the
    // settings the port applies.
    termios made{};
    ASSERT_TRUE(make_termios(c.s, made));
    EXPECT_EQ(made.c_cflag & CSIZE, c.size);
    EXPECT_EQ(made.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ(made.c_cflag & CRTSCTS, 0u);

    // Every byte value, including CR LF, ESC and code page 850 bytes, arrives unchanged.
    std::string bytes;
    // All 256 byte values, then an escape sequence and CR LF that a line with translation would
    // alter.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    bytes += "\x1b@GUTEN TAG\r\n";
    // One call is expected to take all 269 bytes at once.
    EXPECT_EQ(port.write_some(bytes, 1000), static_cast<long>(bytes.size()));
    EXPECT_EQ(pty.drain(), bytes);
  }
}

TEST(SerialTest, RefusesUnknownSettings) {
  Pty pty;
  Port port;
  ASSERT_TRUE(port.open(pty.path()));
  for (LineSettings s : {LineSettings{1234, 8, 0, 1}, LineSettings{9600, 9, 0, 1},
                         LineSettings{9600, 8, 4, 1}, LineSettings{9600, 8, 0, 3}}) {
    EXPECT_FALSE(port.configure(s));
    EXPECT_EQ(port.error(), EINVAL);
  }
  // A Port never opened refuses configure and write_some.
  Port closed;
  EXPECT_FALSE(closed.configure({}));
  EXPECT_EQ(closed.write_some("x", 10), -1);
  EXPECT_FALSE(Port().open("/nonexistent/tty"));
}

TEST(SerialTest, ReadWaitsAtMostItsTimeOut) {
  Pty pty;
  Port port;
  ASSERT_TRUE(port.open(pty.path()));
  ASSERT_TRUE(port.configure({}));
  char buf[256];
  // Nothing is waiting, so the read returns 0 after about 50 ms.
  EXPECT_EQ(port.read(buf, sizeof buf, 50), 0);
  ASSERT_EQ(::write(pty.master(), "4001234567890\r", 14), 14);
  std::string got;
  // The 14 bytes may arrive in pieces; up to 20 reads of 200 ms each collect them.
  for (int i = 0; i < 20 && got.size() < 14; ++i) {
    long n = port.read(buf, sizeof buf, 200);
    ASSERT_GE(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "4001234567890\r");
}

TEST(SerialTest, WriteToAPortNobodyReadsGivesUp) {
  Pty pty;  // the master is never read
  Port port;
  ASSERT_TRUE(port.open(pty.path()));
  ASSERT_TRUE(port.configure({}));
  // 4 MiB is far more than the pseudo-terminal's queue holds, so the writes must stop short of it.
  std::string big(4 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  // Each write takes what the device queue holds; once it is full a write gives up after its time limit.
  long total = 0, n = 0;
  int writes = 0;
  // Partial writes return at once; the loop ends at the first 0, the time-out, with a cap of 10000
  // writes.
  while ((n = port.write_some(big, 1000)) > 0 && writes < 10000) {
    total += n;
    ++writes;
  }
  EXPECT_EQ(n, 0);
  EXPECT_GT(total, 0);
  EXPECT_LT(total, static_cast<long>(big.size()));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Bounds the whole run: the quick partial writes plus one wait of 1000 ms.
  EXPECT_LT(seconds, 5.0);
  port.discard_output();  // drops what waits in the queue
}

TEST(SerialTest, NumberedPorts) {
  Pty pty;
  int n = serial::open(pty.path());
  // A device path gets a number from 100 upward.
  ASSERT_GE(n, 100);
  EXPECT_TRUE(is_open(n));
  EXPECT_TRUE(init(n, {9600, 8, 0, 1}));
  EXPECT_EQ(write_some(n, "abc", 1000), 3);
  EXPECT_EQ(pty.drain(), "abc");
  ASSERT_EQ(::write(pty.master(), "z", 1), 1);
  char c = 0;
  EXPECT_EQ(serial::read(n, &c, 1, 500), 1);
  EXPECT_EQ(c, 'z');
  serial::close(n);
  EXPECT_FALSE(is_open(n));
  EXPECT_EQ(write_some(n, "abc", 10), -1);
  EXPECT_FALSE(init(n, {}));
  // ::open fails with ENOENT; open returns 0 and last_error reports that number on this thread.
  EXPECT_EQ(serial::open("/nonexistent/tty"), 0);
  EXPECT_EQ(last_error(), ENOENT);
}

}  // namespace
}  // namespace serial
