// A sale's signing as the register does it (BONTSE: the transaction array, the request to the service, the
// device signing on disk, the checked reply, the journal row) against the same HTTP round trip without the
// device work (ISORLIMO: info 1, same client, same service), alternating in one run on one service.
//
//   signing_bench [sales=500]
// Uses port 8002 on 127.0.0.1 (run it under flock /tmp/kasse-port-8002.lock when others test there).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "orlimo/testing/harness.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/state/context.h"
#include "register/state/tables.h"
#include "register/tse/tse_client.h"
#include "shared/dbfopen.h"
#include "tools/demo_install.h"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void line(const char* what, const std::vector<double>& v) {
  std::printf("%-44s %6zu %8.2f %8.2f\n", what, v.size(), orlimo::testing::percentile(v, 50),
              orlimo::testing::percentile(v, 99));
}

}  // namespace

int main(int argc, char** argv) {
  const int sales = argc > 1 ? std::atoi(argv[1]) : 500;
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "signing-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl;
  sys::set_program_path(root + "/kasse");
  std::ofstream(root + "/kasse.ini", std::ios::binary) << "[SYSTEM]\r\nKASSE=1\r\n[TSE]\r\nHOST=127.0.0.1\r\n";
  tools::DemoOptions o;
  o.articles = 10;
  std::string error;
  if (!tools::write_demo_installation(root + "/QDN", o, false, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  reg::ctx().paths.CPATH_DA = shared::table_paths().CPATH_DA = root + "/QDN/DATEN";
  reg::ctx().paths.CPATH_IN = shared::table_paths().CPATH_IN = root + "/QDN/INDEX";
  reg::ctx().paths.NPATH = 2;
  if (!reg::DBFTEST()) return 1;
  reg::ctx().settings.CTSHOST = "127.0.0.1";
  reg::ctx().tse.NTSETYP = 2;

  int rc = 0;
  {
    orlimo::testing::Installation inst;  // device folder on disk
    inst.start("C");
    if (!inst.wait_ready() || !(reg::ctx().tse.LTSE = reg::ISTSE())) {
      std::fprintf(stderr, "the service did not start\n");
      rc = 1;
    } else {
      reg::ReceiptState& r = reg::ctx().receipt;
      r.CPOSTYP = "999-Bar";
      r.NARTBAR = 999;
      r.ASUM = {14.54, 0, 14.54, 2.76, 0, 17.30, 17.30, 0, 0};
      std::vector<double> sign, plain;
      int failed = 0;
      for (int i = 0; i < sales + 20; ++i) {
        r.NPOSNUM = i + 1;
        auto t0 = Clock::now();
        reg::BONTSE();
        double s = ms_since(t0);
        t0 = Clock::now();
        failed += !reg::ISORLIMO(reg::tse_client_id());
        double p = ms_since(t0);
        if (i >= 20) {  // the first ones warm up the service, the device and the journal
          sign.push_back(s);
          plain.push_back(p);
        }
      }
      std::printf("%-44s %6s %8s %8s\n", "one register, device on disk", "n", "p50 ms", "p99 ms");
      line("sale signed (BONTSE: round trip + device + journal)", sign);
      line("same round trip without device work (info 1)", plain);
      std::string tse_log;
      sys::read_file(sys::side_file(".tse"), tse_log);
      if (failed || !tse_log.empty()) {
        std::fprintf(stderr, "failures: %d info 1, signing log:\n%s\n", failed, tse_log.c_str());
        rc = 1;
      }
    }
  }
  dbf::workspace().close_all();
  fs::remove_all(root);
  return rc;
}
