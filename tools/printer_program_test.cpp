// The printer stand-in program of the demo: it answers the register's status polls as a ready printer with
// paper in the slip station, so that the demo prints invoices and delivery notes on the slip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shared/testing/temp_dir.h"

namespace {

// Sends `request` and returns the first reply byte, -1 when none comes within a second.
int reply(int fd, const std::string& request) {
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return -1;
  unsigned char b = 0;
  return ::read(fd, &b, 1) == 1 ? b : -1;
}

TEST(PrinterProgram, AnswersAsAnOnlinePrinterWithASheetInTheSlip) {
  testing_support::TempDir dir;
  const std::string link = dir.file("printer");
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(KASSE_PRINTER_PATH, "kasse-printer", dir.file("out.txt").c_str(), link.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && !std::filesystem::exists(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  const int online = reply(fd, "\x10\x04\x01");
  EXPECT_NE(online & 0x04, 0) << online;  // the register's online test
  const int slip = reply(fd, "\x10\x04\x05");
  EXPECT_EQ(slip, 0x52);  // a sheet ready: good for the first sheet and for the next
  ::close(fd);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
