// Throughput of the signing service on loopback: signing requests (info 2) against the same round trip
// without the device work (info 1: authorisation, device lock, log lines and JSON reply, no signature),
// from the same concurrent clients in the same run, once with the device folder on disk (every signature
// waits for its journal entry to reach the disk) and once in memory.
//
//   orlimo_bench [clients=50] [requests=5000]
#include <cstdio>
#include <cstdlib>

#include "orlimo/testing/harness.h"

using namespace orlimo::testing;

namespace {

void line(const char* what, const LoadResult& r) {
  std::printf("%-34s %8d %7d %10.0f %8.2f %8.2f %8.2f\n", what, r.sent, r.failed, r.sent / r.seconds,
              percentile(r.latencies_ms, 50), percentile(r.latencies_ms, 90), percentile(r.latencies_ms, 99));
}

}  // namespace

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 50;
  int requests = argc > 2 ? std::atoi(argv[2]) : 5000;
  std::printf("%d concurrent clients, %d requests per row, new connection per request\n", clients, requests);
  std::printf("%-34s %8s %7s %10s %8s %8s %8s\n", "", "requests", "failed", "per second", "p50 ms", "p90 ms",
              "p99 ms");
  for (bool memory : {false, true}) {
    std::vector<std::pair<std::string, std::string>> settings;
    if (memory) {
      std::string folder = memory_folder_name();
      if (folder.empty()) continue;
      settings.emplace_back(shared::kDeviceFolderKey, folder);
    }
    Installation inst(true, settings);
    inst.start("C");
    if (!inst.wait_ready()) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    run_load(clients, 200);  // warm-up: every client id registered
    LoadResult sign = run_load(clients, requests);
    LoadResult plain = run_load(clients, requests, true);
    line(memory ? "info 2 (signing), device in memory" : "info 2 (signing), device on disk", sign);
    line(memory ? "info 1 (no device work)" : "info 1 (no device work)", plain);
    std::printf("%-34s %.1f %%\n", "signing throughput of round trip", 100.0 * (sign.sent / sign.seconds) /
                                                                         (plain.sent / plain.seconds));
  }
  return 0;
}
