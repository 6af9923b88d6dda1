// A small HTTP/1.x server for the signing service. One I/O thread accepts connections and reads every
// request's header and body asynchronously, each with its own time-out and size limits; only complete
// requests go to the worker threads that run the handler, through a bounded queue. So connections that are
// idle, slow or stalled cost a socket and a little memory, never a worker. Workers start with a few and grow
// while every worker is busy, up to a maximum; they end only when the server stops. The caller of run() is
// the listening thread: it runs the idle task once per interval, whatever the traffic. A request's header
// and its body must each arrive within their time-out, else the connection is closed without a reply.
// HTTP/1.0 and HTTP/1.1 with the methods GET, POST and HEAD are served; another version gives 505, another
// method 501, an unparsable header or a header, body or trailer beyond its limit 400, a full queue 503. A
// handler that throws gives 500 with "Connection: close". No request can end the server: a failed accept
// (out of file descriptors) is retried after a pause, and a fault while a connection is read or written
// ends that connection only.
//
// Thread-safety: start() and run() from one thread; stop() from any thread, also from inside the handler
// or the idle task. The handler runs on many workers at once and must be thread-safe; the access-log
// callback is called under the server's own log lock, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;        // as received ("GET")
  std::string target;        // path and query as received
  std::string request_line;  // the request's first line as received, without CR LF
  int version = 11;          // 10 or 11
  std::string peer;          // the peer's IP address
  Fields fields;             // header fields in the order received
  std::string body;
  Fields query;  // the target's query, split at "&" and "=" and percent-decoded ("+" is a blank)
  Fields form;   // the same of a body of type "application/x-www-form-urlencoded"

  // The value of the first header field `name` (compared without regard to case).
  std::optional<std::string> field(std::string_view name) const;
  // The value of the first parameter `name` in `params` (compared exactly).
  static std::optional<std::string> param(const Fields& params, std::string_view name);
};

struct Response {
  int status = 200;
  std::string content_type;  // no "Content-Type" field when empty
  std::string body;
};

// Turns a request into a response; a thrown exception gives status 500.
using Handler = std::function<void(const Request&, Response&)>;
// One finished request: the request as far as it was read, the status sent and the body length.
using AccessLog = std::function<void(const Request&, int status, size_t body_length)>;

struct Options {
  std::string address = "0.0.0.0";
  uint16_t port = 8002;  // 0 picks a free port (see Server::port())
  std::chrono::milliseconds idle_interval{1000};  // how often the idle task runs
  int workers_start = 3;
  int workers_max = 50;
  // The header time-out also bounds how long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds body_timeout{5000};
  std::chrono::milliseconds write_timeout{10000};
  size_t body_limit = 1 << 20;
  size_t queue_limit = 256;  // complete requests waiting for a worker; beyond it a request gets 503
};

// "%-decoding" of one query or form component: "+" is a blank, "%" and two hex digits a byte, any other
// "%" stays.
std::string url_decode(std::string_view text);
// Splits "a=1&b=2" into pairs and decodes both sides.
Fields parse_params(std::string_view text);
// The HTTP date form of now ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date();

class Server {
 public:
  Server(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs on the listening thread once per idle interval, also under continuous load.
  void set_idle_task(std::function<void()> task);
  void set_access_log(AccessLog log);

  // Opens the listening socket. False when it cannot (port in use, bad address); error() says why.
  bool start();
  // Serves until stop(); requires a successful start(). Joins every worker before it returns.
  void run();
  // Ends run(): no new connection is accepted, connections waiting for a request are closed, requests in
  // hand are finished and answered.
  void stop();

  std::string error() const;
  uint16_t port() const;
  // Workers started so far.
  int worker_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
