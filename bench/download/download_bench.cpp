// kasse-download-bench [--mb N]: the peak resident memory of the register's table download (GETDATA) for a
// reply of about N MB (default 252, under the 256 MiB bound): a zip archive of one stored entry of random
// bytes, Base64 in the reply's "wert". The back-office stand-in runs in a child process, so that only the
// register's side is measured. Prints the peak before the download, after it, and the reply's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/console/console.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "register/backoffice/sync.h"
#include "register/state/context.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/settings.h"
#include "tools/backoffice_standin.h"

namespace {

long peak_kb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  double mb = 252;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) mb = std::atof(argv[i + 1]);
  }
  char tmpl[] = "/tmp/kasse-download-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/DAT");
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    // The server: an archive whose Base64 text makes a reply of about `mb` MB.
    const size_t entry = static_cast<size_t>(mb * 1e6 * 3 / 4) - 4096;
    std::string bytes(entry, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::string zip = tools::BackofficeStandin::zip({{"BIG.TXT", bytes}});
    bytes.clear();
    bytes.shrink_to_fit();
    std::string body = "{\"wert\":\"" + xbase::base64_encode(zip) + "\"}";
    zip.clear();
    zip.shrink_to_fit();
    const uint64_t size = body.size();
    tools::BackofficeStandin server;
    server.script(tools::BackofficeReply::raw(body));
    body.clear();
    body.shrink_to_fit();
    const uint16_t port = server.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port || ::write(ready[1], &size, sizeof size) != sizeof size) _exit(1);
    char c;
    (void)::read(done[0], &c, 1);
    _exit(0);
  }
  uint16_t port = 0;
  uint64_t size = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port || ::read(ready[0], &size, sizeof size) != sizeof size) return 1;

  console::start_headless();
  shared::install_console_ui();
  sys::set_program_path(dir + "/kasse");
  reg::PathState& p = reg::ctx().paths;
  p.CDIR = dir + "/";
  p.CPATH_DA = p.CPATH_IN = dir + "/DAT";
  p.NPATH = 1;
  shared::table_paths().CPATH_DA = shared::table_paths().CPATH_IN = dir + "/DAT";
  shared::SETINISTR("ONLINE", "HOST", "127.0.0.1:" + std::to_string(port), shared::settings_file());

  const long before = peak_kb();
  const bool ok = reg::GETDATA(1);
  const long after = peak_kb();
  if (::write(done[1], "x", 1) != 1) return 1;
  ::waitpid(child, nullptr, 0);
  std::printf("reply %.1f MB  download %s  peak before %.1f MB  peak after %.1f MB\n", size / 1e6,
              ok ? "taken" : "refused", before / 1e3, after / 1e3);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 2;
}
