// kasse-printer: the receipt printer stand-in as a program, for the demo and manual tests. It makes a
// pseudo-terminal, prints its device path (and links it under the optional second argument, so the
// register's PORT setting can name a fixed path), and renders every decoded event as one line into the
// file named by the first argument until it is ended by a signal.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <unistd.h>

#include "tools/printer_standin.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kasse-printer OUTPUT-FILE [PORT-LINK]\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::app);
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  tools::PrinterStandin standin;
  if (!standin.ok()) {
    std::cerr << "no pseudo-terminal\n";
    return 1;
  }
  if (argc > 2) {
    ::unlink(argv[2]);
    if (::symlink(standin.port_path().c_str(), argv[2]) != 0) {
      std::cerr << "cannot link " << argv[2] << "\n";
      return 1;
    }
  }
  std::mutex mu;
  standin.on_event([&](const tools::PrinterEvent& e) {
    std::lock_guard lock(mu);
    out << tools::render(e) << "\n";
    out.flush();
  });
  // A ready printer: online (the register tests bit 0x04 of the printer status) and a sheet in the slip
  // station (0x52 is a good slip status for the first sheet and for every next one), so that the demo
  // prints invoices and delivery notes.
  standin.set_status(1, 0x16);
  standin.set_status(5, 0x52);
  std::cout << standin.port_path() << std::endl;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop) ::pause();
  if (argc > 2) ::unlink(argv[2]);
  return 0;
}
