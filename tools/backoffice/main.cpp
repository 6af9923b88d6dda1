// kasse-backoffice: the back-office stand-in as a program, for the demo and manual tests. It answers the
// register's exchange requests on 127.0.0.1 at the given port: every upload is taken ("OK"), a download
// gets a zip archive of every file of the given folders (for a back-office installation its DATEN and
// INDEX folders). Each request is written as one line to standard output (its type and the size of its
// payload) until the program is ended by a signal.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>
#include <unistd.h>

#include "tools/backoffice_standin.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kasse-backoffice PORT FOLDER...\n";
    return 2;
  }
  char* end = nullptr;
  const long port = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    std::cerr << "kasse-backoffice: not a port: " << argv[1] << "\n";
    return 2;
  }
  tools::BackofficeStandin standin(static_cast<uint16_t>(port));
  if (!standin.listening()) {
    std::cerr << "kasse-backoffice: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  standin.set_tables_folders(std::vector<std::string>(argv + 2, argv + argc));
  std::cout << "listening on " << standin.host() << std::endl;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  size_t shown = 0;
  while (!g_stop) {
    const std::vector<tools::BackofficeRequest> requests = standin.requests();
    for (; shown < requests.size(); ++shown) {
      const tools::BackofficeRequest& r = requests[shown];
      std::cout << "type " << r.type << " payload " << r.wert.size() + r.code.size() << " characters" << std::endl;
    }
    ::usleep(200000);
  }
  return 0;
}
