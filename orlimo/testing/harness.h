// Test and benchmark support for the signing service: an installation of `orlimo` in a temporary folder
// (a copy of the program, its settings file, a set-up software TSE), the program started as a child
// process, requests of the signing protocol as the register sends them, and a load runner with many
// concurrent clients. Not part of the program. Each Installation is used from one thread; the load runner
// starts its own threads.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/test_client.h"
#include "platform/system/paths.h"
#include "platform/tse/driver.h"
#include "platform/tse/software_device.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/codepage.h"
#include "shared/serialize.h"
#include "shared/tse_protocol.h"

namespace orlimo::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr char kPuk[] = "123456";
inline constexpr char kAdminPin[] = "12345";
inline constexpr char kTimeAdminPin[] = "54321";
inline constexpr char kSecretKey[] = "SECRETKY";

inline std::string read_text(const std::string& path) {
  std::string s;
  sys::read_file(path, s);
  return s;
}

// The register's percent-encoding of a request field.
inline std::string url_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (c < 32 || c >= 127 || c == '=' || c == '&' || c == '%' || c == '+') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The "data" field of a signing request for a transaction list.
inline std::string data_field(const xbase::Value& list) {
  return url_encode(xbase::base64_encode(shared::serialize_value(list)));
}

// A GET of the signing protocol with the register's header fields; `auth` empty: no Authorization field.
// With `keep_alive` the connection stays open for the next request.
inline std::string request(const std::string& query, const std::string& auth, bool keep_alive = false) {
  std::string r = "GET /getdata.php?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:8002\r\n"
                  "User-agent: Client (MSIE 6.0)\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
                  "\r\nContent-Type: application/json\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\n";
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  return r + "\r\n";
}

// The same fields as a POST form.
inline std::string post_request(const std::string& form, const std::string& auth) {
  std::string r = "POST /getdata.php HTTP/1.1\r\nHost: 127.0.0.1:8002\r\nConnection: close\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(form.size()) + "\r\n";
  if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
  return r + "\r\n" + form;
}

inline std::string auth_for(const std::string& client_id) {
  return std::string(shared::kAuthorizationPrefixDefault) + client_id;
}

// The reply's members as the register reads them: "Result" and "Data" converted back to code page 850.
struct Decoded {
  bool json = false;
  std::string result;
  std::optional<std::string> data;
};
inline Decoded decode_reply(const std::string& body) {
  Decoded d;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return d;
  d.json = true;
  if (j.contains("Result") && j["Result"].is_string()) d.result = xbase::utf8_to_cp850(j["Result"].get<std::string>());
  if (j.contains("Data") && j["Data"].is_string()) d.data = xbase::utf8_to_cp850(j["Data"].get<std::string>());
  return d;
}

// One signing result as the register gets it.
struct Signed {
  std::string device_id, start17, finish17, signature;
  int64_t transaction = 0, counter = 0;
};
inline std::optional<Signed> signing_result(const Decoded& d) {
  if (d.result != "OK" || !d.data) return std::nullopt;
  auto v = shared::deserialize_value(*d.data);
  if (!v || !v->is_list() || v->as_list()->size() != 6) return std::nullopt;
  const auto& l = *v->as_list();
  return Signed{l[0].as_text(), l[2].as_text(), l[3].as_text(), l[5].as_text(), l[1].as_integer(), l[4].as_integer()};
}

// A folder with a copy of the program, its settings file and (unless `with_device` is false) a software
// TSE that is set up with the credentials above.
class Installation {
 public:
  // `overrides` replace settings of section TSE ("" removes the value).
  explicit Installation(bool with_device = true,
                        const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
    std::string tmpl = (fs::temp_directory_path() / "orlimo-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    fs::copy_file(ORLIMO_EXE, program());
    fs::permissions(program(), fs::perms::owner_all);
    std::vector<std::pair<std::string, std::string>> settings = {
        {"PUK", kPuk}, {"ADMINPIN", kAdminPin}, {"TIMEADMINPIN", kTimeAdminPin}, {"SECRETKEY", kSecretKey}};
    for (const auto& [k, v] : overrides) {
      auto it = std::find_if(settings.begin(), settings.end(), [&](const auto& e) { return e.first == k; });
      if (it != settings.end()) {
        it->second = v;
      } else {
        settings.emplace_back(k, v);
      }
    }
    std::string ini = "[TSE]\r\n";
    for (const auto& [k, v] : settings) {
      ini += k + "=" + v + "\r\n";
      if (k == shared::kDeviceFolderKey) device_folder_ = v;
    }
    sys::write_file_atomic(root_ + "/orlimo.ini", ini);
    if (with_device) {
      fs::create_directory(device_folder());
      auto d = tse::create_object(tse::kProgId, device_folder());
      d->TSE_PUK = kPuk;
      d->TSE_ADMINPIN = kAdminPin;
      d->TSE_TIMEADMINPIN = kTimeAdminPin;
      d->TSE_SECRETKEY = kSecretKey;
      d->STACK_SETUP();
      d->TSECONNECTOPENSEND("GetStorageInfo");
      device_id_ = d->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID;
    }
  }
  ~Installation() {
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!device_folder_.empty()) fs::remove_all(device_folder_, ec);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // For the test of a start with the port taken: start() does not wait for the port.
  bool start_while_port_taken = false;

  // The port the program listens on: the signing port, or after use_own_port() a free one this test picked
  // (other test programs on the machine may use the signing port meanwhile).
  uint16_t port() const { return port_; }
  void use_own_port() { port_ = free_port(); }
  static uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  std::string program() const { return root_ + "/orlimo"; }
  std::string device_folder() const {
    return device_folder_.empty() ? root_ + "/" + shared::kDeviceFolderDefaultName : device_folder_;
  }
  const std::string& root() const { return root_; }
  const std::string& device_id() const { return device_id_; }
  std::string service_log() const { return read_text(root_ + "/orlimo.deb"); }
  std::string access_log() const { return read_text(root_ + "/orlimo.$$$"); }
  std::string public_key() const { return read_text(device_folder() + "/" + tse::kPublicKeyFile); }

  // Waits up to `timeout` until nothing listens on the service's port (other test programs on the same
  // machine may use it for a moment).
  static bool wait_port_free(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto end = Clock::now() + timeout;
    for (;;) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(shared::kSigningPort);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (free) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Starts the program with `mode`; its output goes to the file "out" in the folder.
  void start(const std::string& mode, const std::vector<std::string>& env = {}) {
    if (!start_while_port_taken && port_ == shared::kSigningPort) wait_port_free();
    run_log_start_ = service_log().size();
    last_mode_ = mode;
    last_env_ = env;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The program ends with the test program, also when that is killed (a time-out): left behind, it
      // would hold the port for every later test run on the machine.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setenv("ORLIMO_ADDRESS", "127.0.0.1", 1);
      if (port_ != shared::kSigningPort) ::setenv("ORLIMO_PORT", std::to_string(port_).c_str(), 1);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      int fd = ::open((root_ + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string prog = program();
      ::execl(prog.c_str(), prog.c_str(), mode.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Runs the program to its end; its exit code.
  int run(const std::string& mode, const std::vector<std::string>& env = {}) {
    start(mode, env);
    return wait_exit(std::chrono::seconds(60)).value_or(-1);
  }
  std::string output() const { return read_text(root_ + "/out"); }

  // Waits until the log holds `text` written by the run started last (the program appends to the log of
  // an earlier run in the same folder); false after the time-out.
  bool wait_log(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      std::string log = service_log();
      if (log.find(text, run_start_in(log)) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the server answers on its port and the first maintenance has ended (its lock released after
  // `maintenance_line`: the list of registered clients, or for a maintenance that fails "INI VERSION ").
  // A program of another test run on the same machine may take the port between wait_port_free() and the
  // program's bind: that run ends with "WEB ERROR" and is started again.
  bool wait_ready(const std::string& maintenance_line = "REG ") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto end = Clock::now() + std::chrono::seconds(30);
      bool port_taken = false;
      while (Clock::now() < end && !port_taken) {
        std::string log = service_log();
        size_t from = run_start_in(log);
        size_t reg = log.find(maintenance_line, from);
        if (reg != std::string::npos && log.find("UNLOCK OK\r\n", reg) != std::string::npos) return port_open(port_);
        port_taken = log.find("WEB ERROR\r\n", from) != std::string::npos;
        if (!port_taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!port_taken || start_while_port_taken || !wait_exit(std::chrono::seconds(30))) return false;
      if (port_ != shared::kSigningPort) port_ = free_port();
      start(last_mode_, last_env_);
    }
    return false;
  }
  static bool port_open(uint16_t port = shared::kSigningPort) {
    for (int i = 0; i < 500; ++i) {
      int fd = http::test::connect_local(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The exit code once the process ended by itself within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto end = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return pid_; }
  // The program's resident memory in KiB ("VmRSS"; "VmHWM" for its peak), 0 when it is not running.
  long memory_kb(const char* which = "VmRSS:") const {
    std::string status = read_text("/proc/" + std::to_string(pid_) + "/status");
    size_t p = status.find(which);
    return p == std::string::npos ? 0 : std::atol(status.c_str() + p + std::strlen(which));
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // Where the last run's lines begin in `log` (all of it when the log was begun anew).
  size_t run_start_in(const std::string& log) const { return log.size() >= run_log_start_ ? run_log_start_ : 0; }

  std::string root_;
  std::string device_folder_;  // set by the DEVICE setting
  std::string device_id_;
  pid_t pid_ = -1;
  uint16_t port_ = shared::kSigningPort;
  size_t run_log_start_ = 0;  // the length of the service log when the last run started
  std::string last_mode_;
  std::vector<std::string> last_env_;
};

// A fresh folder name in memory (tmpfs), when the machine has one: a device there signs without waiting
// for the disk, so a load run measures the service rather than the disk's flush time.
inline std::string memory_folder_name() {
  if (!fs::is_directory("/dev/shm")) return {};
  std::string tmpl = "/dev/shm/orlimo-device-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  fs::remove(tmpl);
  return tmpl;
}

// The outcome of a load run.
struct LoadResult {
  int sent = 0;
  int failed = 0;                        // no reply, other status, other result than expected
  std::vector<Signed> signatures;        // of the signing requests
  std::vector<xbase::Value> documents;   // the transaction list of each signature, same order
  std::vector<std::string> client_ids;   // same order
  std::vector<double> latencies_ms;      // of the well-formed requests
  double seconds = 0;
  std::string first_failure;
};

// `requests` requests of the signing protocol from `clients` concurrent clients on new connections each,
// or with `keep_alive` each client on one connection that it opens again only when the server closed it.
// With `info1` they ask for the device id only (the same round trip without the device work).
inline LoadResult run_load(int clients, int requests, bool info1 = false, bool keep_alive = false) {
  LoadResult out;
  std::mutex m;
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::string client_id = "Kasse" + std::to_string(1 + c % 9);
      int fd = -1;
      std::string pending;
      // One exchange on the client's kept-alive connection, opened (again) when needed.
      auto keep_exchange = [&](const std::string& text) {
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (fd < 0) {
            fd = http::test::connect_local(shared::kSigningPort);
            pending.clear();
          }
          if (fd < 0) return http::test::Reply{};
          if (http::test::send_all(fd, text)) {
            auto reply = http::test::read_reply(fd, pending);
            if (reply.status != 0) return reply;
          }
          ::close(fd);
          fd = -1;
        }
        return http::test::Reply{};
      };
      struct Closer {
        int& fd;
        ~Closer() {
          if (fd >= 0) ::close(fd);
        }
      } closer{fd};
      for (;;) {
        int n = next++;
        if (n >= requests) return;
        xbase::Value doc = xbase::Value::list({1, 1, 10.0 + n % 100, 0, 0, 0, 1.9, 11.9 + n % 100, 0, n + 1});
        std::string query = info1 ? std::string("info=1") : "info=2&data=" + data_field(doc);
        auto t0 = Clock::now();
        auto reply = keep_alive ? keep_exchange(request(query, auth_for(client_id), true))
                                : http::test::exchange(shared::kSigningPort, request(query, auth_for(client_id)));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        Decoded d = decode_reply(reply.body);
        std::optional<Signed> s = info1 ? std::nullopt : signing_result(d);
        bool ok = reply.status == 200 && (info1 ? d.result == "OK" : s.has_value());
        std::lock_guard lock(m);
        ++out.sent;
        out.latencies_ms.push_back(ms);
        if (!ok) {
          if (out.failed++ == 0) out.first_failure = std::to_string(reply.status) + " " + reply.body;
          continue;
        }
        if (s) {
          out.signatures.push_back(*s);
          out.documents.push_back(doc);
          out.client_ids.push_back(client_id);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// True when the signature of result `i` verifies with the device's public key.
inline bool verifies(const LoadResult& r, size_t i, const tse::SignatureChecker& public_key) {
  const Signed& s = r.signatures[i];
  const auto& doc = *r.documents[i].as_list();
  tse::SignedTransaction t;
  t.device_id = s.device_id;
  t.client_id = r.client_ids[i];
  t.transaction = s.transaction;
  t.counter = s.counter;
  t.start17 = s.start17;
  t.finish17 = s.finish17;
  for (size_t k = 0; k < 9; ++k) t.values[k] = doc[k].as_number();
  return public_key.verify(tse::transaction_data(t), s.signature);
}

}  // namespace orlimo::testing
