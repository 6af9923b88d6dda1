// Load on loopback: many registers signing at once through one device. Bounded: each run sends a fixed
// number of requests and ends by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <sys/socket.h>

#include "orlimo/testing/harness.h"

// The test command's run: fifty clients with a hundred requests each. The long load run sets
// ORLIMO_LOAD_COUNT in the environment (README, developers).
#ifndef ORLIMO_LOAD_COUNT
#define ORLIMO_LOAD_COUNT 5000
#endif

namespace orlimo {
namespace {

using namespace orlimo::testing;

constexpr int kClients = 50;

// The device folder of a load run lies in memory: what is under test here is the service's concurrency;
// the device's flushing to disk is covered by its own tests and measured by the benchmark.
std::vector<std::pair<std::string, std::string>> device_in_memory() {
  std::string folder = memory_folder_name();
  if (folder.empty()) return {};
  return {{shared::kDeviceFolderKey, folder}};
}

int load_count() {
  if (const char* n = std::getenv("ORLIMO_LOAD_COUNT"); n && std::atoi(n) > 0) return std::atoi(n);
  return ORLIMO_LOAD_COUNT;
}

void report(const char* name, const LoadResult& r) {
  std::printf("%s: %d requests in %.2f s = %.0f requests/s; latency ms p50 %.2f p90 %.2f p99 %.2f max %.2f\n", name,
              r.sent, r.seconds, r.sent / r.seconds, percentile(r.latencies_ms, 50), percentile(r.latencies_ms, 90),
              percentile(r.latencies_ms, 99), percentile(r.latencies_ms, 100));
}

// Every signature verifies; transaction numbers and signature counters are 1..n without gaps or repeats,
// and both grow together.
void check_signatures(const LoadResult& r, const std::string& public_key, int n) {
  auto start = Clock::now();
  ASSERT_EQ(static_cast<int>(r.signatures.size()), n);
  std::map<int64_t, int64_t> by_transaction;
  for (const auto& s : r.signatures) by_transaction[s.transaction] = s.counter;
  ASSERT_EQ(static_cast<int>(by_transaction.size()), n) << "a transaction number was handed out twice";
  int64_t expect = 1;
  for (const auto& [txn, counter] : by_transaction) {
    ASSERT_EQ(txn, expect) << "gap in the transaction numbers";
    ASSERT_EQ(counter, expect) << "signature counter out of step";
    ++expect;
  }
  tse::SignatureChecker checker(public_key);
  ASSERT_TRUE(checker.valid());
  std::atomic<int> bad{0};
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < r.signatures.size();) {
        if (!verifies(r, i, checker)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0) << "signatures that do not verify";
  std::printf("  %zu signatures checked in %.2f s\n", r.signatures.size(),
              std::chrono::duration<double>(Clock::now() - start).count());
}

TEST(Load, FiftyClientsSignConcurrently) {
  auto t0 = Clock::now();
  Installation inst(true, device_in_memory());
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready()) << inst.service_log();
  std::printf("  ready after %.2f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  int n = load_count();
  LoadResult r = run_load(kClients, n);
  report("signing", r);
  EXPECT_EQ(r.sent, n);
  EXPECT_EQ(r.failed, 0) << r.first_failure;
  check_signatures(r, inst.public_key(), n);
}

TEST(Load, FiftyClientsSignOnKeptAliveConnections) {
  Installation inst(true, device_in_memory());
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready()) << inst.service_log();
  int n = load_count();
  LoadResult r = run_load(kClients, n, false, true);
  report("signing, kept-alive connections", r);
  EXPECT_EQ(r.sent, n);
  EXPECT_EQ(r.failed, 0) << r.first_failure;
  check_signatures(r, inst.public_key(), n);
}

// Hundreds of connections that are silent, send their header or body slowly, stop in the middle, or stay
// open after a request: the registers' requests are served beside them as if they were not there.
TEST(Load, RegistersGetThroughWhileHundredsOfConnectionsIdleOrStall) {
  Installation inst(true, device_in_memory());
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready()) << inst.service_log();
  constexpr int kHostile = 200;
  const std::string kinds[] = {
      "",                                                                     // silent
      "GET /getdata.php?info=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",     // slow header
      "POST /getdata.php HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\ninfo=2&data=",                          // body shorter than announced
      "POST /getdata.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\nab",  // slow chunked body
  };
  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  // Keeps kHostile such connections open; each sends one more byte now and then, and is opened again when
  // the server closed it.
  std::thread hostile([&] {
    std::vector<int> fds(kHostile, -1);
    while (!done) {
      for (int i = 0; i < kHostile && !done; ++i) {
        char probe;
        if (fds[i] >= 0 && ::recv(fds[i], &probe, 1, MSG_DONTWAIT) == 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        if (fds[i] < 0) {
          fds[i] = http::test::connect_local(shared::kSigningPort);
          if (fds[i] < 0) continue;
          ++opened;
          http::test::send_all(fds[i], kinds[i % 4]);
        } else if (i % 4 != 0) {
          http::test::send_all(fds[i], "a");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  while (opened < kHostile) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int n = 1000;
  LoadResult r = run_load(kClients, n);
  done = true;
  hostile.join();
  report("signing beside 200 idle and stalled connections", r);
  std::printf("  %d hostile connections opened\n", opened.load());
  EXPECT_EQ(r.failed, 0) << r.first_failure;
  // A generous bound: a request that waited for a stalled client's time-out would take many seconds.
  EXPECT_LT(percentile(r.latencies_ms, 100), 5000.0);
  check_signatures(r, inst.public_key(), n);
}

TEST(Load, WellFormedRequestsSucceedBesideMalformedAndStalledOnes) {
  Installation inst(true, device_in_memory());
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready()) << inst.service_log();
  int n = std::max(1000, load_count() / 5);
  std::atomic<bool> done{false};
  std::atomic<int> malformed_sent{0}, stalled{0}, malformed_unanswered{0};
  std::vector<std::thread> noise;
  // Clients that open a connection, send half a header and stall, then give up.
  for (int i = 0; i < 5; ++i) {
    noise.emplace_back([&] {
      while (!done) {
        int fd = http::test::connect_local(shared::kSigningPort);
        if (fd < 0) continue;
        http::test::send_all(fd, "GET /getdata.php?info=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthor");
        for (int k = 0; k < 100 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(fd);
        ++stalled;
      }
    });
  }
  // Clients that send requests the server must refuse or answer with an error.
  const std::vector<std::pair<std::string, int>> malformed = {
      {"garbage\r\n\r\n", 400},
      {"BREW /getdata.php HTTP/1.1\r\n\r\n", 501},
      {"GET /getdata.php?info=2 HTTP/3.0\r\n\r\n", 505},
      {"GET /getdata.php HTTP/1.1\r\nBroken header\r\n\r\n", 400},
      {request("info=2&data=%%%%", auth_for("Kasse1")), 200},
      {request("info=2&data=" + data_field(xbase::Value::list({1, 2, 3})), auth_for("Kasse2")), 200},
      {request("info=2", "nope:Kasse1"), 200},
  };
  for (int i = 0; i < 3; ++i) {
    noise.emplace_back([&, i] {
      for (size_t k = static_cast<size_t>(i); !done; ++k) {
        const auto& [text, status] = malformed[k % malformed.size()];
        auto reply = http::test::exchange(shared::kSigningPort, text);
        ++malformed_sent;
        if (reply.status != status) ++malformed_unanswered;
      }
    });
  }
  LoadResult r = run_load(kClients, n);
  done = true;
  for (auto& t : noise) t.join();
  report("signing beside malformed and stalled clients", r);
  std::printf("  %d malformed requests, %d stalled connections\n", malformed_sent.load(), stalled.load());
  EXPECT_EQ(r.failed, 0) << r.first_failure;
  EXPECT_EQ(malformed_unanswered.load(), 0);
  EXPECT_GT(malformed_sent.load(), 0);
  EXPECT_GT(stalled.load(), 0);
  check_signatures(r, inst.public_key(), n);
}

}  // namespace
}  // namespace orlimo
