// A stand-in for the back-office web server, for tests and the demo: an HTTP server on 127.0.0.1 (port
// chosen at run time) that takes exchange requests ("GET /dat/data.html?type=...&wert=...&code=..."),
// records each one with its request line and header lines as received, and answers as the test scripts
// it: a JSON body {"wert": ...} with any HTTP status, garbage, a delay, a hang (the connection stays open
// without an answer until the stand-in stops) or a closed connection. Without a script, uploads (types 993
// to 998) get {"wert":"OK"} and a download (type 999) gets a zip archive of every file of the tables
// folders.
// The server runs on its own thread; every member is safe to call from the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tools {

struct BackofficeRequest {
  std::string request_line;               // without CR LF
  std::vector<std::string> header_lines;  // in the order received, without CR LF
  std::string type, wert, code;           // the query's values as sent (not decoded)
};

struct BackofficeReply {
  enum class Kind { kAnswer, kHang, kClose };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::string body;   // sent as given
  int delay_ms = 0;   // waited before answering
  // A huge body made while it is sent, never held: `filler_bytes` bytes of a JSON text value after the
  // start of `body`, with a Content-Length line only when `filler_length` is set (else the body ends when
  // the connection closes). The stand-in stops early when the reader goes away.
  uint64_t filler_bytes = 0;
  bool filler_length = true;

  static BackofficeReply wert(const std::string& utf8, int status = 200);
  static BackofficeReply raw(const std::string& body, int status = 200);
  static BackofficeReply hang();
  static BackofficeReply close();
  static BackofficeReply huge(uint64_t bytes, bool with_length);
};

class BackofficeStandin {
 public:
  // Listens on 127.0.0.1:`port`, 0 = a free port chosen by the system; listening() tells whether it could.
  explicit BackofficeStandin(uint16_t port = 0);
  ~BackofficeStandin();
  BackofficeStandin(const BackofficeStandin&) = delete;
  BackofficeStandin& operator=(const BackofficeStandin&) = delete;

  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return fd_ >= 0; }

  // The next requests get these replies, in order; then the defaults apply again.
  void script(BackofficeReply reply);
  // The folder whose files a download returns.
  void set_tables_folder(const std::string& folder);
  // The folders whose files a download returns together (a back-office installation keeps its tables and
  // their indexes apart, the register keeps them in one folder).
  void set_tables_folders(std::vector<std::string> folders);
  std::vector<BackofficeRequest> requests() const;
  void clear_requests();

  // A zip archive of the given entries (name, bytes), names stored as given.
  static std::string zip(const std::vector<std::pair<std::string, std::string>>& entries);
  // A zip archive of every regular file of `folder`, each under its bare name.
  static std::string zip_folder(const std::string& folder);
  // The same over several folders.
  static std::string zip_folders(const std::vector<std::string>& folders);

 private:
  void serve();
  void handle(int client);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<BackofficeReply> script_;
  std::vector<BackofficeRequest> requests_;
  std::vector<int> hung_;
  std::vector<std::string> folders_;
  std::thread thread_;
};

}  // namespace tools
